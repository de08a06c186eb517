// Arguments as people type them: long and short options, values, typos.
#include "run/Args.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Each entry has the long name, whether a value follows, and a letter where there is a short form.
// --mode, --verify, --verify-only and --device have no letter. The tests of unknown options need
// -x to stay unused here.
constexpr OptionInfo Options[] = {
    {"--mode", true},   {"--verify", false},  {"--verify-only", false}, {"--yes", false, 'y'},
    {"--quiet", false, 'q'}, {"--verbose", false, 'v'}, {"--output", true, 'o'}, {"--device", true},
};

// Flags and Values name options in their long form even where the row types the short one, because
// the parser reports them that way.
struct ParseCase {
    const char* Name;
    std::vector<std::string> Args;
    std::vector<std::string> Flags;      // expected flags, by long name
    std::vector<std::pair<std::string, std::string>> Values;
    std::vector<std::string> Positional;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.Name; }

class Parsing : public testing::TestWithParam<ParseCase> {};

TEST_P(Parsing, TakesWhatWasTyped)
{
    const ParseCase& c = GetParam();
    ParsedArgs parsed;
    std::string error;
    ASSERT_TRUE(ParseArgs(c.Args, Options, parsed, error)) << error;
    const std::set<std::string, std::less<>> flags(c.Flags.begin(), c.Flags.end());
    EXPECT_EQ(parsed.Flags, flags);
    // The loop below looks up expected names only, so the size is what shows a value too many.
    EXPECT_EQ(parsed.Values.size(), c.Values.size());
    for (const auto& [name, value] : c.Values) {
        // Value gives a null pointer for an option that got no value, and the assertion ends the
        // test before the next line would dereference it.
        ASSERT_NE(parsed.Value(name), nullptr) << name;
        EXPECT_EQ(*parsed.Value(name), value);
    }
    EXPECT_EQ(parsed.Positional, c.Positional);
}

// In "-yor.bin" y is a flag, o takes a value, and so the rest, "r.bin", is that value and not more
// letters. "--" itself is dropped and everything after it is positional. The lambda turns Name
// into part of the test's name, so names must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Forms, Parsing,
    testing::Values(ParseCase{"Long", {"--yes", "--mode", "ext", "fw.hex"}, {"--yes"}, {{"--mode", "ext"}}, {"fw.hex"}},
                    ParseCase{"LongWithEquals", {"--mode=onboard"}, {}, {{"--mode", "onboard"}}, {}},
                    ParseCase{"Short", {"-y", "-q"}, {"--yes", "--quiet"}, {}, {}},
                    ParseCase{"ShortTogether", {"-yv", "fw.hex"}, {"--yes", "--verbose"}, {}, {"fw.hex"}},
                    ParseCase{"ShortValueNext", {"-o", "r.hex"}, {}, {{"--output", "r.hex"}}, {}},
                    ParseCase{"ShortValueAttached", {"-yor.bin"}, {"--yes"}, {{"--output", "r.bin"}}, {}},
                    ParseCase{"DashAloneIsAnArgument", {"-"}, {}, {}, {"-"}},
                    ParseCase{"AfterDoubleDash", {"--", "-y", "--mode"}, {}, {}, {"-y", "--mode"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// Error is the whole message here, compared for equality, so a change of wording in the parser has
// to be made in these rows too.
struct ErrorCase {
    const char* Name;
    std::vector<std::string> Args;
    const char* Error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.Name; }

class Refusing : public testing::TestWithParam<ErrorCase> {};

TEST_P(Refusing, SaysWhatAndWhatWasMeant)
{
    ParsedArgs parsed;
    std::string error;
    EXPECT_FALSE(ParseArgs(GetParam().Args, Options, parsed, error));
    EXPECT_EQ(error, GetParam().Error);
}

// In a group only the failing letter is named: "-yx" complains of '-x'. A short option without its
// value is reported by its long name, so "-o" gives '--output'. "--verif" is one letter from
// --verify but six from --verify-only, which leaves one clear suggestion.
INSTANTIATE_TEST_SUITE_P(
    Errors, Refusing,
    testing::Values(ErrorCase{"Typo", {"--verfy"}, "unknown option '--verfy' (did you mean '--verify'?)"},
                    ErrorCase{"Swapped", {"--dveice", "x"}, "unknown option '--dveice' (did you mean '--device'?)"},
                    ErrorCase{"CloseToTwo", {"--verif"}, "unknown option '--verif' (did you mean '--verify'?)"},
                    ErrorCase{"FarFromAll", {"--frobnicate"}, "unknown option '--frobnicate'"},
                    ErrorCase{"UnknownShort", {"-x"}, "unknown option '-x'"},
                    ErrorCase{"UnknownInAGroup", {"-yx"}, "unknown option '-x'"},
                    ErrorCase{"MissingValue", {"--mode"}, "option '--mode' needs a value"},
                    ErrorCase{"MissingShortValue", {"-o"}, "option '--output' needs a value"},
                    ErrorCase{"FlagWithValue", {"--yes=1"}, "option '--yes' takes no value"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ClosestName, OnlyATypoAndOnlyOneCandidate)
{
    const std::vector<std::string_view> commands = {"download", "read", "restart", "erase", "verify", "list", "info"};
    EXPECT_EQ(ClosestName("dowload", commands), "download");
    EXPECT_EQ(ClosestName("raed", commands), "read");
    EXPECT_EQ(ClosestName("erasee", commands), "erase");
    EXPECT_EQ(ClosestName("lsit", commands), "list");
    EXPECT_EQ(ClosestName("flash", commands), "");     // nothing close
    // "rea" becomes "read" or "real" with one added letter, and a tie gives no suggestion rather
    // than a guess.
    EXPECT_EQ(ClosestName("rea", {std::vector<std::string_view>{"read", "real"}}), "");  // two as close
    // The result starts with a space so that it can be appended straight to a message, and is
    // empty when there is nothing to suggest.
    EXPECT_EQ(DidYouMean("inof", commands), " (did you mean 'info'?)");
    EXPECT_EQ(DidYouMean("zzzz", commands), "");
}

}  // namespace
