// A long session on every family that opens a real port (or socket) and starts threads: connected
// through the control system as scripts do, given one short command and disconnected, cycle after
// cycle, against the family's simulator; and a device that does not answer, whose init a script
// retries. No cycle may keep a descriptor or a thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "QV_API/ControlSystem.h"
#include "support/BoundedWait.h"
#include "support/ReconnectSessions.h"

using namespace std::chrono_literals;
using namespace Kelvara;

namespace qvtest {
void PrintTo(const ReconnectFamily& family, std::ostream* os) { *os << family.name; }
} // namespace qvtest

namespace {

// Enough for a per-cycle leak to show beyond the allowance, short enough that every family
// together stays well within a minute on a loaded machine: 200 cycles, fewer for a family whose
// init waits for its port to fall silent.
constexpr int mostCycles = 200;
constexpr int cycleBudget_ms = 16000;
constexpr int warmUpCycles = 3;
constexpr int warmUpBudget_ms = 2000;
// Each fails on a timeout (a second or more): one more than the descriptor allowance.
constexpr int failedInits = 6;
constexpr int descriptorAllowance = 5;

struct Counts {
    int descriptors = 0;
    int threads = 0;
};

struct Outcome {
    std::string why;
    Counts before, after;
};

// Runs `cycles(n, why)` for the warm-up (which opens what stays for the run: the loggers' files,
// the runtime's threads), counts, runs it for the measured cycles and counts again. All on one
// thread, so the bounded wait's own thread is in both counts.
Outcome countAround(const std::function<bool(int, std::string&)>& cycles, int warmUp, int measured)
{
    return qvtest::bounded(
        [&] {
            Outcome o;
            if (!cycles(warmUp, o.why))
                return o;
            o.before = {qvtest::openDescriptors(), qvtest::liveThreads()};
            if (!cycles(measured, o.why))
                return o;
            // A thread that has been told to end may take a moment to leave.
            qvtest::waitUntil([&] { return qvtest::liveThreads() <= o.before.threads; }, 2s);
            o.after = {qvtest::openDescriptors(), qvtest::liveThreads()};
            return o;
        },
        "the cycles", __FILE__, __LINE__, qvtest::scaledForThisRun(100s));
}

void expectNothingKept(const Outcome& outcome)
{
    ASSERT_EQ(outcome.why, "");
    EXPECT_LE(outcome.after.descriptors, outcome.before.descriptors + descriptorAllowance)
        << "from " << outcome.before.descriptors << " open descriptors";
    EXPECT_EQ(outcome.after.threads, outcome.before.threads);
    ::testing::Test::RecordProperty("descriptors_growth", outcome.after.descriptors - outcome.before.descriptors);
    ::testing::Test::RecordProperty("threads_growth", outcome.after.threads - outcome.before.threads);
}

class ReconnectSession : public ::testing::TestWithParam<qvtest::ReconnectFamily> {
protected:
    void SetUp() override
    {
        // Thousands of lines a run: the console is spared, the files and the buffer are not.
        system.muteConsole();
        session = GetParam().make(system);
    }
    void TearDown() override { session.reset(); }

    ControlSystem system;
    std::unique_ptr<qvtest::ReconnectSession> session;
};

TEST_P(ReconnectSession, KeepsNoDescriptorOrThreadPerCycle)
{
    expectNothingKept(countAround(
        [&](int n, std::string& why) { return qvtest::reconnectCycles(system, *session, n, true, why); },
        qvtest::cyclesWithin(GetParam(), warmUpBudget_ms, warmUpCycles),
        qvtest::cyclesWithin(GetParam(), cycleBudget_ms, mostCycles)));
}

TEST_P(ReconnectSession, FailedInitsOfASilentDeviceKeepNoDescriptorOrThread)
{
    if (!session->fallSilent())
        GTEST_SKIP() << "its init asks the device nothing";
    expectNothingKept(countAround(
        [&](int n, std::string& why) { return qvtest::failedInitCycles(system, *session, n, why); }, 1, failedInits));
}

INSTANTIATE_TEST_SUITE_P(Families, ReconnectSession, ::testing::ValuesIn(qvtest::reconnectFamilies()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
