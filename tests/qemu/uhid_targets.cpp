// Serves simulated targets as real HID devices through /dev/uhid until it is
// stopped (SIGINT, SIGTERM) or SECONDS have passed:
//   uhid_targets SCENARIO [SECONDS]
// SCENARIO is the text the programs take for their simulated back end, for
// example "onboard-v1,keyboard". Used in the qemu guest to run the window or
// the command line against the kernel's HID stack.
#include "device/DeviceTables.h"
#include "sim/Scenario.h"
#include "qemu/UhidTargets.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s SCENARIO [SECONDS]\n", argv[0]);
        return 2;
    }
    Scenario scenario;
    std::string error;
    if (!ParseScenario(BuiltInDeviceTables(), argv[1], scenario, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    if (!UhidServer::Available(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    UhidServer server;
    auto added = [&](int handle) {
        if (handle == 0) {
            std::fprintf(stderr, "%s\n", server.LastError().c_str());
            std::exit(1);
        }
    };
    for (const auto& target : scenario.Targets)
        added(server.AddTarget(target));
    if (scenario.Keyboard)
        added(server.AddKeyboard());
    if (scenario.Unrelated64)
        added(server.AddUnrelated64());

    std::signal(SIGINT, RequestStop);
    std::signal(SIGTERM, RequestStop);
    const long seconds = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    std::fprintf(stderr, "serving %zu target(s)\n", scenario.Targets.size());
    for (long waited = 0; !stopRequested && (seconds <= 0 || waited < seconds * 10); ++waited)
        ::usleep(100000);
    return 0;
}
