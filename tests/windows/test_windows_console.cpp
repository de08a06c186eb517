// The command line's console on Windows: whatever way the program ends, the
// console it shares with the shell gets its code page back, and an
// interruption ends it with status 130. Each way runs in a child process
// (a death test) on this test's console; the code page is read here after
// the child has ended.
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/ConsoleControlWindows.h"
#include "cli/SignalWatcher.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

// A code page a shell may well be on, and not the one the program sets.
constexpr UINT ShellCodePage = 850;

class ConsoleEnd : public testing::Test {
protected:
    void SetUp() override
    {
        // Run from a pipe, the test has no console of its own: one is made.
        if (!SetConsoleOutputCP(ShellCodePage) && AllocConsole())
            before_ = GetConsoleOutputCP();
        if (!SetConsoleOutputCP(ShellCodePage))
            GTEST_SKIP() << "no console whose code page can be set";
        testing::FLAGS_gtest_death_test_style = "threadsafe";
    }
    void TearDown() override { SetConsoleOutputCP(before_); }

    UINT before_ = GetConsoleOutputCP();
};

// The child's console was switched to UTF-8.
void Prepare()
{
    PrepareConsole();
    if (GetConsoleOutputCP() != CP_UTF8)
        std::_Exit(3);
}

TEST_F(ConsoleEnd, ANormalEndPutsTheCodePageBack)
{
    EXPECT_EXIT(
        {
            Prepare();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(GetConsoleOutputCP(), ShellCodePage);
}

TEST_F(ConsoleEnd, CtrlCOutsideATargetCommandEndsWith130AndPutsTheCodePageBack)
{
    // list, info, the argument checks: no watcher takes the event.
    EXPECT_EXIT(
        {
            Prepare();
            SignalWatcherConsoleHandler(CTRL_C_EVENT) || ConsoleEndHandler(CTRL_C_EVENT);
            std::_Exit(1);
        },
        testing::ExitedWithCode(ExitInterrupted), "");
    EXPECT_EQ(GetConsoleOutputCP(), ShellCodePage);
}

TEST_F(ConsoleEnd, ASecondCtrlCEndsWith130AndPutsTheCodePageBack)
{
    EXPECT_EXIT(
        {
            Prepare();
            int aborts = 0;
            SignalWatcher watcher([&] { ++aborts; });
            SignalWatcherConsoleHandler(CTRL_C_EVENT);
            if (aborts != 1)
                std::_Exit(2);
            SignalWatcherConsoleHandler(CTRL_C_EVENT);
            std::_Exit(1);
        },
        testing::ExitedWithCode(ExitInterrupted), "interrupted twice");
    EXPECT_EQ(GetConsoleOutputCP(), ShellCodePage);
}

TEST_F(ConsoleEnd, ClosingTheConsoleAbortsTheRunWhichEndsOnItsOwn)
{
    // The handler's thread is the system's; the run ends on the main thread
    // within the grace period and the program exits normally.
    EXPECT_EXIT(
        {
            Prepare();
            std::promise<void> abort;
            auto aborted = abort.get_future();
            SignalWatcher watcher([&] { abort.set_value(); });
            std::thread([] { SignalWatcherConsoleHandler(CTRL_CLOSE_EVENT); }).detach();
            if (aborted.wait_for(std::chrono::seconds(4)) != std::future_status::ready)
                std::_Exit(2);  // the run was not told
            std::exit(ExitInterrupted);
        },
        testing::ExitedWithCode(ExitInterrupted), "");
    EXPECT_EQ(GetConsoleOutputCP(), ShellCodePage);
}

}  // namespace
