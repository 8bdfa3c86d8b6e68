// A peer on a real broker reads the state of a command that has ended: it gets the record the command
// ended with, however it ended (by itself, stopped, failed, raised), and whichever loop ran it (the
// core's loop or a driver's own), not the record of the pass before the last.
#include <cmath>
#include <functional>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "MqttTestUtil.h"

using namespace Kelvara;

namespace {

enum class Run { ToItsEnd, StoppedAfterThreePasses };

struct Ending {
    const char* name;
    // Fills in the package of the command.
    std::function<void(qvtest::FakeMovementPackage&, qvtest::FakeCommandPackage&)> setUp;
    bool movement;
    Run run;
    bool successful;
    // The state field the peer reads, and the value the record ends with (NaN: whatever it is).
    const char* field;
    float finalValue;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

const Ending endings[] = {
    {"MovementReachesItsTarget", [](auto& m, auto&) { m.disp_target = 3.0f; }, true, Run::ToItsEnd, true,
     "currentPos", 3.0f},
    {"HandWrittenLoopEndsByItself",
     [](auto&, auto& p) {
         p.rawLoop = true;
         p.passes = 3;
     },
     false, Run::ToItsEnd, true, "percentFinished", 1.0f},
    // Stopped, the axis comes to rest half a step on: the record says so only after the last pass.
    {"MovementStopped",
     [](auto& m, auto&) {
         m.continuous = true;
         m.disp_target = 1e6f;
         m.coast_mm = 0.5f;
     },
     true, Run::StoppedAfterThreePasses, false, "currentPos", NAN},
    {"MovementFails",
     [](auto& m, auto&) {
         m.disp_target = 5.0f;
         m.failAt_mm = 2.0f;
     },
     true, Run::ToItsEnd, false, "currentPos", 2.0f},
    {"MovementRaises",
     [](auto& m, auto&) {
         m.disp_target = 5.0f;
         m.failAt_mm = 2.0f;
         m.raiseAtFailure = true;
     },
     true, Run::ToItsEnd, false, "currentPos", 2.0f},
};

class FinishedCommandMirrorTest : public qvtest::MirroredControlFixture,
                                  public ::testing::WithParamInterface<Ending> {};

TEST_P(FinishedCommandMirrorTest, PeerReadsTheRecordTheCommandEndedWith)
{
    const Ending& ending = GetParam();
    qvtest::FakeMovementPackage movement;
    qvtest::FakeCommandPackage loop;
    ending.setUp(movement, loop);
    CommandStatus* status = ending.movement ? add(movement, deviceA) : add(loop, deviceA);
    if (ending.run == Run::ToItsEnd) {
        EXPECT_EQ(QV_BOUNDED(status->runFull()), ending.successful);
    } else {
        ASSERT_TRUE(QV_BOUNDED(status->runASync()));
        ASSERT_TRUE(qvtest::waitUntil([&] { return deviceA.passes >= 3; }));
        status->stop();
        QV_BOUNDED(status->waitFinished());
        EXPECT_TRUE(status->isCancelled());
    }
    ASSERT_TRUE(status->isFinished());

    CommandStateInfo* state = status->stateInfo();
    const float recorded = ending.movement ? As_MovementStateInfo(state)->currentPos : state->percentFinished;
    if (!std::isnan(ending.finalValue)) {
        EXPECT_FLOAT_EQ(recorded, ending.finalValue);
    }
    qvtest::MqttPeer peer(broker.port());
    const std::string topic = "Kelvara/" + status->alias + "/" + state->className() + "/" + ending.field + "/get";
    EXPECT_EQ(qvtest::ask(peer, topic), fmt::format("{:.6f}", recorded));
}

INSTANTIATE_TEST_SUITE_P(Endings, FinishedCommandMirrorTest, ::testing::ValuesIn(endings),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
