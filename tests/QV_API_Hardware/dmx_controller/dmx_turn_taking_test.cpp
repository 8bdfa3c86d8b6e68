// The turn-taking lock on its own, and fixtures of one controller writing in turn while others
// join and leave.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "DmxFixture.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::logCount;

namespace {

// One step of a script on a DistrubutedMutex: register, take the turn (it must be free), hand it
// on, or leave.
struct Step {
    enum Op { Add, Lock, Unlock, Remove } op;
    int id;
};
struct TurnCase {
    // Used as the suffix of the generated test name, so each must be unique and hold only letters,
    // digits or underscores.
    const char* name;
    std::vector<Step> steps;
    // Expected ids in order of registration; the comparison is order-sensitive, because that order
    // is also the order of turns.
    std::vector<int> participants;
    int turn; // participant whose turn it is afterwards, -1 for none
};

// Lets GoogleTest print a failing case by its name instead of dumping the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const TurnCase& c) { return os << c.name; }

class TurnScript : public ::testing::TestWithParam<TurnCase> {};

TEST_P(TurnScript, LeavesTheTurnWhereTheCycleContinues)
{
    DistrubutedMutex turns;
    for (const Step& step : GetParam().steps) {
        switch (step.op) {
        case Step::Add: turns.AddId(step.id); break;
        // A wait of 0ms means the turn has to be free for this id at that moment. A script that
        // locks out of turn stops here, so the final state is not compared after a broken step.
        case Step::Lock: ASSERT_TRUE(turns.Lock(step.id, nullptr, 0ms)) << "turn of " << step.id; break;
        case Step::Unlock: turns.Unlock(step.id); break;
        case Step::Remove: turns.RemoveId(step.id); break;
        }
    }
    EXPECT_EQ(turns.participants(), GetParam().participants);
    EXPECT_EQ(turns.currentTurn(), GetParam().turn);
}

using S = Step;
// The turn stays -1 until somebody first locks; adding participants alone does not hand it out.
// The leaving cases cover each position relative to the holder. With 1, 2, 3 registered and 2
// holding, removing 1 moves 2 from the second place to the first, yet the turn must still be 2's.
// Removing 2 itself gives the turn to 3, and removing 3 while it has the turn wraps round to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, TurnScript,
    ::testing::Values(
        TurnCase{"RegisteringTwiceKeepsOnePlace", {{S::Add, 1}, {S::Add, 2}, {S::Add, 1}}, {1, 2}, -1},
        TurnCase{"UnlockPassesToTheNext", {{S::Add, 1}, {S::Add, 2}, {S::Lock, 1}, {S::Unlock, 1}}, {1, 2}, 2},
        TurnCase{"UnlockWrapsToTheFirst", {{S::Add, 1}, {S::Add, 2}, {S::Lock, 1}, {S::Unlock, 1}, {S::Lock, 2}, {S::Unlock, 2}}, {1, 2}, 1},
        TurnCase{"UnlockByAnotherThanTheHolderIsIgnored", {{S::Add, 1}, {S::Add, 2}, {S::Lock, 1}, {S::Unlock, 2}}, {1, 2}, 1},
        TurnCase{"LeavingBeforeTheHolderKeepsItsTurn",
                 {{S::Add, 1}, {S::Add, 2}, {S::Add, 3}, {S::Lock, 1}, {S::Unlock, 1}, {S::Lock, 2}, {S::Remove, 1}}, {2, 3}, 2},
        TurnCase{"LeavingAfterTheHolderKeepsItsTurn",
                 {{S::Add, 1}, {S::Add, 2}, {S::Add, 3}, {S::Lock, 1}, {S::Unlock, 1}, {S::Remove, 3}}, {1, 2}, 2},
        TurnCase{"HolderLeavingPassesToItsFollower",
                 {{S::Add, 1}, {S::Add, 2}, {S::Add, 3}, {S::Lock, 1}, {S::Unlock, 1}, {S::Remove, 2}}, {1, 3}, 3},
        TurnCase{"LastHolderLeavingPassesToTheFirst",
                 {{S::Add, 1}, {S::Add, 2}, {S::Add, 3}, {S::Lock, 1}, {S::Unlock, 1}, {S::Lock, 2}, {S::Unlock, 2}, {S::Remove, 3}}, {1, 2}, 1},
        TurnCase{"OnlyParticipantLeavingEmptiesTheLock", {{S::Add, 1}, {S::Lock, 1}, {S::Remove, 1}}, {}, -1},
        TurnCase{"NextLockAfterEmptyStartsAtTheFirst", {{S::Add, 1}, {S::Lock, 1}, {S::Remove, 1}, {S::Add, 2}, {S::Add, 3}, {S::Lock, 2}}, {2, 3}, 2},
        TurnCase{"LeavingUnregisteredChangesNothing", {{S::Add, 1}, {S::Add, 2}, {S::Lock, 1}, {S::Remove, 7}}, {1, 2}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TurnLock, AParticipantLeavingBeforeTheHolderDoesNotLetAnotherInWhileItWrites)
{
    DistrubutedMutex turns;
    for (int id : {1, 2, 3})
        turns.AddId(id);
    ASSERT_TRUE(turns.Lock(1, nullptr, 0ms));
    turns.Unlock(1);
    ASSERT_TRUE(turns.Lock(2, nullptr, 0ms)); // 2 now writes
    turns.RemoveId(1);
    // The 50ms wait gives a wrongly advanced turn time to show. Participant 3 may enter only after
    // 2 unlocks, which the last two lines check without any wait.
    EXPECT_FALSE(turns.Lock(3, nullptr, 50ms)) << "3 got the turn while 2 still held it";
    turns.Unlock(2);
    EXPECT_TRUE(turns.Lock(3, nullptr, 0ms));
}

// Participant 1 keeps the turn throughout, so 2 can never win it and each wait can only end by its
// condition or its deadline.
TEST(TurnLock, AWaitGivesUpWhenWokenWithItsConditionSetOrAtItsDeadline)
{
    DistrubutedMutex turns;
    turns.AddId(1);
    turns.AddId(2);
    ASSERT_TRUE(turns.Lock(1, nullptr, 0ms));
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        // The flag is set before the wake-up: a waiter woken first could still read false and go
        // back to sleep, with no second wake to follow.
        stop = true;
        turns.wake();
    });
    // With the largest possible timeout the deadline plays no part, so a return shows that the
    // wake-up and the condition ended the wait.
    EXPECT_FALSE(QV_BOUNDED(turns.Lock(2, [&] { return stop.load(); }, std::chrono::milliseconds::max())));
    waker.join();
    // No condition this time, so only the 30ms deadline can end the wait.
    EXPECT_FALSE(QV_BOUNDED(turns.Lock(2, nullptr, 30ms)));
}

TEST(TurnLock, AHolderThatDoesNotComeForItsTurnIsPassedOverUntilItAsksAgain)
{
    DistrubutedMutex turns;
    turns.holdLimit = 100ms;
    std::vector<int> passed;
    turns.onPassedOver = [&](int id, std::chrono::milliseconds limit) {
        passed.push_back(id);
        EXPECT_EQ(limit, 100ms);
    };
    turns.AddId(1);
    turns.AddId(2);
    ASSERT_TRUE(turns.Lock(1, nullptr, 0ms));
    turns.Unlock(1); // the turn goes to 2, which does not come for it

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(QV_BOUNDED(turns.Lock(1, nullptr, 5000ms)));
    // Participant 1 may take the turn back only once 2 has left it unused for the full holdLimit.
    // The 5000ms timeout is far above that, so the lock is won by passing 2 over.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(passed, std::vector<int>{2});
    turns.Unlock(1);
    // Skipped at once from now on.
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(QV_BOUNDED(turns.Lock(1, nullptr, 5000ms)));
    // Participant 2 is still registered but already marked as absent, so the turn returns to 1
    // without a second wait of 100ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, qvtest::scaledForThisRun(100ms));
    EXPECT_EQ(passed.size(), 1u) << "said once";
    turns.Unlock(1);
    // Asking again puts it back in the rotation.
    ASSERT_TRUE(QV_BOUNDED(turns.Lock(2, nullptr, 0ms)));
    turns.Unlock(2);
    // After 2 has written, the turn goes round to 1 again, as in a normal rotation of two.
    EXPECT_EQ(turns.currentTurn(), 1);
}

TEST(TurnLock, AWaiterPassesAnIdleHolderInTimeAlthoughTheHandOffToItWokeNobody)
{
    DistrubutedMutex turns;
    turns.holdLimit = 100ms;
    for (int id : {1, 2, 3})
        turns.AddId(id);
    ASSERT_TRUE(turns.Lock(1, nullptr, 0ms)); // 1 writes
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> got{false};
    std::thread waiter([&] { got = turns.Lock(3, nullptr, 10000ms); });
    // 3 begins waiting while the turn is taken; the turn then goes to 2, which never comes for it.
    std::this_thread::sleep_for(50ms);
    turns.Unlock(1);
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, qvtest::scaledForThisRun(2000ms));
}

TEST(TurnLock, AHolderThatIsWritingIsNeverPassedOver)
{
    DistrubutedMutex turns;
    turns.holdLimit = 20ms;
    turns.AddId(1);
    turns.AddId(2);
    ASSERT_TRUE(turns.Lock(1, nullptr, 0ms)); // 1 writes, however long it takes
    // Waiting 150ms is more than seven times the holdLimit of 20ms. The limit counts only against
    // a turn nobody has come for, not against one in use.
    EXPECT_FALSE(QV_BOUNDED(turns.Lock(2, nullptr, 150ms)));
    turns.Unlock(1);
    EXPECT_TRUE(turns.Lock(2, nullptr, 0ms));
}

// Records which fixture writes, and whether two ever write at once; on request, the writes of one
// fixture do not end until released (the turn is taken and held).
class RecordingController : public EntTecController {
public:
    bool SetColorRGB(int deviceNumber, float r, float g, float b) override
    {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        {
            std::lock_guard lock(mutex);
            order.push_back(deviceNumber);
        }
        if (deviceNumber == held) {
            std::unique_lock lock(holdMutex);
            holding = true;
            holdChanged.notify_all();
            holdChanged.wait(lock, [&] { return released; });
        }
        const bool ok = EntTecController::SetColorRGB(deviceNumber, r, g, b);
        inside.fetch_sub(1);
        return ok;
    }
    std::vector<int> writes()
    {
        std::lock_guard lock(mutex);
        return order;
    }
    size_t writesBy(int id)
    {
        auto all = writes();
        return size_t(std::count(all.begin(), all.end(), id));
    }
    // Holds the writes of `id` from now on, until releaseHeldWrites.
    void holdWritesOf(int id) { held = id; }
    // Waits (bounded) until a held write has begun.
    bool waitUntilHolding()
    {
        std::unique_lock lock(holdMutex);
        return holdChanged.wait_for(lock, qvtest::kDeadline, [&] { return holding; });
    }
    void releaseHeldWrites()
    {
        {
            std::lock_guard lock(holdMutex);
            released = true;
        }
        holdChanged.notify_all();
    }
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

private:
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> held{-1};
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool holding = false;
    bool released = false;
};

using ThreeFixtures = dmxtest::WidgetFixture<RecordingController>;

TEST_F(ThreeFixtures, TakeStrictTurnsWhileJoiningAndLeaving)
{
    DMXDeviceInfo& a = fixture(1);
    DMXDeviceInfo& b = fixture(10);
    DMXDeviceInfo& c = fixture(20);
    ASSERT_TRUE(connect());
    DMXDeviceCommand_RGBColor8Bit colourA, colourB, colourC;
    for (auto* colour : {&colourA, &colourB, &colourC})
        colour->continuous = true;
    colourA.red = 1.0f;
    colourB.green = 1.0f;
    colourC.blue = 1.0f;

    CommandStatus* runA = system.addDeviceCommand(&a, &colourA);
    CommandStatus* runB = system.addDeviceCommand(&b, &colourB);
    ASSERT_TRUE(QV_BOUNDED(runA->runASync()));
    ASSERT_TRUE(QV_BOUNDED(runB->runASync()));
    // Both loops are well under way before the third fixture joins, so it enters a rotation that
    // is already turning.
    QV_WAIT_UNTIL(controller.writesBy(a.apiDeviceId) >= 20 && controller.writesBy(b.apiDeviceId) >= 20);

    CommandStatus* runC = system.addDeviceCommand(&c, &colourC);
    ASSERT_TRUE(QV_BOUNDED(runC->runASync()));
    QV_WAIT_UNTIL(controller.writesBy(c.apiDeviceId) >= 20);

    QV_BOUNDED(runA->stop());
    QV_BOUNDED(runA->waitFinished());
    // Counted after the first loop has finished, so the 20 further writes show that the rotation
    // goes on without it.
    const size_t bAfterA = controller.writesBy(b.apiDeviceId);
    QV_WAIT_UNTIL(controller.writesBy(b.apiDeviceId) >= bAfterA + 20);
    for (CommandStatus* run : {runB, runC}) {
        QV_BOUNDED(run->stop());
        QV_BOUNDED(run->waitFinished());
    }

    EXPECT_FALSE(controller.overlapped) << "two fixtures wrote at once";
    const std::vector<int> order = controller.writes();
    // Nobody writes twice before every other participant has had its turn.
    std::map<int, size_t> last;
    // For each write, counts what the others wrote since the same fixture's previous one. A B C A
    // passes with one each; A B C B A fails, because B wrote twice between two writes of A. A
    // count of zero is allowed, since fixtures join and leave.
    for (size_t i = 0; i < order.size(); ++i) {
        auto seen = last.find(order[i]);
        if (seen != last.end()) {
            std::map<int, int> between;
            for (size_t j = seen->second + 1; j < i; ++j)
                ++between[order[j]];
            for (auto [id, n] : between)
                EXPECT_LE(n, 1) << "fixture " << id << " wrote " << n << " times between two writes of " << order[i]
                                << " at " << i;
        }
        last[order[i]] = i;
    }
    // While all three ran, each wrote exactly once between two writes of another.
    const auto firstC = size_t(std::find(order.begin(), order.end(), c.apiDeviceId) - order.begin());
    // Turns the reverse position into a forward index: with five writes and the last match at
    // index 3, rend minus the iterator is 4, and one less gives 3.
    const auto lastA = size_t(order.rend() - std::find(order.rbegin(), order.rend(), a.apiDeviceId) - 1);
    // Keeps the loop below from passing without checking anything. With firstC 10 and lastA 17 it
    // visits 13 and 14.
    ASSERT_LT(firstC + 6, lastA);
    // Three fixtures in strict turn repeat with period three. The range starts three after the
    // newcomer's first write, so both compared entries lie after it, and ends three before the
    // last write of the one that leaves.
    for (size_t i = firstC + 3; i + 3 <= lastA; ++i)
        EXPECT_EQ(order[i], order[i - 3]) << "at " << i;
    // The widget received one universe per write, and the last holds all three colours.
    const auto universes = widget->universes();
    EXPECT_EQ(universes.size(), order.size());
    const auto& final = universes.back();
    // Red, green and blue sit 3, 4 and 5 channels above the base address, here 1 + 3 = 4. This
    // fixture stopped long before the last write, so its value must outlive its own command.
    EXPECT_EQ(final[1 + 3], 255);
    EXPECT_EQ(final[10 + 4], 255);
    EXPECT_EQ(final[20 + 5], 255);
    EXPECT_TRUE(controller.turnLock()->participants().empty());
}

TEST_F(ThreeFixtures, AOneShotWriteWaitsForItsTurnAmongRunningOnes)
{
    DMXDeviceInfo& a = fixture(1);
    DMXDeviceInfo& b = fixture(30);
    ASSERT_TRUE(connect());
    DMXDeviceCommand_RGBColor8Bit running, once;
    running.continuous = true;
    running.red = 1.0f;
    once.blue = 0.5f;
    CommandStatus* loop = system.addDeviceCommand(&a, &running);
    ASSERT_TRUE(QV_BOUNDED(loop->runASync()));
    QV_WAIT_UNTIL(controller.writesBy(a.apiDeviceId) >= 5);
    CommandStatus* single = system.addDeviceCommand(&b, &once);
    EXPECT_TRUE(QV_BOUNDED(single->runFull()));
    EXPECT_EQ(controller.writesBy(b.apiDeviceId), 1u);
    QV_BOUNDED(loop->stop());
    QV_BOUNDED(loop->waitFinished());
    EXPECT_FALSE(controller.overlapped);
    // 0.5 of 255 is 127.5, which is cut to 127 rather than rounded up; the channel is 30 + 5 = 35.
    EXPECT_EQ(controller.universe()[30 + 5], 127);
}

TEST_F(ThreeFixtures, AContinuousFixtureHeldUpByItsCallerHoldsUpNobodyForLong)
{
    DMXDeviceInfo& held = fixture(1);
    DMXDeviceInfo& free = fixture(10);
    controller.turnHoldLimit_MS = 200;
    ASSERT_TRUE(connect());
    DMXDeviceCommand_RGBColor8Bit stepped, running;
    stepped.continuous = running.continuous = true;
    stepped.red = 1.0f;
    running.green = 1.0f;
    // One pass, then the held fixture waits for its caller, still in the rotation.
    CommandStatus* heldRun = system.addDeviceCommand(&held, &stepped);
    ASSERT_TRUE(QV_BOUNDED(heldRun->initialize()));
    ASSERT_TRUE(QV_BOUNDED(heldRun->update(true)));
    ASSERT_TRUE(QV_BOUNDED(heldRun->waitUpdateReady()));
    EXPECT_EQ(controller.writesBy(held.apiDeviceId), 1u);

    CommandStatus* freeRun = system.addDeviceCommand(&free, &running);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(QV_BOUNDED(freeRun->runASync()));
    // The other keeps its frames: passed over once, the held fixture costs it nothing more.
    QV_WAIT_UNTIL(controller.writesBy(free.apiDeviceId) >= 200);
    // Waiting out the 200ms limit before every write would make 200 writes take about 40 seconds.
    // Staying under the bound shows the wait was paid once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, qvtest::scaledForThisRun(5000ms));
    EXPECT_EQ(logCount(fmt::format("DMX turn of device {} passed on", held.apiDeviceId)), 1u);

    // Released again, the held fixture gets its turn back among the running one's writes.
    ASSERT_TRUE(QV_BOUNDED(heldRun->update(true)));
    ASSERT_TRUE(QV_BOUNDED(heldRun->waitUpdateReady()));
    EXPECT_EQ(controller.writesBy(held.apiDeviceId), 2u);
    for (CommandStatus* run : {heldRun, freeRun}) {
        QV_BOUNDED(run->stop());
        QV_BOUNDED(run->waitFinished());
        EXPECT_TRUE(run->isCancelled());
        // Being passed over is not an error: both runs end as cancelled by stop, not as failed.
        EXPECT_FALSE(run->failed);
    }
    EXPECT_FALSE(controller.overlapped);
}

TEST_F(ThreeFixtures, OnASimulatedInterfaceTakeTheLinesTimeForEveryUniverse)
{
    controller.setSimulated(true);
    std::vector<DMXDeviceInfo*> lights{&fixture(1), &fixture(10), &fixture(20)};
    ASSERT_TRUE(connect());
    std::vector<DMXDeviceCommand_RGBColor8Bit> colours(lights.size());
    std::vector<CommandStatus*> runs;
    for (size_t i = 0; i < lights.size(); ++i) {
        colours[i].continuous = true;
        colours[i].blue = 1.0f;
        runs.push_back(system.addDeviceCommand(lights[i], &colours[i]));
        ASSERT_TRUE(QV_BOUNDED(runs.back()->runASync()));
    }
    const size_t before = controller.writes().size();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    const size_t written = controller.writes().size() - before;
    const auto took = std::chrono::steady_clock::now() - start;
    for (CommandStatus* run : runs) {
        QV_BOUNDED(run->stop());
        QV_BOUNDED(run->waitFinished());
    }
    // One universe per 22.7 ms at most, as on a DMX512 line (give or take the writes under way at
    // either end), however fast the loops turn.
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, size_t(took / 22700us) + 3);
    EXPECT_TRUE(widget->messages().empty());
    const auto universe = controller.universe();
    EXPECT_EQ(universe[1 + 5], 255);
    EXPECT_EQ(universe[20 + 5], 255);
}

// Two fixtures (at 1 and 10) on a connected controller, each with a continuous colour command
// not yet started.
template <typename Controller> class TwoFixtures : public dmxtest::WidgetFixture<Controller> {
protected:
    // The base SetUp comes first because it installs the simulated widget and registers the
    // controller that connect needs. Names from the base are reached through `this->`, since it
    // depends on the template parameter. If connecting fails, GoogleTest skips the test body, so
    // the null run pointers are not used.
    void SetUp() override
    {
        dmxtest::WidgetFixture<Controller>::SetUp();
        a = &this->fixture(1);
        b = &this->fixture(10);
        ASSERT_TRUE(this->connect());
        colourA.continuous = colourB.continuous = true;
        runA = this->system.addDeviceCommand(a, &colourA);
        runB = this->system.addDeviceCommand(b, &colourB);
    }
    // Not owned: the device lives in a shared pointer in `devices`, so this stays valid when that
    // vector grows.
    DMXDeviceInfo* a = nullptr;
    DMXDeviceInfo* b = nullptr;
    // Members rather than locals because the runs are given their addresses; the base TearDown
    // shuts the system down before they are destroyed.
    DMXDeviceCommand_RGBColor8Bit colourA, colourB;
    CommandStatus* runA = nullptr;
    CommandStatus* runB = nullptr;
};

using StuckFixture = TwoFixtures<RecordingController>;

TEST_F(StuckFixture, AContinuousFixtureWithoutATurnFor10sFailsWithAClearError)
{
    controller.holdWritesOf(a->apiDeviceId);
    CommandStatus* stuckRun = runA;
    CommandStatus* waitingRun = runB;
    ASSERT_TRUE(QV_BOUNDED(stuckRun->runASync()));
    ASSERT_TRUE(controller.waitUntilHolding());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(QV_BOUNDED(waitingRun->runASync()));
    QV_BOUNDED(waitingRun->waitFinished());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(waitingRun->isSuccessful());
    EXPECT_GE(logCount("no turn on the DMX interface within 10 s"), 1u);
    controller.releaseHeldWrites();
    QV_BOUNDED(stuckRun->stop());
    QV_BOUNDED(stuckRun->waitFinished());
    EXPECT_TRUE(stuckRun->isCancelled());
}

// A loop whose pass raises leaves the rotation, so the others keep writing.
class RaisingController : public EntTecController {
public:
    bool SetColorRGB(int deviceNumber, float r, float g, float b) override
    {
        // The counter moves only for the chosen fixture, as the first test fails for others. Its
        // first three writes go through and the fourth throws.
        if (deviceNumber == raiser && ++raised > 3)
            throw std::runtime_error("fixture driver broke");
        return EntTecController::SetColorRGB(deviceNumber, r, g, b);
    }
    std::atomic<int> raiser{-1};
    std::atomic<int> raised{0};
};

using FailingFixture = TwoFixtures<RaisingController>;

TEST_F(FailingFixture, ALoopEndedByAnErrorLeavesTheRotation)
{
    controller.raiser = a->apiDeviceId;
    ASSERT_TRUE(QV_BOUNDED(runA->runASync()));
    ASSERT_TRUE(QV_BOUNDED(runB->runASync()));
    // Nobody stops this run; it ends by the exception from its fourth write.
    QV_BOUNDED(runA->waitFinished());
    EXPECT_FALSE(runA->isSuccessful());
    // Taken after the failed loop has ended, so the next 20 universes can come only from the other
    // fixture.
    const size_t before = widget->universeCount();
    EXPECT_TRUE(widget->waitForUniverses(before + 20, qvtest::kDeadline)) << "the other fixture stopped writing";
    // Checked while the other loop still runs, since a stopped loop leaves the list as well.
    EXPECT_EQ(controller.turnLock()->participants(), std::vector<int>{b->apiDeviceId});
    QV_BOUNDED(runB->stop());
    QV_BOUNDED(runB->waitFinished());
}

// A universe full of fixtures (84 at six slots) on one widget whose line takes 0.5 ms a universe,
// each with a continuous colour command not yet started.
class ManyFixtures : public dmxtest::WidgetFixture<RecordingController> {
protected:
    static constexpr int count = 84;
    void SetUp() override
    {
        WidgetFixture::SetUp();
        widget->setWireTime(500us);
        for (int i = 0; i < count; ++i)
            lights.push_back(&fixture(1 + 6 * i));
    }
    // Connects with the given hold limit and adds a colour command per light.
    void connectWithCommands(int turnHoldLimit_MS = 1000)
    {
        controller.turnHoldLimit_MS = turnHoldLimit_MS;
        ASSERT_TRUE(connect());
        for (DMXDeviceInfo* light : lights) {
            colours.push_back(std::make_unique<DMXDeviceCommand_RGBColor8Bit>());
            colours.back()->continuous = true;
            colours.back()->green = 1.0f;
            runs.push_back(system.addDeviceCommand(light, colours.back().get()));
        }
    }
    // Starts every light but `except`, one after another.
    void runAllBut(int except = -1)
    {
        for (int i = 0; i < count; ++i)
            if (i != except) {
                ASSERT_TRUE(QV_BOUNDED(runs[size_t(i)]->runASync())) << "light " << i;
            }
    }
    // The light writes once, then waits for its caller while still in the rotation.
    void holdAfterOnePass(size_t at)
    {
        ASSERT_TRUE(QV_BOUNDED(runs[at]->initialize()));
        ASSERT_TRUE(QV_BOUNDED(runs[at]->update(true)));
        ASSERT_TRUE(QV_BOUNDED(runs[at]->waitUpdateReady()));
    }
    void stopAll()
    {
        for (CommandStatus* run : runs) {
            QV_BOUNDED(run->stop());
            QV_BOUNDED(run->waitFinished());
        }
    }
    // Every light but `except` has written at least `n` times more than in `before`.
    bool othersWrote(const std::vector<size_t>& before, size_t n, int except = -1)
    {
        for (int i = 0; i < count; ++i)
            if (i != except && controller.writesBy(lights[size_t(i)]->apiDeviceId) < before[size_t(i)] + n)
                return false;
        return true;
    }
    std::vector<size_t> writesNow()
    {
        std::vector<size_t> counts;
        for (DMXDeviceInfo* light : lights)
            counts.push_back(controller.writesBy(light->apiDeviceId));
        return counts;
    }
    // Index of the first or last write of `id` in `order`.
    static size_t firstWrite(const std::vector<int>& order, int id)
    {
        return size_t(std::find(order.begin(), order.end(), id) - order.begin());
    }
    static size_t lastWrite(const std::vector<int>& order, int id)
    {
        return size_t(order.rend() - std::find(order.rbegin(), order.rend(), id) - 1);
    }
    // Between `from` and `to` each write is by the participant that follows the previous writer in
    // `cycle`, cyclically.
    static void expectCycle(const std::vector<int>& order, size_t from, size_t to, const std::vector<int>& cycle)
    {
        ASSERT_LT(from + 3 * cycle.size(), to) << "too few writes to see three rounds";
        auto place = [&](int id) { return size_t(std::find(cycle.begin(), cycle.end(), id) - cycle.begin()); };
        size_t breaks = 0;
        for (size_t i = from + 1; i < to; ++i)
            if (place(order[i]) != (place(order[i - 1]) + 1) % cycle.size() && ++breaks <= 5)
                ADD_FAILURE() << "write " << i << " by device " << order[i] << " after device " << order[i - 1];
        EXPECT_EQ(breaks, 0u);
    }
    std::vector<DMXDeviceInfo*> lights;
    std::vector<std::unique_ptr<DMXDeviceCommand_RGBColor8Bit>> colours;
    std::vector<CommandStatus*> runs;
};

TEST_F(ManyFixtures, WriteInTheFixedCycleOfTheirJoining)
{
    ASSERT_NO_FATAL_FAILURE(connectWithCommands());
    runAllBut();
    QV_WAIT_UNTIL(othersWrote(std::vector<size_t>(count, 0), 5));
    // Each joins at its first pass, so the order is that of their first passes.
    const std::vector<int> cycle = controller.turnLock()->participants();
    ASSERT_EQ(cycle.size(), size_t(count));
    stopAll();

    EXPECT_FALSE(controller.overlapped) << "two fixtures wrote at once";
    const std::vector<int> order = controller.writes();
    // From the last joiner's first write (all have joined) to the first light's last (the first stop).
    expectCycle(order, firstWrite(order, cycle.back()), lastWrite(order, lights.front()->apiDeviceId), cycle);
    for (CommandStatus* run : runs)
        EXPECT_TRUE(run->isCancelled() && !run->failed);
    EXPECT_TRUE(controller.turnLock()->participants().empty());
}

TEST_F(ManyFixtures, OneThatStopsWritingIsPassedOverAndTakenBackWhenItWritesAgain)
{
    // Long enough that no light merely slow to come back for its turn is passed over.
    ASSERT_NO_FATAL_FAILURE(connectWithCommands(500));
    const int heldAt = 40;
    DMXDeviceInfo* held = lights[heldAt];
    CommandStatus* heldRun = runs[heldAt];
    ASSERT_NO_FATAL_FAILURE(holdAfterOnePass(heldAt));
    runAllBut(heldAt);
    // Passed over once, the held light costs the others nothing more.
    QV_WAIT_UNTIL(othersWrote(std::vector<size_t>(count, 0), 20, heldAt));
    EXPECT_EQ(controller.writesBy(held->apiDeviceId), 1u);
    EXPECT_EQ(logCount(fmt::format("DMX turn of device {} passed on", held->apiDeviceId)), 1u);

    // Let run again, it writes in its place of the cycle once more.
    const size_t resumedAt = controller.writes().size();
    ASSERT_TRUE(QV_BOUNDED(heldRun->update(false)));
    QV_WAIT_UNTIL(controller.writesBy(held->apiDeviceId) >= 6);
    // It joined first, so it writes first in every round.
    const std::vector<int> cycle = controller.turnLock()->participants();
    EXPECT_EQ(cycle.front(), held->apiDeviceId);
    stopAll();

    EXPECT_FALSE(controller.overlapped);
    const std::vector<int> order = controller.writes();
    const std::vector<int> sinceResumed(order.begin() + long(resumedAt), order.end());
    expectCycle(sinceResumed, firstWrite(sinceResumed, held->apiDeviceId),
                lastWrite(sinceResumed, lights.front()->apiDeviceId), cycle);
    for (CommandStatus* run : runs)
        EXPECT_TRUE(run->isCancelled() && !run->failed);
}

// How a light leaves while the turn is its own.
enum class Leaving {
    HeldInItsUpdateStep, // the turn has come to it, but its loop waits for its caller
    InTheMiddleOfItsWrite,
};
std::string nameOf(Leaving l) { return l == Leaving::HeldInItsUpdateStep ? "HeldInItsUpdateStep" : "InTheMiddleOfItsWrite"; }
std::ostream& operator<<(std::ostream& os, Leaving l) { return os << nameOf(l); }

class ManyFixturesOneLeaving : public ManyFixtures, public ::testing::WithParamInterface<Leaving> {};

TEST_P(ManyFixturesOneLeaving, WhileItHasTheTurnLetsTheOthersGoOn)
{
    // No pass-over rescues the others: only its leaving hands the turn on.
    ASSERT_NO_FATAL_FAILURE(connectWithCommands(60000));
    const int leaverAt = 40;
    DMXDeviceInfo* leaver = lights[leaverAt];
    CommandStatus* leaverRun = runs[leaverAt];
    std::shared_ptr<DistrubutedMutex> turns = controller.turnLock();

    if (GetParam() == Leaving::HeldInItsUpdateStep) {
        ASSERT_NO_FATAL_FAILURE(holdAfterOnePass(leaverAt));
        runAllBut(leaverAt);
        QV_WAIT_UNTIL(turns->currentTurn() == leaver->apiDeviceId);
        const std::vector<size_t> before = writesNow();
        QV_BOUNDED(controller.removeDeviceInfo(leaver));
        QV_WAIT_UNTIL(othersWrote(before, 5, leaverAt));
    } else {
        controller.holdWritesOf(leaver->apiDeviceId);
        runAllBut();
        ASSERT_TRUE(controller.waitUntilHolding());
        const std::vector<size_t> before = writesNow();
        // The removal stops its command and waits for the write to end.
        std::thread removal([&] { controller.removeDeviceInfo(leaver); });
        QV_WAIT_UNTIL(leaverRun->isCancelled());
        controller.releaseHeldWrites();
        removal.join();
        QV_WAIT_UNTIL(othersWrote(before, 5, leaverAt));
    }
    QV_BOUNDED(leaverRun->waitFinished());
    EXPECT_TRUE(leaverRun->isCancelled());
    const std::vector<int> left = turns->participants();
    EXPECT_EQ(left.size(), size_t(count - 1));
    EXPECT_EQ(std::find(left.begin(), left.end(), leaver->apiDeviceId), left.end());
    stopAll();
    EXPECT_FALSE(controller.overlapped);
    for (int i = 0; i < count; ++i)
        EXPECT_FALSE(runs[size_t(i)]->failed) << "light " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, ManyFixturesOneLeaving,
                         ::testing::Values(Leaving::HeldInItsUpdateStep, Leaving::InTheMiddleOfItsWrite),
                         [](const auto& info) { return nameOf(info.param); });

size_t threadCount()
{
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                std::filesystem::directory_iterator()));
}

TEST_F(ManyFixtures, AllRunningAtTheWiresRateShutDownPromptlyAndLeaveNoThread)
{
    widget->setWireTime(22700us);
    ASSERT_NO_FATAL_FAILURE(connectWithCommands());
    const size_t threadsBefore = threadCount();
    runAllBut();
    // Every light waits for its turn, one writes.
    QV_WAIT_UNTIL(widget->universeCount() >= size_t(count) + 5);

    const auto start = std::chrono::steady_clock::now();
    QV_BOUNDED(system.unInitialize());
    const auto took = std::chrono::steady_clock::now() - start;
    // Well within one round of universes (84 x 22.7 ms), which stopping one after another while
    // each next light has begun its write would take.
    EXPECT_LT(took, qvtest::scaledForThisRun(500ms))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    for (CommandStatus* run : runs)
        EXPECT_TRUE(run->isFinished() && run->isCancelled());
    // Checked by waiting: the bounded call's helper thread ends just after the call returns.
    EXPECT_TRUE(qvtest::waitUntil([&] { return threadCount() <= threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before the lights ran";
    system.addDeviceController(&controller);
}

} // namespace
