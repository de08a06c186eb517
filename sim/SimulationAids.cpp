/*
 * Applies the testing aids to handle 1 of a simulated back end. MakeBackend turns down aids that
 * have no target to act on, and the other methods then use handle 1 without checking that it
 * exists. Prepare, SwapBoard and Dump each do nothing for an option left at zero or empty.
 */
#include "sim/SimulationAids.h"

#include "core/EventLoop.h"
#include "core/Utf8Path.h"
#include "sim/Scenario.h"

#include <fstream>
#include <iterator>
#include <utility>

namespace {

// MakeScenario adds the scenario's targets first: the first one is handle 1.
constexpr SimHandle FirstTarget = 1;

}  // namespace

std::unique_ptr<SimBackend> Simulation::MakeBackend(EventLoop& loop, const DeviceTables& tables,
                                                    const SimulationOptions& options, std::string& error)
{
    // Parsed here only to validate and count targets; MakeScenario gets the scenario text again.
    Scenario parsed;
    if (!ParseScenario(tables, options.Scenario, parsed, error))
        return nullptr;
    if (parsed.Targets.empty() && options.UsesTarget()) {
        error = "the --simulate-* aids need a scenario with a target";
        return nullptr;
    }
    return MakeScenario(loop, tables, options.Scenario, error);
}

Simulation::Simulation(EventLoop& loop, SimBackend& backend, SimulationOptions options)
    : loop_(loop), backend_(backend), options_(std::move(options)), alive_(std::make_shared<bool>(true))
{
}

Simulation::~Simulation() = default;

bool Simulation::Prepare(std::string& error)
{
    if (!options_.FlashFile.empty()) {
        std::ifstream file(PathFromUtf8(options_.FlashFile), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        TargetFlash& flash = backend_.Target(FirstTarget).Flash();
        // A file that cannot be opened reads as zero bytes and gets the same error; the flash
        // changes only on an exact size match.
        if (!file.is_open() || bytes.size() != flash.size()) {
            error = options_.FlashFile + " is not a flash image of 65536 bytes";
            return false;
        }
        std::copy(bytes.begin(), bytes.end(), flash.begin());
    }
    if (options_.LateMs != 0) {
        backend_.Unplug(FirstTarget);
        PlugLater(options_.LateMs);
    }
    return true;
}

void Simulation::SwapBoard()
{
    if (options_.SwapMs != 0)
        backend_.SwapBoard(FirstTarget, options_.SwapMs);
}

bool Simulation::Dump(std::string& error)
{
    if (options_.DumpFile.empty())
        return true;
    const TargetFlash& flash = backend_.Target(FirstTarget).Flash();
    std::ofstream file(PathFromUtf8(options_.DumpFile), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    // Closing flushes buffered bytes, so a late write error still shows in fail(), as does a
    // failed open.
    file.close();
    if (file.fail()) {
        error = "cannot write " + options_.DumpFile;
        return false;
    }
    return true;
}

void Simulation::PlugLater(std::uint32_t ms)
{
    // The action holds no this: the token expires with this object, and backend is touched only
    // while it lives. A target already plugged in by then is left alone.
    std::weak_ptr<bool> alive = alive_;
    SimBackend* backend = &backend_;
    loop_.PostDelayed(ms, [alive, backend] {
        if (!alive.expired() && !backend->IsPlugged(FirstTarget))
            backend->Plug(FirstTarget);
    });
}
