// What every command of qz47flash-cli gets from the Command base: the
// parsing, the help and the two lines of a usage error, before the command
// itself runs, and never a run after a refusal or the help.
#include "cli/Command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr OptionInfo FrobOptions[] = {{"--level", true}, {"--yes", false, 'y'}, {"--help", false, 'h'}};

class FrobCommand final : public Command {
public:
    FrobCommand() : Command("frob", "frob the target") {}
    std::span<const OptionInfo> Options() const override { return FrobOptions; }

    mutable int Runs = 0;
    mutable ParsedArgs Seen;
    mutable std::vector<std::string> SeenArgs;

protected:
    void PrintHelp(std::ostream& out) const override { out << "Usage: qz47flash-cli frob [--level N] FILE\n"; }
    int Run(const ParsedArgs& parsed, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) const override
    {
        ++Runs;
        Seen = parsed;
        SeenArgs = args;
        if (parsed.Positional.empty())
            return UsageError(err, "expected one file");
        out << "frobbed\n";
        return 0;
    }
};

struct Outcome {
    int Status;
    std::string Out;
    std::string Err;
};

Outcome Execute(const FrobCommand& command, const std::vector<std::string>& args)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = command.Execute(args, out, err);
    return {status, out.str(), err.str()};
}

TEST(CommandBase, AParseErrorIsTwoLinesAndNoRun)
{
    const FrobCommand frob;
    const Outcome outcome = Execute(frob, {"--levle", "3", "fw.hex"});
    EXPECT_EQ(outcome.Status, 2);
    EXPECT_EQ(outcome.Err, "qz47flash-cli frob: unknown option '--levle' (did you mean '--level'?)\n"
                           "Run 'qz47flash-cli frob --help' for its options.\n");
    EXPECT_EQ(outcome.Out, "");
    EXPECT_EQ(frob.Runs, 0);
}

TEST(CommandBase, TheHelpGoesToStdoutWithoutARun)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"fw.hex", "-yh"}}) {
        const FrobCommand frob;
        const Outcome outcome = Execute(frob, args);
        EXPECT_EQ(outcome.Status, 0) << args.back();
        EXPECT_EQ(outcome.Out, "Usage: qz47flash-cli frob [--level N] FILE\n") << args.back();
        EXPECT_EQ(outcome.Err, "") << args.back();
        EXPECT_EQ(frob.Runs, 0) << args.back();
    }
}

TEST(CommandBase, RunGetsTheParsedArgumentsAndTheArgumentsAsGiven)
{
    const FrobCommand frob;
    const std::vector<std::string> args = {"-y", "--level=3", "fw.hex"};
    const Outcome outcome = Execute(frob, args);
    EXPECT_EQ(outcome.Status, 0);
    EXPECT_EQ(outcome.Out, "frobbed\n");
    ASSERT_EQ(frob.Runs, 1);
    EXPECT_TRUE(frob.Seen.Has("--yes"));
    ASSERT_NE(frob.Seen.Value("--level"), nullptr);
    EXPECT_EQ(*frob.Seen.Value("--level"), "3");
    EXPECT_EQ(frob.Seen.Positional, std::vector<std::string>{"fw.hex"});
    EXPECT_EQ(frob.SeenArgs, args);
}

TEST(CommandBase, ACommandsOwnUsageErrorLooksLikeAParseError)
{
    const FrobCommand frob;
    const Outcome outcome = Execute(frob, {"--level", "3"});
    EXPECT_EQ(outcome.Status, 2);
    EXPECT_EQ(outcome.Err, "qz47flash-cli frob: expected one file\nRun 'qz47flash-cli frob --help' for its options.\n");
}

}  // namespace
