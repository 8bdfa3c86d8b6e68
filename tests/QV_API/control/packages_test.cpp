// Packages and state records: defaults, the update-package cycle of a running command, the
// network mirror of parameters and states (served through the topic manager, no broker needed),
// copies driven by the field descriptions, and parameters that cannot be run.
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ControlFixture.h"
#include "QV_API/NetworkTopicManager.h"
#include "QV_API_Hardware/dummy_controller/CommunicationCommandPackage.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnCommands.h"

using namespace Kelvara;
using namespace qvtest;

namespace {

// Looks the topic up while holding topicMutex and returns a copy, so the text stays valid after
// the lock is gone. A missing topic gives the marker "<not served>", which keeps it apart from a
// topic served with empty text.
std::string served(const std::string& topic)
{
    auto manager = ControlSingleton::GetInstance()->topicManager;
    std::lock_guard lock(manager->topicMutex);
    auto found = manager->cachedTopicMessages.find(topic);
    return found == manager->cachedTopicMessages.end() ? "<not served>" : found->second;
}

TEST(Packages, DefaultsFactoriesAndDownCasts)
{
    MovementCommandPackage movement;
    // These defaults are relied on further down: the value tables must differ from them, and a
    // refused update is recognised by vel_target still being 0.
    EXPECT_EQ(movement.disp_target, 0);
    EXPECT_EQ(movement.vel_target, 0);
    EXPECT_EQ(movement.acc_target, 0);
    EXPECT_TRUE(movement.disp_absolute && movement.trackDisp && movement.trackVel && movement.trackAcc);
    EXPECT_EQ(movement.units, MovementCommandPackage::Units_Millimeters);
    EXPECT_FLOAT_EQ(TimeDelayDeviceCommand().time_s, 5.0f);
    EXPECT_EQ(SynchronizeDeviceCommand().numDevices, 0);

    EXPECT_EQ(movement.createCommandStateInfo()->className(), "MovementStateInfo");
    EXPECT_EQ(movement.createSharedPtr()->className(), "MovementCommandPackage");
    EXPECT_EQ(MonitorCommandPackage().createSharedPtr()->className(), "MonitorCommandPackage");
    // The object made by the delay's factory reports the base class name, so className() cannot be
    // used to tell a delay from another plain package.
    EXPECT_EQ(TimeDelayDeviceCommand().createSharedPtr()->className(), "DeviceCommandPackage");
    EXPECT_EQ(TimeDelayDeviceCommand().createCommandStateInfo()->className(), "CommandStateInfo");
    EXPECT_EQ(movement.createCommandStatus()->className(), "CommandStatus");

    TimeDelayDeviceCommand delay;
    FakeMovementPackage family;
    // The As_ helpers give null for an object of another family, accept a derived class such as
    // FakeMovementPackage, and pass null through, so a caller can test the result instead of
    // checking its argument first.
    EXPECT_EQ(As_MovementCommandPackage(&delay), nullptr);
    EXPECT_EQ(As_MovementCommandPackage(&family), &family);
    EXPECT_EQ(As_MovementCommandPackage(nullptr), nullptr);
    CommandStateInfo plain;
    MovementStateInfo state;
    EXPECT_EQ(As_MovementStateInfo(&plain), nullptr);
    EXPECT_EQ(As_MovementStateInfo(&state), &state);
    EXPECT_EQ(As_MovementStateInfo(nullptr), nullptr);

    EXPECT_TRUE(Vector3D(0, 0, 0).IsZero());
    // There is no tolerance: 1e-9 in a single component already counts as non-zero. NaN is not
    // zero either, so a vector with a broken component is not mistaken for an empty one.
    EXPECT_FALSE(Vector3D(0, 0, 1e-9f).IsZero());
    EXPECT_FALSE(Vector3D(std::numeric_limits<float>::quiet_NaN(), 0, 0).IsZero());
}

TEST(Packages, UpdatePackageIsRefreshedUnlessPending)
{
    MovementCommandPackage running;
    running.vel_target = 3;
    // The running package keeps one update package and hands out the same pointer each time, as
    // the next prepare call checks. What changes between calls is whether its contents are
    // overwritten with the running values.
    DeviceCommandPackage* update = running.prepareUpdatePackage();
    As_MovementCommandPackage(update)->vel_target = 7;
    // Prepared again without marking: the running values come back over the edits.
    EXPECT_EQ(running.prepareUpdatePackage(), update);
    EXPECT_FLOAT_EQ(As_MovementCommandPackage(update)->vel_target, 3);

    As_MovementCommandPackage(update)->vel_target = 7;
    running.markUpdatePackageReady();
    // Pending: the edits are kept and can be added to; the command takes what was marked, so an
    // edit made after the mark travels with the next one.
    EXPECT_FLOAT_EQ(As_MovementCommandPackage(running.prepareUpdatePackage())->vel_target, 7);
    // Written after the mark, so it is not in the marked copy: the apply below brings vel_target 7
    // but leaves disp_target at 0.
    As_MovementCommandPackage(update)->disp_target = 2;
    running.applyPendingUpdatePackage();
    EXPECT_FALSE(running.isUpdatePackageReady());
    EXPECT_FLOAT_EQ(running.vel_target, 7);
    EXPECT_FLOAT_EQ(running.disp_target, 0);
    // Marked again without preparing first. The flag is clear at this point, so a prepare would
    // refresh the package from the running values and wipe the disp_target of 2 that is still
    // waiting in it.
    running.markUpdatePackageReady();
    running.applyPendingUpdatePackage();
    EXPECT_FLOAT_EQ(running.disp_target, 2);
}

// Keeps one continuous fake movement command at the start of a pass so that tests can advance it
// pass by pass. The command works on the package member itself, not on a copy: tests write to it
// and read applied updates back from it. Each test therefore stops the command and waits for it to
// finish before the fixture goes away.
class RunningMovementTest : public ControlFixture {
public:
    FakeMovementPackage package;
    CommandStatus* status = nullptr;
    MovementStateInfo* state = nullptr;

    void SetUp() override
    {
        // The base fixture goes first, because add() below needs what it sets up. A failed ASSERT
        // in SetUp makes the test framework skip the test body, so the tests can use status and
        // state without checking them.
        ControlFixture::SetUp();
        package.continuous = true;
        package.disp_target = 10;
        status = add(package, deviceA);
        // Points at the record the command updates while it runs. Tests read it after step(), when
        // the loop is waiting again.
        state = As_MovementStateInfo(status->stateInfo());
        ASSERT_NE(state, nullptr);
        ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    }

    // Lets the loop run one pass, then waits until it is ready for the next. The next pass start
    // is already done on return, so updates and set values have been taken and the mirror
    // refreshed. A failed ASSERT here leaves only this helper, not the calling test.
    void step()
    {
        status->update(true);
        ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    }

    // Uses the alias the command was given when added, so the path matches whatever name that
    // turned out to be. Callers append "/get" for the served value or "/set" for one sent by a
    // peer.
    std::string topic(const std::string& className, const std::string& field)
    {
        return "Kelvara/" + status->alias + "/" + className + "/" + field;
    }
};

// The fake moves one unit per pass towards disp_target, so the position shows which target a pass
// used: 0 to 1 to 2 while the target is 10, then back to 1 once it is -5.
TEST_F(RunningMovementTest, UpdatePackageIsAppliedAtTheNextPassStart)
{
    step();
    EXPECT_FLOAT_EQ(state->currentPos, 1);

    // The loop waits at the start of pass 2, which it has already begun: pass 2 runs with the old
    // target, and the start of pass 3 applies the update.
    As_MovementCommandPackage(package.prepareUpdatePackage())->disp_target = -5;
    package.markUpdatePackageReady();
    step();
    EXPECT_FLOAT_EQ(state->currentPos, 2);
    // Already cleared although the position still followed the old target: the step ended at the
    // start of pass 3, where the update was taken.
    EXPECT_FALSE(package.isUpdatePackageReady());
    EXPECT_FLOAT_EQ(package.disp_target, -5);
    step();
    EXPECT_FLOAT_EQ(state->currentPos, 1);
    EXPECT_EQ(state->signedDir, -1);

    // Marked ready without preparing: nothing changes, the flag is cleared.
    MovementCommandPackage fresh;
    fresh.disp_target = 4;
    fresh.markUpdatePackageReady();
    fresh.applyPendingUpdatePackage();
    EXPECT_FALSE(fresh.isUpdatePackageReady());
    EXPECT_FLOAT_EQ(fresh.disp_target, 4);
    // The command thread must be done with the package before the fixture that owns it is
    // destroyed.
    status->stop();
    QV_BOUNDED(status->waitFinished());
}

// A package whose running copy can be held just after it has copied an update package, so the
// caller's next edit lands while the command thread is still applying the previous one.
class HeldApplyPackage : public FakeCommandPackage {
public:
    // Tells the updates apart: the tests write 1, 2 or 5 into an update package and check which
    // one reaches the running package.
    int value = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool holdNextApply = false; // guarded by mutex
    bool held = false;          // guarded by mutex

    // Update packages must be of this class too: the tests static_cast them to HeldApplyPackage,
    // and a base object would have no value field to carry.
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override { return std::make_shared<HeldApplyPackage>(); }
    // Copies follow the field descriptions, so value has to be described here to travel from the
    // update package to the running one. The mutex and the two flags are left out and stay with
    // their own object.
    void visitFields(FieldVisitor& v) override
    {
        FakeCommandPackage::visitFields(v);
        v.field("value", value);
    }
    // Copies first and then blocks, so the hold falls after the values are in but before the
    // caller of cloneFrom can finish its work, such as clearing the ready flag. The flag belongs
    // to one object, so copies into update packages are not held when only the running package is
    // armed.
    void cloneFrom(DeviceCommandPackage* other) override
    {
        FakeCommandPackage::cloneFrom(other);
        std::unique_lock lock(mutex);
        if (!holdNextApply)
            return;
        // Cleared at once so that a single apply is held; later applies run through.
        holdNextApply = false;
        held = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets release() and the test's own check of held get
        // in. The deadline lets the command thread go on even if a failed test never calls
        // release().
        changed.wait_for(lock, kDeadline, [&] { return !held; });
    }
    // Changes held under the same mutex the waiting thread uses, so the wake-up cannot slip in
    // between its check and its wait.
    void release()
    {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
};

// Separate from RunningMovementTest because these tests bring their own HeldApplyPackage and add
// it themselves.
class UpdateHandOverTest : public ControlFixture {};

// Forces the overlap in a fixed order: value 1 is being applied and held, a second thread marks
// value 2, then the hold ends. If finishing the first apply cleared the flag of the second mark,
// value would stay at 1.
TEST_F(UpdateHandOverTest, UpdateMarkedWhileThePreviousOneIsAppliedIsNotLost)
{
    HeldApplyPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));

    // The cast holds because createSharedPtr() of this class makes the update package.
    static_cast<HeldApplyPackage*>(package.prepareUpdatePackage())->value = 1;
    package.markUpdatePackageReady();
    {
        // Armed after the update is prepared and marked, so the hold is meant for the apply and
        // not for an earlier copy. The lock is needed because the command thread reads the flag in
        // cloneFrom.
        std::lock_guard lock(package.mutex);
        package.holdNextApply = true;
    }
    status->update(true); // the next pass start applies value 1 and is held there
    {
        std::unique_lock lock(package.mutex);
        // Do not go on until the command thread is really inside the apply; otherwise the second
        // edit could land before it and the overlap would not be tested.
        ASSERT_TRUE(package.changed.wait_for(lock, kDeadline, [&] { return package.held; }));
    }

    // The caller's next edit while that apply is under way. Unguarded, it completes at once and
    // the apply then clears its ready flag; guarded, it waits for the apply to end.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    // Needs its own thread: if marking waits for the apply to end, the same call made here would
    // block the thread that has to call release().
    std::thread caller([&] {
        static_cast<HeldApplyPackage*>(package.prepareUpdatePackage())->value = 2;
        package.markUpdatePackageReady();
        std::lock_guard lock(doneMutex);
        done = true;
        doneChanged.notify_all();
    });
    {
        std::unique_lock lock(doneMutex);
        // The result is ignored on purpose. Either the caller finished early or it is still
        // blocked after 100 ms, and both are allowed; the wait just gives an early finish time to
        // happen before the apply goes on.
        doneChanged.wait_for(lock, 100ms, [&] { return done; });
    }
    package.release();
    // Joined before the result is checked, so value 2 is certainly marked by then. The thread also
    // uses locals of this test by reference and must end before they do.
    QV_BOUNDED(caller.join());

    ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    // The pass start just reached took value 1. One more pass brings the loop to the start that
    // takes value 2.
    status->update(true);
    ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    EXPECT_EQ(package.value, 2);
    status->stop();
    QV_BOUNDED(status->waitFinished());
}

TEST_F(UpdateHandOverTest, TheCallerEditsItsUpdatePackageWhileTheLastOneIsApplied)
{
    HeldApplyPackage package;
    package.continuous = true;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));

    // The pointer is kept and written to directly from here on, without another prepare call,
    // which would refresh the values.
    auto* update = static_cast<HeldApplyPackage*>(package.prepareUpdatePackage());
    update->value = 1;
    package.markUpdatePackageReady();
    {
        std::lock_guard lock(package.mutex);
        package.holdNextApply = true;
    }
    status->update(true);
    {
        std::unique_lock lock(package.mutex);
        ASSERT_TRUE(package.changed.wait_for(lock, kDeadline, [&] { return package.held; }));
    }
    // A panel edits every frame: the command applies the copy that was marked, never the package
    // being edited.
    update->value = 5;
    package.release();
    ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    // Still 1 although 5 was written while the apply was held: the mark had taken its own copy.
    EXPECT_EQ(package.value, 1);
    package.markUpdatePackageReady();
    // The 5 is still in the update package, as nothing has prepared it afresh. The next pass start
    // takes it, and the further pass below must leave it in place.
    status->update(true);
    ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    status->update(true);
    ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    EXPECT_EQ(package.value, 5);
    status->stop();
    QV_BOUNDED(status->waitFinished());
}

TEST_F(RunningMovementTest, ParametersAndStateAreServedAndSetValuesTakenOnce)
{
    // The first pass start has served the parameters and the state.
    EXPECT_EQ(served(topic("FakeMovementPackage", "disp_target/get")), "10");
    EXPECT_EQ(served(topic("FakeMovementPackage", "units/get")), "0");
    EXPECT_EQ(served(topic("MovementStateInfo", "currentPos/get")), "0.000000");
    EXPECT_EQ(served(topic("MovementStateInfo", "percentFinished/get")), "0.000000");

    auto manager = ControlSingleton::GetInstance()->topicManager;
    // Puts the text where a message from a peer would arrive, which exercises the set path without
    // any connection.
    manager->setRecievedTopicMessage(topic("FakeMovementPackage", "vel_target") + "/set", "12.5");
    manager->setRecievedTopicMessage(topic("FakeMovementPackage", "trackVel") + "/set", "0");
    step();
    // Taken at this pass start; the served value is the one before it.
    EXPECT_FLOAT_EQ(package.vel_target, 12.5f);
    EXPECT_FALSE(package.trackVel);
    // A pass start serves the parameters before it takes set values, so the new 12.5 is in the
    // package while the topic still shows 0.
    EXPECT_EQ(served(topic("FakeMovementPackage", "vel_target/get")), "0");
    // A taken message leaves empty text behind, not the "x" passed as second argument. That is how
    // a set value is used once and does not overwrite later changes on every pass.
    EXPECT_EQ(manager->getLatestTopicMessage(topic("FakeMovementPackage", "vel_target") + "/set", "x"), "");
    EXPECT_EQ(served(topic("MovementStateInfo", "currentPos/get")), "1.000000");
    step();
    EXPECT_EQ(served(topic("FakeMovementPackage", "vel_target/get")), "12.5");
    // Unchanged by the second pass: the emptied set topic is not read as a value.
    EXPECT_FLOAT_EQ(package.vel_target, 12.5f);
    status->stop();
    QV_BOUNDED(status->waitFinished());
}

// Covers both sides of skipping needless work: an unchanged record must not touch the topic store,
// yet a change from the caller, from another writer or from a peer must still show up.
TEST_F(RunningMovementTest, MirrorIsLeftAloneWhileNothingChangesAndFollowsEveryChange)
{
    auto manager = ControlSingleton::GetInstance()->topicManager;
    const std::string velocity = topic("FakeMovementPackage", "vel_target");
    // At the target the record stays as it is from one pass to the next.
    for (int pass = 0; pass < 14; ++pass)
        step();
    // Fourteen passes are enough to settle: at one unit per pass the target of 10 is reached after
    // ten, and the rest let the last values be served. From here any change to the stored topics
    // would show as a different version.
    const uint64_t settled = manager->contentVersion();
    step();
    step();
    EXPECT_EQ(manager->contentVersion(), settled);
    EXPECT_EQ(served(topic("MovementStateInfo", "currentPos/get")), "10.000000");

    struct Change {
        const char* what;
        std::function<void()> make;
        std::string servedVelocity;
    };
    // The rows run in order on the same command and build on each other. The second expects "3"
    // because the first left that in the package: the mirror has to notice that the served text
    // was replaced even though the parameter itself did not change.
    const Change changes[] = {
        {"a parameter the caller writes", [&] { package.vel_target = 3; }, "3"},
        {"a served value another writer replaced",
         [&] { manager->storeCachedTopicMessage(velocity + "/get", "stale"); }, "3"},
        {"a value set by a peer", [&] { manager->setRecievedTopicMessage(velocity + "/set", "4"); }, "4"},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        // Taken (a set value) at the next pass start, served from the one after at the latest.
        step();
        step();
        EXPECT_EQ(served(velocity + "/get"), change.servedVelocity);
    }
    EXPECT_FLOAT_EQ(package.vel_target, 4);

    package.disp_target = 11;
    // One step is enough here: the pass moves from 10 to 11, and the following pass start, which
    // step() waits for, serves the new position.
    step();
    EXPECT_EQ(served(topic("MovementStateInfo", "currentPos/get")), "11.000000");
    status->stop();
    QV_BOUNDED(status->waitFinished());
}

// Calls cacheOnNetwork() directly, with no command running. The inherited percentFinished must
// appear under MovementStateInfo like the class's own fields.
TEST(StateRecords, MovementRecordServesEveryFieldUnderItsOwnClassName)
{
    ControlSystem system; // starts the runtime
    // Never initialized or run; it just supplies the alias that the topic path is built from.
    CommandStatus status;
    status.alias = "stage_commandId_7";
    MovementStateInfo state;
    state.currentPos = 12.5f;
    state.isHomed = true;
    state.signedDir = -1;
    state.percentFinished = 0.5f;
    state.cacheOnNetwork(&status);

    const std::string prefix = "Kelvara/stage_commandId_7/MovementStateInfo/";
    EXPECT_EQ(served(prefix + "currentPos/get"), "12.500000");
    EXPECT_EQ(served(prefix + "isHomed/get"), "1");
    EXPECT_EQ(served(prefix + "homing/get"), "0");
    EXPECT_EQ(served(prefix + "signedDir/get"), "-1");
    EXPECT_EQ(served(prefix + "percentFinished/get"), "0.500000");
    // Fields still at their default are served as well, so a reader finds a topic for each field
    // and not just for those that have changed.
    for (const char* field : {"referencePos", "currentTargetPos", "currentTargetVel", "currentVel", "currentTargetAcc",
                              "currentAcc"})
        EXPECT_EQ(served(prefix + field + "/get"), "0.000000") << field;
}

using Values = std::vector<std::pair<std::string, std::string>>;

// Every package type of the core and the lifting column, with a value other than its default
// for each parameter, and which of them cloneFrom passes on.
struct PackageCase {
    const char* name;
    // Makes a new object per call; the clone test needs three of a kind: a source, a target and an
    // untouched one for the defaults.
    std::function<std::shared_ptr<DeviceCommandPackage>()> make;
    Values values;
    // Parameters listed here must keep their default in the clone, so a change to what is cloned
    // has to be matched in this set.
    std::set<std::string> notCloned;
};

// Texts are compared as strings, so they must be written exactly as a field gives them back:
// "2.5", not "2.50". The table must also stay above those built from it, since objects in one
// source file are initialized from top to bottom.
const Values kMovementValues = {
    {"continuous", "1"}, {"disp_target", "2.5"}, {"vel_target", "-3"},  {"acc_target", "4.25"}, {"disp_absolute", "0"},
    {"trackDisp", "0"},  {"trackVel", "0"},      {"trackAcc", "0"},     {"units", "1"}};

template <typename T> std::shared_ptr<DeviceCommandPackage> make() { return std::make_shared<T>(); }

// A base class's values followed by a family's own.
Values with(const Values& base, Values own)
{
    // Inserting at the front keeps the base rows first. own is a copy, so the shared base table is
    // not altered: the nine movement rows plus expectStall give ten.
    own.insert(own.begin(), base.begin(), base.end());
    return own;
}

// The field counts are checked too, so a new parameter on one of these packages fails the test
// until it gets a row here. That forces a decision on whether cloneFrom should pass it on.
const std::vector<PackageCase> kPackageCases = {
    {"MovementCommandPackage", make<MovementCommandPackage>, kMovementValues, {}},
    {"LiftingCollumnCommandMovementPackage", make<LiftingCollumnCommandMovementPackage>,
     with(kMovementValues, {{"expectStall", "1"}}), {}},
    {"LiftingCollumnCommandSetEncoderPos", make<LiftingCollumnCommandSetEncoderPos>,
     {{"continuous", "1"}, {"counts", "-42"}}, {}},
    {"LiftingCollumnCommandGetEncoderPos", make<LiftingCollumnCommandGetEncoderPos>, {{"continuous", "1"}}, {}},
    {"TimeDelayDeviceCommand", make<TimeDelayDeviceCommand>, {{"continuous", "1"}, {"time_s", "0.25"}}, {"time_s"}},
    {"SynchronizeDeviceCommand", make<SynchronizeDeviceCommand>, {{"continuous", "1"}, {"numDevices", "3"}},
     {"numDevices"}},
    {"CommunicationCommandPackage", make<CommunicationCommandPackage>,
     {{"continuous", "1"}, {"outgoingBuffer", "1 2 255"}}, {"outgoingBuffer"}},
};

// A misspelt or removed field yields a text that names it, so the comparison fails with a readable
// message instead of reading an empty optional.
template <typename Described> std::string text(Described& object, const std::string& field)
{
    return fieldText(object, field).value_or("<no field " + field + ">");
}

TEST(FieldDescriptions, CloneCarriesEachParameterUnlessItStaysWithItsPackage)
{
    for (const PackageCase& row : kPackageCases) {
        SCOPED_TRACE(row.name);
        auto source = row.make();
        auto fresh = row.make();
        for (const auto& [field, value] : row.values) {
            // With a default value in the table, the check after cloning would pass even if
            // nothing had been copied.
            ASSERT_NE(text(*source, field), value) << field << ": pick a value other than the default";
            ASSERT_TRUE(setFieldText(*source, field, value)) << field;
        }
        auto target = row.make();
        target->cloneFrom(source.get());
        for (const auto& [field, value] : row.values)
            EXPECT_EQ(text(*target, field), row.notCloned.count(field) ? text(*fresh, field) : value) << field;
        // Catches a described parameter the table does not know, which the loop above would never
        // look at.
        EXPECT_EQ(describeFields(*target).size(), row.values.size()) << "a parameter without a row";
    }
}

TEST(FieldDescriptions, DescriptionsPointAtTheirMembers)
{
    LiftingCollumnCommandMovementPackage lifting;
    // Set by name as text and read through the member below, which shows that the description
    // refers to this object's own storage.
    ASSERT_TRUE(setFieldText(lifting, "disp_target", "-1000"));
    ASSERT_TRUE(setFieldText(lifting, "units", "1"));
    ASSERT_TRUE(setFieldText(lifting, "expectStall", "1"));
    EXPECT_FLOAT_EQ(lifting.disp_target, -1000);
    EXPECT_EQ(lifting.units, MovementCommandPackage::Units_Degrees);
    EXPECT_TRUE(lifting.expectStall);
    ASSERT_NE(findField(lifting, "vel_target"), std::nullopt);
    *findField(lifting, "vel_target")->as<float>() = 0.5f;
    EXPECT_FLOAT_EQ(lifting.vel_target, 0.5f);
    // Asking for the wrong type gives null rather than a reinterpreted pointer, so the type must
    // match the member exactly. An unknown name gives an empty optional.
    EXPECT_EQ(findField(lifting, "vel_target")->as<int>(), nullptr);
    EXPECT_EQ(findField(lifting, "alias"), std::nullopt);

    // Text that is not a value of the field leaves it alone.
    EXPECT_FALSE(setFieldText(lifting, "disp_target", "inf"));
    // The whole text has to be a number: a leading "12" is not taken with the rest dropped.
    // Likewise "inf" is refused although it names a float value, and an unknown field name returns
    // false.
    EXPECT_FALSE(setFieldText(lifting, "disp_target", "12abc"));
    EXPECT_FALSE(setFieldText(lifting, "expectStall", "yes"));
    EXPECT_FALSE(setFieldText(lifting, "nope", "1"));
    EXPECT_FLOAT_EQ(lifting.disp_target, -1000);
    CommunicationCommandPackage communication;
    // List elements are bytes, so 256 is out of range. The list is refused as a whole: the valid 1
    // before it is not stored either.
    EXPECT_FALSE(setFieldText(communication, "outgoingBuffer", "1 256"));
    EXPECT_TRUE(communication.outgoingBuffer.empty());
}

TEST(FieldDescriptions, CloneAcrossClassesCopiesTheFieldsBothHave)
{
    LiftingCollumnCommandMovementPackage lifting;
    for (const auto& [field, value] : with(kMovementValues, {{"expectStall", "1"}}))
        ASSERT_TRUE(setFieldText(lifting, field, value));

    MovementCommandPackage movement;
    // The source is the derived class; its expectStall has no counterpart here and is passed over.
    movement.cloneFrom(&lifting);
    for (const auto& [field, value] : kMovementValues)
        EXPECT_EQ(text(movement, field), value) << field;

    LiftingCollumnCommandMovementPackage back;
    movement.disp_target = 7;
    back.cloneFrom(&movement);
    EXPECT_FLOAT_EQ(back.disp_target, 7);
    EXPECT_FALSE(back.expectStall) << "the movement package has no expectStall to give";

    LiftingCollumnCommandSetEncoderPos encoder;
    encoder.counts = 5;
    // The two classes share just the continuous field. It is taken over, while counts, which the
    // source does not have, keeps its 5.
    encoder.cloneFrom(&lifting);
    EXPECT_TRUE(encoder.continuous);
    EXPECT_EQ(encoder.counts, 5);

}

// Each state record type with a value other than the default for every field.
struct RecordCase {
    const char* name;
    std::function<std::shared_ptr<CommandStateInfo>()> make;
    Values values;
};

// Fractions in halves are exact in binary, so each text comes back unchanged after being stored as
// a float. As with the movement values, the table has to stand above the one that uses it.
const Values kMovementStateValues = {
    {"percentFinished", "0.5"},  {"referencePos", "1.5"},      {"currentTargetPos", "2.5"}, {"currentPos", "-3.5"},
    {"currentTargetVel", "4.5"}, {"currentVel", "5.5"},        {"currentTargetAcc", "6.5"}, {"currentAcc", "7.5"},
    {"signedDir", "-1"},         {"homing", "1"},              {"isHomed", "1"}};

const std::vector<RecordCase> kRecordCases = {
    {"CommandStateInfo", [] { return std::make_shared<CommandStateInfo>(); }, {{"percentFinished", "0.25"}}},
    {"MovementStateInfo", [] { return std::make_shared<MovementStateInfo>(); }, kMovementStateValues},
    {"LiftingCollumnMovementStateInfo", [] { return std::make_shared<LiftingCollumnMovementStateInfo>(); },
     with(kMovementStateValues, {{"isStalled", "1"}})},
};

// Besides a plain copy, this repeats the call on one target with changed and different sources,
// and after the target itself was assigned. A record that held on to addresses from an earlier
// copy would fail in the later parts.
TEST(FieldDescriptions, CopyFieldsFromCopiesEveryFieldAndFollowsItsSource)
{
    for (const RecordCase& row : kRecordCases) {
        SCOPED_TRACE(row.name);
        auto source = row.make();
        auto fresh = row.make();
        for (const auto& [field, value] : row.values)
            ASSERT_TRUE(setFieldText(*source, field, value)) << field;
        // A field added to a record fails here until the table has a value for it.
        EXPECT_EQ(describeFields(*source).size(), row.values.size()) << "a field without a row";

        auto published = row.make();
        published->copyFieldsFrom(*source);
        for (const auto& [field, value] : row.values)
            EXPECT_EQ(text(*published, field), value) << field;

        // Again after the source changed, and from another source of the class.
        source->percentFinished = 0.75f;
        published->copyFieldsFrom(*source);
        EXPECT_FLOAT_EQ(published->percentFinished, 0.75f);
        // fresh holds the defaults, so each field must fall back to them; a value left from the
        // earlier source would show.
        published->copyFieldsFrom(*fresh);
        for (const auto& [field, value] : row.values)
            EXPECT_EQ(text(*published, field), text(*fresh, field)) << field;

        // A copy of a record that has copied before copies into itself, not into the original.
        published->copyFieldsFrom(*source);
        // published holds 0.75 when it is assigned to copy. The 0.875 taken next must land in copy
        // and leave published at 0.75; addresses carried over by the assignment would send it to
        // published instead.
        auto copy = row.make();
        *copy = *published;
        source->percentFinished = 0.875f;
        copy->copyFieldsFrom(*source);
        EXPECT_FLOAT_EQ(copy->percentFinished, 0.875f);
        EXPECT_FLOAT_EQ(published->percentFinished, 0.75f);
    }
}

TEST(FieldDescriptions, CopyFieldsFromAnotherClassCopiesTheFieldsBothHave)
{
    LiftingCollumnMovementStateInfo lifting;
    lifting.currentPos = 3;
    lifting.isStalled = true;
    MovementStateInfo movement;
    movement.copyFieldsFrom(lifting);
    EXPECT_FLOAT_EQ(movement.currentPos, 3);

    LiftingCollumnMovementStateInfo back;
    // Set beforehand to a value other than the default, so the check below can tell a field left
    // alone from one that was reset.
    back.isStalled = true;
    movement.currentPos = 4;
    back.copyFieldsFrom(movement);
    EXPECT_FLOAT_EQ(back.currentPos, 4);
    EXPECT_TRUE(back.isStalled) << "not the movement record's to overwrite";
}

// A record with texts and lists, as the sensor families have: each list element is its own topic.
class ListRecord : public CommandStateInfo {
public:
    std::string Mark;
    std::vector<float> Ri;
    std::vector<float> Spect;
    // Becomes the class part of the topic path, so the expected topics below depend on this text.
    std::string className() override { return "ListRecord"; }
    // The base call keeps percentFinished among the fields; without it the inherited field would
    // be neither served nor copied.
    void visitFields(FieldVisitor& v) override
    {
        CommandStateInfo::visitFields(v);
        v.field("Mark", Mark);
        // The pattern names the topic of each element and the last argument is the number of the
        // first one: two elements give Ri_1 and Ri_2. Spect has no pattern and gets its name with
        // a zero-based index, Spect[0].
        v.field("Ri", Ri, Field_Default, "Ri_{}", 1);
        v.field("Spect", Spect);
    }
};

TEST(StateRecords, TextsAndListElementsAreServedEachOnTheirOwnTopic)
{
    ControlSystem system; // starts the runtime
    CommandStatus status;
    status.alias = "sensor_commandId_1";
    ListRecord record;
    record.Mark = "AB 12";
    record.Ri = {0.5f, 2};
    record.Spect = {1.25f};
    record.cacheOnNetwork(&status);

    // Ri holds two elements, so Ri_3 marks the end of the list: no topic is made beyond its size.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Mark", "AB 12"}, {"Ri_1", "0.500000"}, {"Ri_2", "2.000000"}, {"Ri_3", "<not served>"}, {"Spect[0]", "1.250000"}};
    for (const auto& [topic, value] : expected)
        EXPECT_EQ(served("Kelvara/sensor_commandId_1/ListRecord/" + topic + "/get"), value) << topic;

    ListRecord published;
    // The target's lists start empty, so the copy must also bring the length. As one field text
    // the list is joined with spaces in short form, "0.5 2", whereas its topics have six decimals.
    published.copyFieldsFrom(record);
    EXPECT_EQ(published.Mark, "AB 12");
    EXPECT_EQ(published.Ri, record.Ri);
    EXPECT_EQ(fieldText(published, "Ri"), "0.5 2");
}

TEST(InvalidParameters, NonFiniteFloatsAreNamed)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // spoil alters a fresh default package, and named lists the fields the reason has to mention.
    // An empty list means the package can be run.
    struct Case {
        const char* what;
        std::function<void(LiftingCollumnCommandMovementPackage&)> spoil;
        std::vector<std::string> named;
    };
    const std::vector<Case> cases = {
        {"finite", [](auto&) {}, {}},
        {"disp_target", [&](auto& p) { p.disp_target = inf; }, {"disp_target"}},
        {"vel_target", [&](auto& p) { p.vel_target = nan; }, {"vel_target"}},
        {"acc_target", [&](auto& p) { p.acc_target = -inf; }, {"acc_target"}},
        {"all three", [&](auto& p) { p.disp_target = p.vel_target = p.acc_target = nan; },
         {"disp_target", "vel_target", "acc_target"}},
        {"huge but finite", [](auto& p) { p.disp_target = std::numeric_limits<float>::max(); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LiftingCollumnCommandMovementPackage package;
        c.spoil(package);
        // The reason is empty when nothing is wrong. With three bad fields it must name all three
        // instead of stopping at the first. The check is about being finite, not about size, so
        // the largest float passes.
        const std::string reason = package.invalidParameters();
        EXPECT_EQ(reason.empty(), c.named.empty()) << reason;
        for (const std::string& field : c.named)
            EXPECT_NE(reason.find(field), std::string::npos) << reason;
    }

    TimeDelayDeviceCommand delay;
    delay.time_s = nan;
    EXPECT_NE(delay.invalidParameters().find("time_s"), std::string::npos);
    // A package without a float parameter of its own has nothing to reject.
    EXPECT_EQ(LiftingCollumnCommandSetEncoderPos().invalidParameters(), "");
}

TEST_F(RunningMovementTest, UpdateWithANonFiniteTargetIsNotApplied)
{
    auto* update = As_MovementCommandPackage(package.prepareUpdatePackage());
    // A valid value next to a bad one: if fields were copied before the check, 20 would reach the
    // running package.
    update->disp_target = 20;
    update->vel_target = std::numeric_limits<float>::infinity();
    package.markUpdatePackageReady();
    step();
    // The flag is cleared for a refused update too, so the same bad values are not tried again at
    // each pass start.
    EXPECT_FALSE(package.isUpdatePackageReady());
    EXPECT_FLOAT_EQ(package.disp_target, 10) << "no part of a refused update is applied";
    EXPECT_FLOAT_EQ(package.vel_target, 0);
    EXPECT_TRUE(qvtest::logged("Update of FakeMovementPackage not applied: vel_target is not finite (inf)", "General",
                               spdlog::level::warn));

    // The next update, now finite, goes through.
    update = As_MovementCommandPackage(package.prepareUpdatePackage());
    // With nothing pending, preparing copies the running values back, so the infinity is gone and
    // disp_target has to be set to 20 again.
    EXPECT_FLOAT_EQ(update->vel_target, 0) << "prepared afresh from the running values";
    update->disp_target = 20;
    package.markUpdatePackageReady();
    step();
    EXPECT_FLOAT_EQ(package.disp_target, 20);
    status->stop();
    QV_BOUNDED(status->waitFinished());
}

} // namespace
