#include "cli/CommandTable.h"
#include "cli/Commands.h"
#include "cli/InfoCommand.h"
#include "cli/JobCommand.h"
#include "cli/ListCommand.h"
#include "cli/RecordsCommand.h"
#include "cli/UdevRulesCommand.h"

namespace {

const FunctionCommand Download{"download", "download a HEX file into the target (Download)", DownloadCommand, DownloadOptions};
const FunctionCommand FlashTest{"flash-test", "write and read back the test pattern (Flash Test)", FlashTestCommand, FlashTestOptions};
const FunctionCommand Restart{"restart", "restart the target into its firmware (Reset -> Run)", RestartCommand, RestartOptions};
const FunctionCommand Connect{"connect", "initialise the target and calibrate the link (Connect)", ConnectCommand, ConnectOptions};
const FunctionCommand SlaveUpdate{"slave-update", "update the slave controller of an On Board target (Master->Slave)", SlaveUpdateCommand, SlaveUpdateOptions};
const FunctionCommand Read{"read", "read the flash region into a HEX or binary file", ReadCommand, ReadOptions};
const FunctionCommand Erase{"erase", "erase the flash region", EraseCommand, EraseOptions};
const FunctionCommand Verify{"verify", "compare a HEX file with the flash, writing nothing", VerifyCommand, VerifyOptions};
const ListCommand List;
const InfoCommand Info;
const FunctionCommand Station{"station", "run a job on every board that arrives, each slot on its own", StationCommand, StationOptionsList};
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
