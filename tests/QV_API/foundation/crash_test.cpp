// The crash handler: its lines, a stack trace, and the end of the process by the signal itself,
// also when the crash hits the stack-trace thread or a runtime already cleaned up or released;
// and a host's own handlers (Python's, MATLAB's), which it hands the signal to.
#include "FoundationTestUtil.h"

#include "QV_API/ControlSingleton.h"
#include "QV_API/Runtime.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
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
            installCrashHandler();
            c.crash();
            _exit(1);
        },
        testing::KilledBySignal(c.signum), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CrashHandler, testing::ValuesIn(crashCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

std::atomic<int> hostCalls{0};
std::atomic<int> hostSignal{0};

void hostHandler(int signum)
{
    ++hostCalls;
    hostSignal = signum;
}

void hostInfoHandler(int signum, siginfo_t* info, void*)
{
    if (info && info->si_signo == signum)
        hostHandler(signum);
}

// A host that exits on a crash signal, as a language runtime's fault handler does.
void hostCrashHandler(int)
{
    _exit(7);
}

struct HostCase {
    const char* name;
    int signum;
    void (*install)(int signum); // the host's own handling, installed before ours
    int installs;                // how many control systems install ours
    int exitCode;                // 0: the host was called once and the process goes on
    const char* output; // expected on standard error
};

void PrintTo(const HostCase& c, std::ostream* os)
{
    *os << c.name;
}

void plainHost(int signum)
{
    std::signal(signum, hostHandler);
}

void infoHost(int signum)
{
    struct sigaction action{};
    action.sa_sigaction = hostInfoHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(signum, &action, nullptr);
}

void ignoringHost(int signum)
{
    std::signal(signum, SIG_IGN);
    hostCalls = 1; // nothing to call: the signal is just dropped
    hostSignal = signum;
}

void crashingHost(int signum)
{
    std::signal(signum, hostCrashHandler);
}

const HostCase hostCases[] = {
    {"InterruptGoesToTheHost", SIGINT, plainHost, 1, 0, ""},
    {"TerminateGoesToTheHostWithItsInfo", SIGTERM, infoHost, 1, 0, ""},
    {"SecondInstallationDoesNotCallItself", SIGINT, plainHost, 2, 0, ""},
    {"IgnoredByTheHostStaysIgnored", SIGINT, ignoringHost, 1, 0, ""},
    {"CrashKeepsItsTraceThenGoesToTheHost", SIGSEGV, crashingHost, 2, 7,
     "Interrupt signal \\(11\\) received\nStack Trace:\n(.|\n)*Function: "},
};

class HostHandler : public testing::TestWithParam<HostCase> {};

} // namespace

TEST_P(HostHandler, GetsTheSignalAfterItIsNoted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const HostCase& c = GetParam();
    const bool crash = c.exitCode != 0;
    const std::string console = testing::TempDir() + "host-handler-" + std::to_string(::getpid()) + ".txt";
    EXPECT_EXIT(
        {
            // A crash is matched on standard error; an interrupt's console is checked here.
            if (crash)
                ::dup2(STDERR_FILENO, STDOUT_FILENO);
            else if (!std::freopen(console.c_str(), "w", stdout))
                _exit(9);
            ControlSingleton::GetInstance();
            c.install(c.signum);
            for (int i = 0; i < c.installs; ++i)
                installCrashHandler();
            std::raise(c.signum);
            if (hostCalls != 1 || hostSignal != c.signum)
                _exit(2);
            // Noted on the console and in the log, without a stack trace, unless the host ignores it.
            const std::string note = "Interrupt signal (" + std::to_string(c.signum) + ") received";
            const bool ignored = c.install == ignoringHost;
            if (!ignored && !foundation_test::waitUntil([&] { return foundation_test::countRecords("General", note) == 1; }))
                _exit(3);
            std::fflush(stdout);
            const std::string text = foundation_test::readFile(console);
            if ((text.find(note + "\n") != std::string::npos) == ignored || text.find("Stack Trace:") != std::string::npos)
                _exit(4);
            _exit(0);
        },
        testing::ExitedWithCode(c.exitCode), c.output);
    std::remove(console.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, HostHandler, testing::ValuesIn(hostCases),
                         [](const auto& info) { return std::string(info.param.name); });
