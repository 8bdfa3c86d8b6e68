// The binding self-tests: calls, arguments, objects, logging, errors and signals.
#include <csignal>
#include <stdexcept>
#include <unistd.h>

#include "ControlFixture.h"

using namespace Kelvara;
using namespace qvtest;

#ifdef __SANITIZE_THREAD__
// The crash handler logs a stack trace from inside the signal, on purpose; that is all this
// binary's signal would report.
extern "C" const char* __tsan_default_options() { return "report_signal_unsafe=0"; }
#endif

namespace {

// Covers a return value, a change through a pointer, an object passed through its base type and
// null for both pointer kinds. The null calls have no result to check: it is enough that they
// return.
TEST(BindingSelfTests, ArgumentsAndObjectsCrossAsExpected)
{
    EXPECT_EQ(basicFunc(1, 2), 2);
    EXPECT_EQ(basicFunc(-3, 4), -12);
    int value = 41;
    basicPointerTest(&value);
    EXPECT_EQ(value, 42);
    basicPointerTest(nullptr);

    TQTestObj plain;
    plain.n = 5;
    basicObjectTest(&plain);
    EXPECT_EQ(plain.n, 6);
    // Passed where a base object is accepted, yet m, which only this test's derived object is
    // checked for, must change as well as n.
    TQDerivedTestObj derived;
    basicObjectTest(&derived);
    EXPECT_EQ(derived.n, 1);
    EXPECT_EQ(derived.m, 1);
    basicObjectTest(nullptr);
}

TEST(BindingSelfTests, MessagesAndErrorsReachTheDefaultLogger)
{
    printTestMessage();
    EXPECT_TRUE(logged("Test Message", "General", spdlog::level::info));
    printTestErrorMessage();
    EXPECT_TRUE(logged("Test Message", "General", spdlog::level::err));

    // The caught text and the logged text must agree, so a caller on the binding's side sees the
    // same message as the log.
    try {
        printTestErrorThrowMessage();
        FAIL() << "no error raised";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Fatal Test Error Message. Error Code: 123");
    }
    EXPECT_TRUE(logged("Fatal Test Error Message. Error Code: 123", "General", spdlog::level::err));

    try {
        throwTestException();
        FAIL() << "no error raised";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Throwing test error");
    }
    EXPECT_TRUE(logged("Throwing test error", "General", spdlog::level::err));
}

TEST(BindingSelfTestsDeathTest, SegmentationFaultRunsTheCrashHandler)
{
    // The threadsafe style starts the test binary anew for the child. A bare fork would copy only
    // the calling thread and lose the runtime's others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must die of the signal itself, after the handler has printed its line. An ordinary
    // exit would fail the test.
    EXPECT_EXIT(
        {
            ControlSystem system;
            dup2(STDERR_FILENO, STDOUT_FILENO); // the handler writes to standard output
            raiseTestSIGSEG();
        },
        ::testing::KilledBySignal(SIGSEGV), "Interrupt signal \\(11\\)");
}

} // namespace
