// Log files of earlier runs: the start-up keeps the newest runs' files (LOG_RUNS_KEPT in
// "settings.json", 20 by default) and removes the rest, never this run's, a running process's
// or files that are not ours.
#include "FoundationTestUtil.h"

#include "QV_API/RuntimeInternal.h"

#include <gtest/gtest.h>

#include <set>

using namespace Kelvara;
using namespace foundation_test;
namespace fs = std::filesystem;

namespace {

// Pids no process has (above the kernel's pid limit), so these runs are over.
constexpr long firstOldPid = 900000000;
constexpr int oldRuns = 25;

const std::vector<std::string> foreignFiles = {
    "notes.txt", "QV_API_LOG_General.log", "QV_API_LOG_General.abc.log", "QV_API_LOG_.900000001.log",
    "other_QV_API_LOG_General.900000001.log",
};

std::string runFile(const std::string& name, long pid, int rotation = 0)
{
    return "QV_API_LOG_" + name + "." + std::to_string(pid) + (rotation ? "." + std::to_string(rotation) : "") + ".log";
}

// Runs firstOldPid + i, older as i grows: each with a combined file, a rotated file and one
// logger named like a controller.
void makeOldRuns(const fs::path& folder)
{
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < oldRuns; ++i) {
        const long pid = firstOldPid + i;
        for (const auto& name : {runFile("Combined", pid), runFile("General", pid, 1), runFile("DummyController_0", pid)}) {
            writeFile(folder / name, "old run");
            fs::last_write_time(folder / name, now - std::chrono::hours(1 + i));
        }
    }
    for (const auto& name : foreignFiles) {
        writeFile(folder / name, "not ours");
        fs::last_write_time(folder / name, now - std::chrono::hours(1000));
    }
}

std::set<long> oldRunsLeft(const fs::path& folder)
{
    std::set<long> pids;
    for (int i = 0; i < oldRuns; ++i)
        if (fs::exists(folder / runFile("Combined", firstOldPid + i)))
            pids.insert(firstOldPid + i);
    return pids;
}

std::set<long> newestOldRuns(int count)
{
    std::set<long> pids;
    for (int i = 0; i < count; ++i)
        pids.insert(firstOldPid + i);
    return pids;
}

struct RetentionCase {
    const char* name;
    const char* settings; // content of settings.json, or null for none
    int oldRunsKept;
};

void PrintTo(const RetentionCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogRetentionAtStartUp : public testing::TestWithParam<RetentionCase> {};

const RetentionCase retentionCases[] = {
    {"DefaultKeepsTwentyRuns", nullptr, 19},
    {"SettingKeepsFiveRuns", R"({"LOG_RUNS_KEPT": 5})", 4},
    {"SettingOfOneKeepsThisRunOnly", R"({"LOG_RUNS_KEPT": 1})", 0},
    {"SettingBelowOneKeepsThisRunOnly", R"({"LOG_RUNS_KEPT": -3})", 0},
    {"SettingOfAnotherTypeIsTheDefault", R"({"LOG_RUNS_KEPT": "five"})", 19},
};

} // namespace

TEST_P(LogRetentionAtStartUp, KeepsTheNewestRunsAndWhatIsNotOurs)
{
    const RetentionCase& c = GetParam();
    const fs::path folder = defaultLogFolder();
    makeOldRuns(folder);
    // This process's rotated file of an earlier run with the same pid (pids are reused).
    writeFile(folder / runFile("Settings", ::getpid(), 2), "same pid");
    fs::last_write_time(folder / runFile("Settings", ::getpid(), 2), fs::file_time_type::clock::now() - std::chrono::hours(5000));
    if (c.settings)
        writeFile(ControlSingleton::appDataDir() / "settings.json", c.settings);

    ControlSingleton::GetInstance();

    EXPECT_EQ(oldRunsLeft(folder), newestOldRuns(c.oldRunsKept));
    for (const auto& name : foreignFiles)
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::exists(folder / logFileName("Combined")));
    EXPECT_TRUE(fs::exists(folder / logFileName("General")));
    EXPECT_TRUE(fs::exists(folder / runFile("Settings", ::getpid(), 2)));
    // A run's files go together.
    for (int i = 0; i < oldRuns; ++i) {
        const long pid = firstOldPid + i;
        const bool kept = fs::exists(folder / runFile("Combined", pid));
        EXPECT_EQ(fs::exists(folder / runFile("General", pid, 1)), kept) << pid;
        EXPECT_EQ(fs::exists(folder / runFile("DummyController_0", pid)), kept) << pid;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogRetentionAtStartUp, testing::ValuesIn(retentionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogRetention, FilesOfARunningProcessStay)
{
    const fs::path folder = fs::path(testing::TempDir()) / ("log-retention-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    makeOldRuns(folder);
    // The parent (the test runner) is still running, however old its files look.
    const long parent = ::getppid();
    writeFile(folder / runFile("Combined", parent), "running");
    fs::last_write_time(folder / runFile("Combined", parent), fs::file_time_type::clock::now() - std::chrono::hours(9000));

    Internal::removeOldRunLogs(folder.string(), 3, ::getpid());

    EXPECT_TRUE(fs::exists(folder / runFile("Combined", parent)));
    EXPECT_EQ(oldRunsLeft(folder), newestOldRuns(2));
    fs::remove_all(folder);
}
