#include "cli/CommandTable.h"
#include "cli/Commands.h"
#include "cli/InfoCommand.h"
#include "cli/JobCommand.h"
#include "cli/ListCommand.h"
#include "cli/RecordsCommand.h"
#include "cli/TargetCommands.h"
#include "cli/UdevRulesCommand.h"
#include "cli/station/StationCommand.h"

namespace {

const DownloadCommand Download;
const FlashTestCommand FlashTest;
const RestartCommand Restart;
const ConnectCommand Connect;
const SlaveUpdateCommand SlaveUpdate;
const ReadCommand Read;
const EraseCommand Erase;
const VerifyCommand Verify;
const ListCommand List;
const InfoCommand Info;
const StationCommand Station;
const UdevRulesCommand UdevRules;
const JobCommand JobWriter;
const RecordsCommand Records;

// Add a command here; main, --help and --list-options take it from this table.
const Command* const Table[] = {&Download, &FlashTest, &Restart, &Connect, &SlaveUpdate, &Read, &Erase,
                                &Verify,   &List,      &Info,    &Station, &UdevRules,   &JobWriter, &Records};

}  // namespace

std::span<const Command* const> AllCommands()
{
    return Table;
}

const Command* FindCommand(std::string_view name)
{
    for (const Command* command : Table)
        if (command->Name() == name)
            return command;
    return nullptr;
}
