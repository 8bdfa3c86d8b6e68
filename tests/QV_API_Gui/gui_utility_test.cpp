// The Console and Connections windows on frames without GL: the console against the in-memory log
// buffer, the topic tree against a real mosquitto broker.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "QV_API/NetworkTopicManager.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/UtilityWindows.h"
#include "support/BoundedWait.h"
#include "support/MosquittoBroker.h"
#include "support/MqttPeer.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"

using namespace Kelvara;

namespace {

// GoogleTest builds a new fixture for each test, so each starts with its own harness. The log
// buffer and the control singleton are shared by the whole process, which is why the tests use
// logger names of their own.
class Utility : public ::testing::Test {
protected:
    void SetUp() override { gui.frame(); }
    // The frames after creation give the window time to draw its items, which the tests then look
    // up and click by label.
    template <typename Window> std::shared_ptr<Window> open()
    {
        auto window = gui.objects().createNewGui<Window>();
        gui.frame();
        gui.frame();
        return window;
    }
    // Numbering starts at 0, so the last line of a run of 500 ends in 499.
    static void logMany(const std::string& logger, int count, const std::string& prefix)
    {
        auto log = createGetLogger(logger);
        for (int i = 0; i < count; ++i)
            log->info("{} {}", prefix, i);
    }
    GuiFrameHarness gui;
};

TEST_F(Utility, ConsoleShowsTheLast500AndKnowsEveryLogger)
{
    // 700 records are written before the console opens. The last 500 are exactly the "late" ones,
    // so no "early" line is shown, yet its logger must still be listed.
    logMany("ConsoleEarly", 200, "early");
    logMany("ConsoleLate", 500, "late");
    auto console = open<ConsoleWindow>();
    std::vector<std::string> lines = console->shownLines();
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_NE(lines.front().find("[ConsoleLate]late 0"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("[ConsoleLate]late 499"), std::string::npos) << lines.back();
    EXPECT_TRUE(console->knownLoggers.count("ConsoleEarly"));
    EXPECT_TRUE(gui.item("ConsoleEarly"));

    // Later frames take only what is new.
    logMany("ConsoleEarly", 3, "again");
    // Three new lines push out the three oldest, late 0 to late 2, so the list now begins with
    // late 3 and its length stays at 500.
    gui.frame();
    lines = console->shownLines();
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_NE(lines.back().find("[ConsoleEarly]again 2"), std::string::npos) << lines.back();
    EXPECT_NE(lines.front().find("[ConsoleLate]late 3"), std::string::npos) << lines.front();
}

TEST_F(Utility, ConsoleLevelFiltersAndDebugNeverShown)
{
    auto log = createGetLogger("ConsoleLevels");
    // At a higher level the logger itself would discard debug and trace records, and their absence
    // would say nothing about the console.
    log->set_level(spdlog::level::trace);
    struct Case {
        spdlog::level::level_enum level;
        // Points to the console's switch for this level. Null marks a level that has none and must
        // not be shown: debug, trace and also critical.
        bool ConsoleWindow::*flag;
    };
    const std::vector<Case> cases = {{spdlog::level::info, &ConsoleWindow::showInfo},
                                     {spdlog::level::warn, &ConsoleWindow::showWarnings},
                                     {spdlog::level::err, &ConsoleWindow::showErrors},
                                     {spdlog::level::debug, nullptr},
                                     {spdlog::level::trace, nullptr},
                                     {spdlog::level::critical, nullptr}};
    for (const Case& c : cases)
        log->log(c.level, "level {}", static_cast<int>(c.level));
    auto console = open<ConsoleWindow>();
    // Asks for the lines anew on each call, so a switched flag shows its effect without another
    // frame.
    auto shown = [&](const Case& c) {
        const std::string text = fmt::format("[ConsoleLevels]level {}", static_cast<int>(c.level));
        for (const auto& line : console->shownLines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    };
    // Each flag is set back to true after its check, so the next level is tested with all three
    // on.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        EXPECT_EQ(shown(c), c.flag != nullptr);
        if (!c.flag)
            continue;
        (*console).*c.flag = false;
        EXPECT_FALSE(shown(c));
        (*console).*c.flag = true;
    }
}

TEST_F(Utility, ClearAllHidesEveryRecordAndANewLoggerIsShown)
{
    logMany("ConsoleFirst", 5, "first");
    auto console = open<ConsoleWindow>();
    ASSERT_TRUE(gui.click("Clear All"));
    EXPECT_TRUE(console->shownLines().empty());
    // Clear All unticks the known loggers and does not just empty the list. A logger first seen
    // later starts ticked, which is why exactly the two newcomer lines appear below.
    EXPECT_FALSE(gui.item("ConsoleFirst")->checked);

    logMany("ConsoleNewcomer", 2, "new");
    gui.frame();
    const auto lines = console->shownLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[ConsoleNewcomer]new 0"), std::string::npos);

    ASSERT_TRUE(gui.click("Enable All"));
    EXPECT_TRUE(gui.item("ConsoleFirst")->checked);
    // Five lines from the first logger and two from the newcomer. It is a lower bound because
    // Enable All also brings back the lines of other loggers in the shared buffer.
    EXPECT_GE(console->shownLines().size(), 7u);
}

TEST(TopicTree, TopicsAreGroupedByRootAliasClassAndName)
{
    // The first topic is too short to name an alias and a class, so it gives no group and two
    // roots remain. Extra slashes do not split a group: "//Kelvara//move%d" lands under
    // "Kelvara/move%d", but the full topic is kept as it was received.
    const auto tree = ConnectionWindow::buildTopicTree({
        "Kelvara/TopicList/get",
        "Kelvara/move%d/MovePackage/speed%s/get",
        "Kelvara/move%d/MovePackage/speed%s/set",
        "//Kelvara//move%d/MovePackage/accel/get",
        "Kelvara/move%d/MovePackage/gains[0]/get",
        "Kelvara/move%d/MovePackage/gains[1]/get",
        "Kelvara/other/OnlyArrays/values[0]/get",
    });
    ASSERT_EQ(tree.size(), 2u);
    const auto& move = tree.at("Kelvara/move%d").at("MovePackage");
    using Names = std::set<std::pair<std::string, std::string>>;
    // The set holds pairs of name and full topic, so the get and set topics of "speed%s" both stay
    // although their short names are equal.
    EXPECT_EQ(move.names, (Names{{"accel", "//Kelvara//move%d/MovePackage/accel/get"},
                                 {"speed%s", "Kelvara/move%d/MovePackage/speed%s/get"},
                                 {"speed%s", "Kelvara/move%d/MovePackage/speed%s/set"}}));
    ASSERT_EQ(move.arrays.size(), 1u);
    // Elements such as gains[0] and gains[1] are gathered under the name before the bracket and
    // are left out of names.
    EXPECT_EQ(move.arrays.at("gains").size(), 2u);
    EXPECT_TRUE(tree.at("Kelvara/other").at("OnlyArrays").names.empty());
}

TEST_F(Utility, ConnectionsWindowConnectsAndShowsTheTopicTree)
{
    qvtest::MosquittoBroker broker;
    auto topics = ControlSingleton::GetInstance()->topicManager;
    auto window = open<ConnectionWindow>();
    std::snprintf(window->brokerAddress, sizeof(window->brokerAddress), "127.0.0.1");
    window->brokerPort = broker.port();
    ASSERT_TRUE(gui.click("Connect"));
    // The connection may be completed after the frame that handled the click, so the test waits
    // for it.
    ASSERT_TRUE(qvtest::waitUntil([&] { return topics->isConnected(); }));

    const std::string topic = "Kelvara/ramp%d/RampPackage/rate%s/get";
    topics->getLatestTopicMessage(topic, "");
    qvtest::MqttPeer peer(broker.port());
    // The message is published again on each try, so one sent before the subscription is in place
    // does not matter.
    ASSERT_TRUE(qvtest::waitUntil([&] {
        peer.publish(topic, "50%s%n");
        return topics->getLatestTopicMessage(topic, "") == "50%s%n";
    }));
    gui.frame();
    // The levels are opened from the outside in, because the items of a branch are not drawn until
    // it is open.
    ASSERT_TRUE(gui.click("Kelvara/ramp%d"));
    ASSERT_TRUE(gui.click("Kelvara/ramp%d/RampPackage"));
    ASSERT_TRUE(gui.click(topic));
    gui.frame();
    // Topic and message must appear as plain text. Used as a printf format, "%s" and "%n" would be
    // taken as directives for arguments that are not there.
    EXPECT_TRUE(gui.item("50%s%n"));
    EXPECT_FALSE(gui.item("Kelvara/TopicList"));

    ASSERT_TRUE(gui.click("Disconnect"));
    EXPECT_FALSE(topics->isConnected());
    // The button's label changes when the window is next drawn, so a frame is needed after the
    // click.
    gui.frame();
    EXPECT_TRUE(gui.item("Connect"));
}

} // namespace
