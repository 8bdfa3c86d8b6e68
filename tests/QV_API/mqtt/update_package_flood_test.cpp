// A peer floods a running command's "/set" topic while the caller edits the command's update package
// at every pass: the mirror's write into the running package and the caller's copy of it take
// turns (ThreadSanitizer finds any access that does not), every value the caller marks is applied,
// and the running package ends on values one of the two sides wrote.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "MqttTestUtil.h"
#include "QV_API/ControlSingleton.h"

using namespace Kelvara;

namespace {

class UpdatePackageFlood : public qvtest::MirroredControlFixture {
public:
    qvtest::FakeMovementPackage package;
};

TEST_F(UpdatePackageFlood, MirrorAndUpdatePackageTakeTurnsOnTheRunningPackage)
{
    package.continuous = true;
    package.step_mm = 0.0f;
    CommandStatus* status = add(package, deviceA);
    ASSERT_TRUE(QV_BOUNDED(status->initialize()));
    const std::string setTopic = "Kelvara/" + status->alias + "/FakeMovementPackage/disp_target/set";
    auto manager = ControlSingleton::GetInstance()->topicManager;
    // The first pass subscribes the command to its "/set" topics.
    status->update(true);
    ASSERT_TRUE(QV_BOUNDED(status->waitUpdateReady()));
    qvtest::MqttPeer peer(broker.port());
    peer.publish(setTopic, "-1");
    QV_WAIT_UNTIL(manager->getLatestTopicMessage(setTopic, "") == "-1");

    status->update(false);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        for (int i = 0; flooding; ++i) {
            peer.publish(setTopic, std::to_string(-(i % 100) - 1), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Each edit waits for a pass, so every pass may meet both a marked update and a "/set".
    for (int edit = 1; edit <= 300; ++edit) {
        const int passes = deviceA.passes;
        QV_WAIT_UNTIL(deviceA.passes > passes);
        auto* update = static_cast<qvtest::FakeMovementPackage*>(package.prepareUpdatePackage());
        update->vel_target = float(edit);
        update->disp_target = float(edit);
        package.markUpdatePackageReady();
    }
    QV_WAIT_UNTIL(!package.isUpdatePackageReady());
    // The flood reaches the running package again once the edits stop (served on "/get").
    const std::string getTopic = "Kelvara/" + status->alias + "/FakeMovementPackage/disp_target/get";
    QV_WAIT_UNTIL(manager->getLatestTopicMessage(getTopic, "0").front() == '-');
    flooding = false;
    flood.join();
    status->stop();
    QV_BOUNDED(status->waitFinished());

    // Only the caller wrote the speed; the target is the last a peer sent.
    EXPECT_EQ(package.vel_target, 300.0f);
    const float target = package.disp_target;
    EXPECT_TRUE(target <= -1.0f && target >= -100.0f && target == float(int(target))) << target;
}

} // namespace
