// The crash handler: its lines, a stack trace, and the end of the process by the signal itself,
// also when the crash hits the stack-trace thread or a runtime already cleaned up or released.
#include "QV_API/ControlSingleton.h"
#include "QV_API/Runtime.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

using namespace Kelvara;

namespace {

struct CrashCase {
    const char* name;
    int signum;
    std::function<void()> crash; // runs after the runtime started and the handler is installed
};

void PrintTo(const CrashCase& c, std::ostream* os)
{
    *os << c.name;
}

void raiseOnStackTraceThread(int signum)
{
    pthread_kill(ControlSingleton::GetInstance()->stackTraceThread->native_handle(), signum);
    // The signal ends the process from that thread; this only bounds a handler that hangs.
    std::this_thread::sleep_for(std::chrono::seconds(20));
}

const CrashCase crashCases[] = {
    {"RaisedOnTheCallingThread", SIGTERM, [] { std::raise(SIGTERM); }},
    {"Abort", SIGABRT, [] { std::raise(SIGABRT); }},
    {"AfterCleanup", SIGTERM, [] { ControlSingleton::GetInstance()->Cleanup(); std::raise(SIGTERM); }},
    {"AfterRelease", SIGTERM, [] { library_cleanup(); std::raise(SIGTERM); }},
    {"OnTheStackTraceThread", SIGTERM, [] { raiseOnStackTraceThread(SIGTERM); }},
};

class CrashHandler : public testing::TestWithParam<CrashCase> {};

} // namespace

TEST_P(CrashHandler, PrintsTraceAndEndsBySignal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CrashCase& c = GetParam();
    const std::string expected = "Interrupt signal \\(" + std::to_string(c.signum) +
        "\\) received\n(.|\n)*Stack Trace:\n(.|\n)*Function: ";
    EXPECT_EXIT(
        {
            ::dup2(STDERR_FILENO, STDOUT_FILENO); // death tests match standard error
            ControlSingleton::GetInstance();
            for (int s : {SIGINT, SIGTERM, SIGABRT, SIGSEGV})
                std::signal(s, signalHandler);
            c.crash();
            _exit(1);
        },
        testing::KilledBySignal(c.signum), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CrashHandler, testing::ValuesIn(crashCases),
                         [](const auto& info) { return std::string(info.param.name); });
