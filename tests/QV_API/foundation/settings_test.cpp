// The settings store on "settings.json": defaults, types, comments, and a user's file that does
// not parse, which is kept under another name while a fresh one takes its place.
#include "FoundationTestUtil.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <spdlog/spdlog.h>

#include <set>

using namespace Kelvara;
using namespace foundation_test;
namespace fs = std::filesystem;

namespace {

// Each lookup passes a default beside this name, and the default's type decides which stored type
// counts as a match.
const char* const key = "GRAPHICS_DEBUGGING_ENABLED";

// Every test needs to begin without a settings.json: the first read asserts that it is absent, and
// the counts of four and eight members hold only for a store that starts empty.
class Settings : public testing::Test {
protected:
    std::shared_ptr<ControlSingleton> runtime = ControlSingleton::GetInstance();
    fs::path file = runtime->getSettingsFilePath();

    // Parses the file on disk with a separate reader instead of asking the runtime, so the checks
    // see what was really written. A parse error fails the test but does not stop it, and whatever
    // was read is still returned.
    Json::Value stored()
    {
        Json::Value root;
        std::ifstream in(file);
        Json::CharReaderBuilder builder;
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
        return root;
    }

    // The total covers the records kept so far, so a test takes it before and after a step and
    // compares the two.
    size_t countWarnings()
    {
        size_t n = 0;
        for (const auto& r : records("Settings"))
            n += r.level == spdlog::level::warn;
        return n;
    }

    // Later matches overwrite earlier ones. Without a warning the result is a default record, so
    // the count is asserted first.
    LogRecord lastWarning()
    {
        LogRecord last;
        for (const auto& r : records("Settings"))
            if (r.level == spdlog::level::warn)
                last = r;
        return last;
    }

    // Only settings.json itself: temporary files never stay behind.
    std::vector<std::string> folderEntries()
    {
        // Subfolders are skipped. The iterator promises no order, so whole lists are compared only
        // where a single name is expected.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
            if (entry.is_regular_file())
                names.push_back(entry.path().filename().string());
        return names;
    }
};

} // namespace

TEST_F(Settings, PathIsInTheApplicationDataFolder)
{
    EXPECT_EQ(file, ControlSingleton::appDataDir() / "settings.json");
}

TEST_F(Settings, MissingFileStoresTheDefault)
{
    ASSERT_FALSE(fs::exists(file));
    // A read alone creates the file: the default is returned and also written.
    EXPECT_FALSE(runtime->GetAppSetting(key, false));
    const Json::Value root = stored();
    EXPECT_EQ(root.getMemberNames(), std::vector<std::string>{key});
    EXPECT_TRUE(root[key].isBool());
    EXPECT_FALSE(root[key].asBool());
    // Searching from the line break makes the match exact: two spaces and then the name, neither
    // more nor fewer.
    EXPECT_NE(readFile(file).find("\n  \"GRAPHICS_DEBUGGING_ENABLED\""), std::string::npos); // two-space indent
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"settings.json"});
}

TEST_F(Settings, ValueOfAnotherTypeIsReplacedByTheDefault)
{
    struct Case {
        const char* content;
    };
    // Converting 1 or "true" to a bool would give true, so the false result shows that types are
    // matched strictly. For null, only the rewritten bool in the file shows the replacement.
    for (const Case c : {Case{R"({"GRAPHICS_DEBUGGING_ENABLED": 1})"}, Case{R"({"GRAPHICS_DEBUGGING_ENABLED": "true"})"},
                         Case{R"({"GRAPHICS_DEBUGGING_ENABLED": null})"}}) {
        writeFile(file, c.content);
        EXPECT_FALSE(runtime->GetAppSetting(key, false)) << c.content;
        EXPECT_TRUE(stored()[key].isBool()) << c.content;
    }
}

TEST_F(Settings, StoredValuesOfEachTypeRoundTrip)
{
    runtime->SetAppSetting(key, true);
    runtime->SetAppSetting("count", 7);
    runtime->SetAppSetting("ratio", 0.5);
    runtime->SetAppSetting<std::string>("name", "panel");
    EXPECT_TRUE(runtime->GetAppSetting(key, false));
    // The defaults passed here differ from the stored values, so falling back to one would fail
    // the check.
    EXPECT_EQ(runtime->GetAppSetting("count", 0), 7);
    EXPECT_EQ(runtime->GetAppSetting("ratio", 0.0), 0.5);
    // 0.5 is exact in both float and double, so plain equality is enough.
    EXPECT_EQ(runtime->GetAppSetting("ratio", 0.0f), 0.5f);
    EXPECT_EQ(runtime->GetAppSetting<std::string>("name", ""), "panel");
    // A number that is not an int is not an int setting.
    EXPECT_EQ(runtime->GetAppSetting("ratio", 3), 3);
    // The lookup of "ratio" as an int names a member that already exists, so the count stays at
    // four: the key, count, ratio and name.
    EXPECT_EQ(stored().getMemberNames().size(), 4u);
}

TEST_F(Settings, CommentsAndOtherMembersAreKept)
{
    writeFile(file, "{\n  // written by hand\n  \"other\" : 3,\n  \"GRAPHICS_DEBUGGING_ENABLED\" : false\n}\n");
    runtime->SetAppSetting(key, true);
    EXPECT_TRUE(runtime->GetAppSetting(key, false));
    // The comment is searched for in the raw text, since the members of a parsed value would not
    // show it.
    const std::string text = readFile(file);
    EXPECT_NE(text.find("// written by hand"), std::string::npos) << text;
    EXPECT_EQ(stored()["other"].asInt(), 3);
}

TEST_F(Settings, UnparsableFileIsKeptAsideAndAFreshOneStarted)
{
    struct Case {
        const char* content;
    };
    // The three contents are a literal cut short, valid JSON whose root is an array and not an
    // object, and an empty file.
    for (const Case c : {Case{"{ \"GRAPHICS_DEBUGGING_ENABLED\": tru"}, Case{"[true, false]"}, Case{""}}) {
        writeFile(file, c.content);
        const size_t warningsBefore = countWarnings();

        EXPECT_TRUE(runtime->GetAppSetting(key, true)) << c.content;
        // Later writes land, and the bad file is met (and warned about) only once.
        runtime->SetAppSetting(key, false);
        // The default is true here, so false can only come from the value just stored.
        EXPECT_FALSE(runtime->GetAppSetting(key, true)) << c.content;
        EXPECT_FALSE(stored()[key].asBool());

        std::vector<std::string> kept;
        for (const auto& name : folderEntries())
            if (name.rfind("settings.json.unreadable-", 0) == 0)
                kept.push_back(name);
        ASSERT_EQ(kept.size(), 1u) << c.content;
        EXPECT_EQ(readFile(file.parent_path() / kept[0]), c.content);
        // The two entries are the fresh settings.json and the one file set aside.
        EXPECT_EQ(folderEntries().size(), 2u);

        ASSERT_EQ(countWarnings(), warningsBefore + 1) << c.content;
        const auto warning = lastWarning();
        EXPECT_EQ(warning.message.rfind("Failed to parse settings.json: ", 0), 0u) << warning.message;
        // Without this the next round would find two kept files where it asserts one.
        fs::remove(file.parent_path() / kept[0]);
    }
}

TEST_F(Settings, UnparsableFilesMetInTheSameSecondAreAllKept)
{
    // The rounds run back to back, so a name built from the time alone could repeat. Each round
    // writes different text, and a kept file overwritten by a later one would leave fewer than
    // three contents in the set.
    for (int i = 0; i < 3; ++i) {
        writeFile(file, "not json " + std::to_string(i));
        runtime->SetAppSetting(key, true);
    }
    std::set<std::string> contents;
    for (const auto& name : folderEntries())
        if (name != "settings.json")
            contents.insert(readFile(file.parent_path() / name));
    EXPECT_EQ(contents, (std::set<std::string>{"not json 0", "not json 1", "not json 2"}));
    EXPECT_TRUE(stored()[key].asBool());
}

TEST_F(Settings, ConcurrentWritersKeepEveryMember)
{
    std::vector<std::thread> writers;
    // Each thread gets its own copy of i and so its own member name. If two writers both read the
    // file before either wrote it, one member would be lost and the count would fall below eight.
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([this, i] { runtime->SetAppSetting("writer" + std::to_string(i), i); });
    // All writers must have finished before the file is parsed.
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(stored().getMemberNames().size(), 8u);
}
