// Loggers, log files and folders, the in-memory buffer, the log-and-throw path and stack traces.
#include "FoundationTestUtil.h"

#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API/Logging.h"
#include "support/ResidentMemory.h"

#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <dlfcn.h>

#include <cstdint>
#include <regex>
#include <thread>

using namespace Kelvara;
using namespace foundation_test;
namespace fs = std::filesystem;

namespace {

// Matched against a whole line with regex_match. The file part admits no slash, so a line that
// gives a path instead of a bare file name fails. A line number of 0 still passes here; the test
// of named frames further down is stricter.
const std::regex stackLine(R"(Function: .*, Address: 0x[0-9a-f]+, File: [^/]*, Line: \d+)");

// Keeps the console quiet while a test writes many messages.
struct Quiet {
    // Silences the console alone: log files and the in-memory buffer still receive the messages,
    // which the tests read back. The destructor pops on every way out of the scope, also when an
    // ASSERT returns early or an exception passes through.
    Quiet() { GenericUtilities::ConsoleSilencer::Push(); }
    ~Quiet() { GenericUtilities::ConsoleSilencer::Pop(); }
};

} // namespace

TEST(Loggers, SameNameSameLoggerAndOneFilePerFolder)
{
    auto general = createGetLogger("General");
    EXPECT_EQ(general, createGetLogger("General"));
    // The default logger is the "General" one itself, the same pointer and not a second logger
    // with that name.
    EXPECT_EQ(general, defaultLogger());

    auto logger = createGetLogger("NamedLogger");
    EXPECT_EQ(logger->name(), "NamedLogger");
    EXPECT_TRUE(fs::exists(defaultLogFolder() / logFileName("NamedLogger")));
    EXPECT_TRUE(fs::exists(defaultLogFolder() / logFileName("Combined")));
}

TEST(Loggers, WarningReachesEverySink)
{
    auto logger = createGetLogger("EverySink");
    // The capture has to begin before the message is logged, since it is the console text of this
    // one warning that gets examined.
    testing::internal::CaptureStdout();
    logger->warn("careful {}", 42);
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_NE(console.find("careful 42"), std::string::npos);
    EXPECT_NE(console.find("[QV_API][THREAD: "), std::string::npos);
    // The test calls no flush before it reads the files, so a warning must have reached them by
    // the time warn() returns.
    EXPECT_NE(readFile(defaultLogFolder() / logFileName("EverySink")).find("careful 42"), std::string::npos);
    const std::string combined = readFile(defaultLogFolder() / logFileName("Combined"));
    EXPECT_NE(combined.find("[EverySink] [warning] careful 42"), std::string::npos);

    const auto found = records("EverySink");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].message, "careful 42");
    EXPECT_EQ(found[0].level, spdlog::level::warn);
    EXPECT_NE(found[0].threadId, 0u);
}

TEST(Loggers, LevelFiltersFilesAndBuffer)
{
    auto logger = createGetLogger("Filtered");
    // spdlog compares the level in the logger, before any sink sees the message, so one setting
    // filters the file and the buffer alike.
    logger->set_level(spdlog::level::err);
    logger->info("hidden message");
    logger->error("shown message");
    EXPECT_EQ(countRecords("Filtered", "hidden message"), 0u);
    EXPECT_EQ(countRecords("Filtered", "shown message"), 1u);
    const std::string file = readFile(defaultLogFolder() / logFileName("Filtered"));
    EXPECT_EQ(file.find("hidden message"), std::string::npos);
    EXPECT_NE(file.find("shown message"), std::string::npos);
}

TEST(Loggers, ExistingFileIsRotatedOnOpenAndLargeFilesRotate)
{
    const fs::path folder = defaultLogFolder();
    createGetLogger("General"); // runtime up, folder made
    // The file has to exist before the logger is first asked for, because the rotation under test
    // happens when the logger opens its file.
    writeFile(folder / logFileName("Rotating"), "from an earlier run\n");

    auto logger = createGetLogger("Rotating");
    // The rotation number stands between the pid and the extension, so for pid 1234 the name is
    // QV_API_LOG_Rotating.1234.1.log.
    const std::string rotated = "QV_API_LOG_Rotating." + std::to_string(::getpid()) + ".1.log";
    EXPECT_EQ(readFile(folder / rotated), "from an earlier run\n");
    EXPECT_EQ(readFile(folder / logFileName("Rotating")), "");

    {
        Quiet quiet;
        const std::string chunk(1000, 'x');
        // 1100 messages of 1000 characters make 1,100,000 bytes even without their prefixes, more
        // than the 1,048,576 checked below, so the file has to rotate at least once on the way.
        for (int i = 0; i < 1100; ++i)
            logger->info(chunk);
    }
    EXPECT_LE(fs::file_size(folder / logFileName("Rotating")), 1048576u);
    EXPECT_NE(readFile(folder / rotated).find(std::string(1000, 'x')), std::string::npos);
}

TEST(LogFolders, AddLogPathGivesExistingAndLaterLoggersFiles)
{
    for (const char* name : {"First", "Second", "Third"})
        createGetLogger(name);
    // The pid in the name keeps test processes that run at the same time out of each other's
    // folder.
    const fs::path extra = fs::temp_directory_path() / ("qv_extra_logs_" + std::to_string(::getpid()));
    addLogPath(extra.string());

    // These loggers existed before the folder was added, "General" from the start-up, so
    // addLogPath must go back to them and give them a file there.
    for (const char* name : {"General", "First", "Second", "Third"})
        EXPECT_TRUE(fs::exists(extra / logFileName(name))) << name;
    createGetLogger("Second")->info("after the new folder");
    EXPECT_NE(readFile(extra / logFileName("Second")).find("] [Second] [info] after the new folder"), std::string::npos);

    createGetLogger("Later");
    EXPECT_TRUE(fs::exists(extra / logFileName("Later")));
    EXPECT_TRUE(fs::exists(defaultLogFolder() / logFileName("Later")));
    // The combined file stays in the default folder; an added folder gets the files of the single
    // loggers.
    EXPECT_FALSE(fs::exists(extra / logFileName("Combined")));

    // Index 0 is the default folder and added folders follow in order. An index past the end or
    // below zero gives an empty string, not an exception.
    EXPECT_EQ(logLocation(), defaultLogFolder().string());
    EXPECT_EQ(logLocation(1), extra.string());
    EXPECT_EQ(logLocation(2), "");
    EXPECT_EQ(logLocation(-1), "");
    fs::remove_all(extra);
}

TEST(LogFolders, AddedWhileAnotherThreadLogs)
{
    auto logger = createGetLogger("Busy");
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    Quiet quiet;
    std::thread writer([&] {
        while (!stop) {
            logger->info("busy {}", written.load());
            ++written;
        }
    });
    // More than ten lines prove that the writer is in full swing before the folder is added, so
    // addLogPath really meets a logger in use.
    ASSERT_TRUE(waitUntil([&] { return written > 10; }));
    const fs::path extra = fs::temp_directory_path() / ("qv_busy_logs_" + std::to_string(::getpid()));
    addLogPath(extra.string());
    // The extra one allows for a line that was begun before addLogPath returned but is not counted
    // yet. With 40 written, afterAdding is 41 and the wait ends at 52: twelve more lines, of which
    // at least eleven began with the new folder in place.
    const int afterAdding = written + 1;
    ASSERT_TRUE(waitUntil([&] { return written > afterAdding + 10; }));
    stop = true;
    writer.join();
    EXPECT_NE(readFile(extra / logFileName("Busy")).find("busy "), std::string::npos);
    fs::remove_all(extra);
}

TEST(LogFolders, OnlyTheDefaultFolderAtFirst)
{
    EXPECT_EQ(logLocation(0), (ControlSingleton::appDataDir() / "QV_API_Logs").string());
    // Holds as long as nothing in the process has called addLogPath, which would fill index 1.
    EXPECT_EQ(logLocation(1), "");
    EXPECT_EQ(logLocation(-1), "");
}

TEST(LogBuffer, KeepsTheNewestRecords)
{
    auto logger = createGetLogger("Flood");
    // Fifty more than the buffer holds, so the fifty oldest of the flood must go, along with
    // whatever the start-up logged. If the limit were 1000, messages 0 to 1049 would be written
    // and 50 to 1049 would remain.
    const size_t total = ControlSingleton::maxLogMessages + 50;
    {
        Quiet quiet;
        for (size_t i = 0; i < total; ++i)
            logger->info("message {}", i);
    }
    auto runtime = ControlSingleton::GetInstance();
    // The test reads logMessages directly, so it has to take the buffer's mutex itself.
    std::lock_guard lock(runtime->logBufferMutex);
    ASSERT_EQ(runtime->logMessages.size(), ControlSingleton::maxLogMessages);
    EXPECT_EQ(runtime->logMessages.front().message, "message 50");
    EXPECT_EQ(runtime->logMessages.back().message, fmt::format("message {}", total - 1));
}

TEST(LogAndThrow, LogsTraceFlushesAndThrowsTheSameText)
{
    auto logger = createGetLogger("Controller_7");
    testing::internal::CaptureStdout();
    try {
        throwLoggerError(logger, "Controller {} Already Initialized.", "Lamp");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Controller Lamp Already Initialized.");
    }
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Stack Trace:\n"), std::string::npos);

    const auto errors = records("Controller_7");
    // The trace goes to a logger of its own, "Stack Trace", so the failing logger holds the error
    // text and nothing else.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Controller Lamp Already Initialized.");
    EXPECT_EQ(errors[0].level, spdlog::level::err);

    const auto trace = records("Stack Trace");
    ASSERT_FALSE(trace.empty());
    bool sawThisTest = false;
    std::string all;
    for (const auto& line : trace) {
        EXPECT_TRUE(std::regex_match(line.message, stackLine)) << line.message;
        EXPECT_EQ(line.level, spdlog::level::err);
        // One matching frame is enough. gtest builds the test's class name from the test name, so
        // this function's frame contains it.
        sawThisTest |= line.message.find("LogsTraceFlushesAndThrowsTheSameText") != std::string::npos;
        all += line.message + "\n";
    }
    EXPECT_TRUE(sawThisTest) << all;
    // Flushed before the throw: the file already holds the error.
    EXPECT_NE(readFile(defaultLogFolder() / logFileName("Controller_7")).find("Controller Lamp Already Initialized."),
              std::string::npos);
}

TEST(LogAndThrow, FormatsEveryArgumentKind)
{
    auto logger = createGetLogger("Formats");
    struct Case {
        std::function<void()> raise;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[&] { throwLoggerError(logger, "no arguments"); }, "no arguments"},
        {[&] { throwLoggerError(logger, "{} {} {}", int8_t(-3), uint16_t(65535), int64_t(-1)); }, "-3 65535 -1"},
        {[&] { throwLoggerError(logger, "{} bytes", size_t(12)); }, "12 bytes"},
        {[&] { throwLoggerError(logger, "{:.2f} and {}", 1.5, 0.25f); }, "1.50 and 0.25"},
        {[&] { throwLoggerError(logger, "byte {:#04x}", uint8_t(0xab)); }, "byte 0xab"},
        {[&] { throwLoggerError(logger, "{},{}", std::string("text"), 9); }, "text,9"},
    };
    Quiet quiet;
    for (const auto& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::runtime_error& e) {
            // One side is a std::string, so this compares the text and not the pointers.
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(countRecords("Formats", c.text), 1u);
        }
    }
}

TEST(StackTrace, EachTraceLoggedOnce)
{
    // Counts are taken relative to this, so traces logged earlier do not matter.
    const size_t before = records("Stack Trace").size();
    size_t first = 0;
    {
        Quiet quiet;
        for (int i = 0; i < 2; ++i) {
            printBoostStackTrace();
            if (i == 0)
                first = records("Stack Trace").size() - before;
        }
    }
    ASSERT_GT(first, 0u);
    // Both calls come from the same place and so have the same number of frames. With 12 lines per
    // trace the total must be 24; if the second call logged the first trace again it would be 36.
    EXPECT_EQ(records("Stack Trace").size() - before, 2 * first);
}

namespace {

// The lines a trace names, noted where they are; not inlined, so each function is a frame of its
// own. A call's frame holds where the call returns to, here the line after it.
const int callLine = __LINE__ + 3;
[[gnu::noinline]] void traceThenLog()
{
    printBoostStackTrace();
    // Work after the call keeps it from becoming a tail call, which would take this function's
    // frame out of the trace. callLine is counted from its own line, so a line added between it
    // and the call above makes the expected number wrong.
    createGetLogger("Frames")->info("after the trace");
}

[[gnu::always_inline]] inline void raiseInlined()
{
    // Being inlined, this has no frame of its own. The trace has to report the call in
    // callsInlined, not this line.
    throwLoggerError(createGetLogger("Frames"), "raised in an inlined function");
}

// Counts three lines down to the raiseInlined() call, so nothing may be inserted between the two
// without changing the offset.
const int inlinedCallLine = __LINE__ + 3;
[[gnu::noinline]] void callsInlined()
{
    raiseInlined();
}

void raiseInModuleLoadedLater()
{
    // Static, so the module is loaded on the first call and stays loaded. RTLD_LOCAL keeps its
    // symbols out of the global scope, which is why the function is looked up through the handle.
    static void* module = dlopen(QV_TEST_TRACE_MODULE, RTLD_NOW | RTLD_LOCAL);
    // A failed ASSERT returns from this function alone. The test then finds no matching frame and
    // fails on the empty text as well.
    ASSERT_NE(module, nullptr) << dlerror();
    const auto raise = reinterpret_cast<void (*)()>(dlsym(module, "qv_trace_module_raise"));
    ASSERT_NE(raise, nullptr);
    raise();
}

struct Frame {
    std::string text; // the whole line, empty when no frame matched
    std::string file;
    int line = 0;
};

// The first frame of `trace` whose function name holds `function`.
Frame frameOf(const std::vector<LogRecord>& trace, const std::string& function)
{
    // The groups are function, file and line, in the order in which Frame is filled.
    static const std::regex parts(R"(Function: (.*), Address: 0x[0-9a-f]+, File: ([^/]*), Line: (\d+))");
    for (const auto& record : trace) {
        std::smatch match;
        if (std::regex_match(record.message, match, parts) && match[1].str().find(function) != std::string::npos)
            return {record.message, match[2].str(), std::stoi(match[3].str())};
    }
    return {};
}

} // namespace

// Each frame names its function, file and line: the line of the call (not the one after it), the
// caller's line of a call that was inlined, the library's own frames, and a module loaded after
// the first trace was taken.
TEST(StackTrace, NamesFunctionFileAndLineOfEachFrame)
{
    struct Case {
        const char* what;
        void (*raise)();
        const char* function;
        const char* file;
        int line; // 0: any line but 0
    };
    const Case cases[] = {
        {"a call with more code after it", traceThenLog, "traceThenLog", "logging_test.cpp", callLine},
        {"a call inlined into its caller", callsInlined, "callsInlined", "logging_test.cpp", inlinedCallLine},
        {"the library's frame", callsInlined, "Kelvara::detail::logAndThrow", "Logging.cpp", 0},
        {"a module loaded after the first trace", raiseInModuleLoadedLater, "qv_trace_module_raise", "trace_module.cpp", 0},
    };
    std::vector<Frame> frames;
    {
        Quiet quiet;
        printBoostStackTrace(); // the first trace of the process comes before every case
        for (const auto& c : cases) {
            const size_t before = records("Stack Trace").size();
            // traceThenLog returns normally, while the other functions throw once their trace is
            // logged. The exception itself is of no interest here.
            try {
                c.raise();
            } catch (const std::runtime_error&) {
            }
            auto trace = records("Stack Trace");
            // records() also returns the traces of earlier cases. They are cut off so that frameOf
            // cannot match a frame from one of them, as callsInlined is used twice.
            trace.erase(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(before));
            frames.push_back(frameOf(trace, c.function));
        }
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(frames[i].text.empty()) << "no frame of " << c.function;
        EXPECT_EQ(frames[i].file, c.file) << frames[i].text;
        if (c.line)
            EXPECT_EQ(frames[i].line, c.line) << frames[i].text;
        else
            EXPECT_NE(frames[i].line, 0) << frames[i].text;
    }
}

TEST(StackTrace, AfterCleanupLoggedOnTheCallingThread)
{
    auto runtime = ControlSingleton::GetInstance();
    runtime->Cleanup();
    // With the thread joined there is nobody to hand a trace to, so the error below must be logged
    // by the caller itself instead of waiting for an answer.
    EXPECT_FALSE(runtime->stackTraceThread->joinable());
    Quiet quiet;
    EXPECT_THROW(throwLoggerError(createGetLogger("General"), "after clean-up"), std::runtime_error);
    EXPECT_FALSE(records("Stack Trace").empty());
}

namespace {
// Not inlined, so the trace names it.
[[gnu::noinline]] void raiseAndCatch()
{
    // An exception that leaves a thread's function ends the process through std::terminate, so it
    // has to be caught here.
    try {
        throwLoggerError(createGetLogger("FreshThread"), "error on a fresh thread");
    } catch (const std::runtime_error&) {
    }
}

void raiseOnNewThread()
{
    // Joined at once, so the thread is gone before memory is measured or the next one starts.
    std::thread(raiseAndCatch).join();
}
} // namespace

// Device commands run on threads of their own: what an error costs must not stay with each one.
TEST(StackTrace, ErrorsOnFreshThreadsKeepNoMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's quarantine and per-thread state hide the figure";
#endif
    long afterFirst = 0;
    long growth = 0;
    {
        Quiet quiet;
        // The first error bears the one-time costs, so the baseline is read after it and growth
        // covers the repeated errors alone.
        raiseOnNewThread();
        afterFirst = qvtest::residentKiB();
        for (int i = 0; i < 200; ++i)
            raiseOnNewThread();
        growth = qvtest::residentKiB() - afterFirst;
    }
    ASSERT_GT(afterFirst, 0);
    // 8 MiB over 200 errors allows about 41 KiB for each, which leaves room for noise but not for
    // larger data kept per thread.
    EXPECT_LT(growth, 8 * 1024) << "resident memory grew by " << growth << " KiB over 200 errors";
    // The trace still names the frames, with their source lines.
    bool named = false;
    for (const auto& line : records("Stack Trace"))
        named |= line.message.find("raiseAndCatch") != std::string::npos &&
                 line.message.find("File: logging_test.cpp, Line: ") != std::string::npos;
    EXPECT_TRUE(named);
}

namespace {
// On the first line it receives, asks for a stack trace from the thread that logs the line.
class TraceOnFirstLine : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    std::atomic<bool> nestedDone{false};
    // Written before nestedDone is set, and read by the test after the outer trace has returned.
    std::thread::id nestedThread;

protected:
    // The nested trace logs to the same logger, so this is entered again on the same thread while
    // the first call is still running. base_sink holds its mutex during the call, and a real one
    // would deadlock here; hence the null_mutex.
    void sink_it_(const spdlog::details::log_msg&) override
    {
        // The first line finds false and goes on. The nested trace's own lines find true and
        // return, which ends the recursion.
        if (triggered_.exchange(true))
            return;
        nestedThread = std::this_thread::get_id();
        printBoostStackTrace();
        nestedDone = true;
    }
    void flush_() override {}

private:
    std::atomic<bool> triggered_{false};
};
} // namespace

TEST(StackTrace, OnTheStackTraceThreadItselfIsLoggedInPlace)
{
    auto runtime = ControlSingleton::GetInstance();
    auto sink = std::make_shared<TraceOnFirstLine>();
    // sinks() gives access to the logger's own list without a lock, so the sink is added before
    // the trace below makes another thread use it.
    createGetLogger("Stack Trace")->sinks().push_back(sink);
    {
        Quiet quiet;
        // Handed from the test's thread to the stack trace thread. Its first line reaches the sink
        // there, which asks for another trace; if that one were queued too, the thread would wait
        // for itself.
        printBoostStackTrace();
    }

    // The outer trace returns once its lines are logged, the nested trace's included.
    EXPECT_TRUE(sink->nestedDone);
    EXPECT_EQ(sink->nestedThread, runtime->stackTraceThread->get_id());
    std::lock_guard lock(runtime->stackTraceMutex);
    EXPECT_EQ(runtime->stackTraceSubmitted, 1u); // the nested trace was not handed to itself
}

TEST(StackTrace, FailingLogFileDuringStartUpNeitherHangsNorStaysHalfBuilt)
{
    // A folder where the combined file should be: the start-up cannot open it.
    const fs::path blocker = defaultLogFolder() / logFileName("Combined");
    // Also creates the log folder above it, as the runtime has not started yet.
    fs::create_directories(blocker);
    {
        Quiet quiet;
        EXPECT_THROW(ControlSingleton::GetInstance(), std::runtime_error);
    }
    // The failed start-up must leave no instance behind, or the next GetInstance() would return a
    // half-built one instead of starting afresh.
    EXPECT_EQ(ControlSingleton::instancePtr, nullptr);
    EXPECT_EQ(GenericUtilities::g_translator, nullptr);

    // Removes the empty folder alone and would throw if something had been put into it. The log
    // folder stays.
    fs::remove(blocker);
    auto runtime = ControlSingleton::GetInstance();
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(defaultLogger()->name(), "General");
    EXPECT_EQ(records("General").size(), 1u); // only this start-up's line
}

class LoggerName : public LoggerFunctionality {
public:
    // The one override the class needs: loggerName() and getLogger() both take the name from it.
    std::string className() override { return "LampPanel"; }
};

TEST(LoggerFunctionalityTest, LogsUnderItsClassName)
{
    LoggerName object;
    EXPECT_EQ(object.loggerName(), "LampPanel");
    auto logger = object.getLogger();
    EXPECT_EQ(logger->name(), "LampPanel");
    // The logger member holds the same logger that getLogger() returned.
    EXPECT_EQ(object.logger, logger);
    EXPECT_EQ(LoggerFunctionality::staticClassName(), "LoggerFunctionality");
    EXPECT_EQ(LoggerFunctionality().className(), "LoggerFunctionality");
}
