// The runtime singleton: folders, start-up (once, from any thread), clean-up and release.
#include "FoundationTestUtil.h"

#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API/GenericUtilities/InternationalTranslator.h"
#include "QV_API/Logging.h"
#include "QV_API/Runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <regex>

using namespace Kelvara;
using namespace foundation_test;
namespace fs = std::filesystem;

namespace {

// Sets or unsets HOME for one test and puts it back afterwards.
class HomeOverride {
public:
    // A null value unsets HOME, which is not the same as setting it to an empty string.
    explicit HomeOverride(const char* value)
    {
        // Copied into a string before HOME changes, because the pointer from getenv may no longer
        // be valid after setenv or unsetenv.
        if (const char* old = std::getenv("HOME"))
            saved_ = old;
        value ? ::setenv("HOME", value, 1) : ::unsetenv("HOME");
    }
    ~HomeOverride() { ::setenv("HOME", saved_.c_str(), 1); }

private:
    std::string saved_;
};

size_t startUpLines()
{
    size_t n = 0;
    // rfind with position 0 can match only at the very start, so this counts messages that begin
    // with the text; each comparison adds 0 or 1.
    for (const auto& r : records("General"))
        n += r.message.rfind("Initializing API (", 0) == 0;
    return n;
}

} // namespace

TEST(AppDataDir, FromHomeOrTheUserDatabase)
{
    {
        HomeOverride home("/some/home");
        EXPECT_EQ(ControlSingleton::appDataDir(), fs::path("/some/home/Library/Application Support/Brantel-Tolvane"));
    }
    {
        // Without HOME the folder has to come from the home directory in the user database entry
        // of the real user id.
        HomeOverride home(nullptr);
        const passwd* entry = ::getpwuid(::getuid());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(ControlSingleton::appDataDir(),
                  fs::path(entry->pw_dir) / "Library/Application Support" / "Brantel-Tolvane");
    }
}

TEST(AppDataDir, NoHomeAnywhereIsAClearError)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become a user without an entry in the user database";
    // In this style the child runs the test binary anew instead of going on from a bare fork, so
    // it does not inherit the state of threads running here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A child process takes on a user id that has no entry, so this process keeps its own.
    EXPECT_EXIT(
        {
            ::unsetenv("HOME");
            if (::getpwuid(54321) != nullptr || ::setuid(54321) != 0)
                _exit(3);
            try {
                ControlSingleton::GetInstance();
            } catch (const std::runtime_error& e) {
                // The exit code tells the outcomes apart: 0 is the expected error, 3 means the
                // user could not be changed, 4 a different message and 5 no exception at all.
                _exit(std::string(e.what()).find("HOME is not set") != std::string::npos ? 0 : 4);
            }
            _exit(5);
        },
        testing::ExitedWithCode(0), "");
}

TEST(StartUp, OnceWithTheStartUpLine)
{
    auto first = ControlSingleton::GetInstance();
    EXPECT_EQ(first, ControlSingleton::GetInstance());
    // Fatal on purpose: front() below needs at least one record. That line must also be the first
    // one "General" logs.
    ASSERT_EQ(startUpLines(), 1u);
    const std::regex line(R"(Initializing API \(VERSION 1\.27\.3691261\)\(COMMIT_HASH [0-9a-f]{40}\))"
                          R"(\(BUILD__NATIVE\)\(BUILD_TYPE (Debug|Release|RelWithDebInfo|MinSizeRel)\)\(DEVELOPMENT_TYPE Release\))");
    EXPECT_TRUE(std::regex_match(records("General").front().message, line)) << records("General").front().message;

    EXPECT_NE(first->resourceManager, nullptr);
    EXPECT_NE(first->topicManager, nullptr);
    // The global translator pointer has to refer to the object this runtime owns, not to a
    // separate one.
    EXPECT_EQ(GenericUtilities::g_translator, first->translator.get());
    EXPECT_TRUE(first->networkThread->joinable());
    EXPECT_TRUE(first->stackTraceThread->joinable());
}

TEST(StartUp, ConcurrentFirstCallsShareOneStart)
{
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own slot; no lock is needed.
    std::vector<std::shared_ptr<ControlSingleton>> seen(8);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop variable changes while the threads run.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = ControlSingleton::GetInstance(); });
    for (auto& t : threads)
        t.join();
    for (const auto& s : seen)
        EXPECT_EQ(s, seen[0]);
    // Equal pointers alone would not show that a second start was begun and thrown away; a single
    // start-up line does.
    EXPECT_EQ(startUpLines(), 1u);
}

TEST(LibraryPath, PointsAtTheLoadedLibrary)
{
    testing::internal::CaptureStdout();
    const std::string library = getRuntimeLibraryPath();
    const std::string folder = getRuntimeDependancyPath();
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_NE(library.find("libQV_API_Library_NATIVE.so"), std::string::npos);
    // The + 1 keeps the trailing slash, so /opt/lib/x.so gives /opt/lib/ and a file name can be
    // appended directly, as below.
    EXPECT_EQ(folder, library.substr(0, library.rfind('/') + 1));
    EXPECT_TRUE(fs::exists(folder + "resources.pak"));
    EXPECT_NE(console.find("QV_API_Library Loaded from path = " + library + "\n"), std::string::npos);
}

TEST(Cleanup, WritesCollectedTextsStopsThreadsAndStaysUsable)
{
    auto runtime = ControlSingleton::GetInstance();
    // With no translation the source text comes back unchanged. The call also records the text,
    // which is what clean-up has to write out.
    EXPECT_STREQ(GenericUtilities::translate_string_with_context("connections_menu", "Connect"), "Connect");
    runtime->Cleanup();

    EXPECT_FALSE(runtime->networkThread->joinable());
    EXPECT_FALSE(runtime->stackTraceThread->joinable());
    EXPECT_TRUE(runtime->loggers.empty());
    const fs::path written = ControlSingleton::appDataDir() / "translation_dev.json";
    const auto table = nlohmann::json::parse(readFile(written));
    bool found = false;
    // Searched by name, so the test does not depend on which other contexts were collected or in
    // what order.
    for (const auto& context : table["locales"][0]["contexts"])
        if (context["context_source_phrase"] == "connections_menu")
            found = context["mappings"][0]["sourceString"] == "Connect";
    EXPECT_TRUE(found) << table.dump();

    // Cleaned up, not restarted: the same instance keeps logging.
    EXPECT_EQ(ControlSingleton::GetInstance(), runtime);
    // Clean-up emptied the runtime's logger list, yet a new logger can still be made, and its
    // message still reaches the buffer.
    createGetLogger("AfterCleanup")->info("still logging");
    EXPECT_EQ(countRecords("AfterCleanup", "still logging"), 1u);
    // A second clean-up finds its threads already joined and has to cope with that.
    EXPECT_NO_THROW(runtime->Cleanup());
}

TEST(Cleanup, LibraryCleanupReleasesTheRuntimeForGood)
{
    // Only a weak pointer is kept, as a shared one would hold the runtime alive. That it expires
    // shows that library_cleanup released the last owner.
    std::weak_ptr<ControlSingleton> runtime = ControlSingleton::GetInstance();
    library_cleanup();
    EXPECT_EQ(ControlSingleton::instancePtr, nullptr);
    EXPECT_TRUE(runtime.expired());
    EXPECT_EQ(GenericUtilities::g_translator, nullptr);
    EXPECT_NO_THROW(library_cleanup());
    // Loggers stay registered and keep working without a runtime behind them.
    EXPECT_NO_THROW(spdlog::get("General")->info("after release"));

    // A late caller (a thread still running at exit) never starts a runtime again.
    auto late = ControlSingleton::GetInstance();
    ASSERT_NE(late, nullptr);
    // The late caller gets an object marked as retired instead of null, so code that uses the
    // result without checking keeps working, while instancePtr stays null.
    EXPECT_TRUE(late->retired);
    EXPECT_EQ(ControlSingleton::instancePtr, nullptr);
    // The retired object has no threads at all, so these are null pointers, unlike after Cleanup,
    // where the thread objects remain but are not joinable.
    EXPECT_EQ(late->networkThread, nullptr);
    EXPECT_EQ(late->stackTraceThread, nullptr);
    EXPECT_EQ(createGetLogger("General"), spdlog::get("General"));
    // A name not yet registered gets a logger without sinks: messages to it go nowhere, it is not
    // registered and no file is created. Known names still give the registered logger.
    auto unknown = createGetLogger("LateLogger");
    EXPECT_TRUE(unknown->sinks().empty());
    EXPECT_EQ(spdlog::get("LateLogger"), nullptr);
    EXPECT_FALSE(fs::exists(defaultLogFolder() / logFileName("LateLogger")));
    // The MQTT mirror is gone with it: a connect says so, a disconnect has nothing to do.
    EXPECT_THROW(networkMQTTConnect("127.0.0.1", 1), std::runtime_error);
    EXPECT_NO_THROW(networkMQTTDisconnect());
}
