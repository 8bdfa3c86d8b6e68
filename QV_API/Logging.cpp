#include "QV_API/Logging.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/DeviceController.h"
#include "QV_API/RuntimeInternal.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <backtrace.h>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <unordered_map>

namespace {

// While the symbolizer names a frame, libbacktrace (which finds the modules it reads through
// dl_iterate_phdr) is shown only the module that holds the frame.
thread_local uintptr_t moduleShownAlone = 0;

bool moduleContains(const dl_phdr_info& module, uintptr_t pc)
{
    for (int i = 0; i < module.dlpi_phnum; ++i) {
        const auto& segment = module.dlpi_phdr[i];
        const uintptr_t start = module.dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && pc >= start && pc - start < segment.p_memsz)
            return true;
    }
    return false;
}

} // namespace

// The library links with --wrap=dl_iterate_phdr, so libbacktrace's calls come here.
extern "C" int __real_dl_iterate_phdr(int (*callback)(dl_phdr_info*, size_t, void*), void* data);
extern "C" int __wrap_dl_iterate_phdr(int (*callback)(dl_phdr_info*, size_t, void*), void* data)
{
    if (!moduleShownAlone)
        return __real_dl_iterate_phdr(callback, data);
    struct Filter {
        int (*callback)(dl_phdr_info*, size_t, void*);
        void* data;
    } filter{callback, data};
    return __real_dl_iterate_phdr(
        [](dl_phdr_info* module, size_t size, void* data) {
            const auto& filter = *static_cast<Filter*>(data);
            return moduleContains(*module, moduleShownAlone) ? filter.callback(module, size, filter.data) : 0;
        },
        &filter);
}

namespace Kelvara {

namespace {

// The %t is the thread id and %+ is spdlog's own full default format.
constexpr const char* logPattern = "[QV_API][THREAD: %t] %+";
constexpr size_t maxLogFileBytes = 1048576;
// The live file comes on top of these, so one logger can hold up to 11 files of about 1 MiB in
// each folder.
constexpr size_t maxRotatedLogFiles = 10;
// A hand-over normally completes in microseconds; the bound only matters when logging is stuck.
// It is generous because the thread may be slow rather than stuck: a trace raised while it logs
// is captured and described on that thread, which takes seconds on a loaded machine.
constexpr auto stackTraceHandOverTimeout = std::chrono::seconds(30);

// Appends every message to the singleton's in-memory buffer. Holds the singleton weakly: a
// logger stays registered after the runtime that created it is gone.
class LogBufferSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LogBufferSink(std::weak_ptr<ControlSingleton> owner) : owner_(std::move(owner)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        if (msg.level >= spdlog::level::err)
            FirstErrorOnThread::note(msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                                     std::string(msg.payload.data(), msg.payload.size()));
        auto owner = owner_.lock();
        if (!owner)
            return;
        std::lock_guard lock(owner->logBufferMutex);
        auto& records = owner->logMessages;
        // A full buffer hands its oldest record over to the newest, so a message of about the same
        // length as the one it replaces allocates nothing.
        if (records.size() >= ControlSingleton::maxLogMessages) {
            records.push_back(std::move(records.front()));
            records.pop_front();
        } else {
            records.emplace_back();
        }
        LogRecord& record = records.back();
        copyInto(record.message, msg.payload);
        copyInto(record.loggerName, msg.logger_name);
        record.level = msg.level;
        record.time = msg.time;
        record.threadId = msg.thread_id;
        ++owner->logMessagesAdded;
    }
    // Overwrites `text` with `view`, reusing its storage unless that is far larger than the text:
    // the buffer holds what its messages need, not the longest each record ever held.
    static void copyInto(std::string& text, spdlog::string_view_t view)
    {
        constexpr size_t keptSpare = 64;
        if (text.capacity() > keptSpare && text.capacity() > 2 * view.size()) {
            std::string(view.data(), view.size()).swap(text);
            return;
        }
        text.resize(view.size());
        if (view.size() != 0)
            std::memcpy(text.data(), view.data(), view.size());
    }
    void flush_() override {}

private:
    std::weak_ptr<ControlSingleton> owner_;
};

using FileSinks = spdlog::sinks::dist_sink_mt;

std::vector<std::string> captureStackLines()
{
    std::vector<const void*> addresses;
    for (const auto& frame : boost::stacktrace::stacktrace())
        addresses.push_back(frame.address());
    return Internal::describeFrames(addresses.data(), addresses.size());
}

void flushEveryLogger()
{
    auto instance = Internal::currentInstance();
    if (!instance)
        return;
    std::vector<std::pair<std::string, LoggerPtr>> loggers;
    {
        // The list is copied so that loggerMutex is not held during slow file writes.
        std::lock_guard lock(instance->loggerMutex);
        loggers = instance->loggers;
    }
    for (const auto& entry : loggers) {
        entry.second->flush();
        for (const auto& sink : entry.second->sinks())
            sink->flush();
    }
}

// One mutex serves the logger field of all LoggerFunctionality objects; it is held only for a
// pointer comparison and assignment.
std::mutex loggerFieldMutex;

// Which controller logs under which name. A controller takes a new name with each number it is
// given (every initialisation, failed or not); a name that no live controller holds any more can
// never be asked for again by one, so its logger leaves the registry and closes its log files.
class LoggerClaims {
public:
    void claim(const LoggerFunctionality* owner, const std::string& name)
    {
        std::string released;
        {
            std::lock_guard lock(mutex_);
            auto [it, added] = names_.try_emplace(owner, name);
            if (!added) {
                if (it->second == name)
                    return;
                released = std::move(it->second);
                it->second = name;
            }
            ++holders_[name];
            if (!released.empty() && !drop(released))
                released.clear();
        }
        if (!released.empty())
            retire(released);
    }

    void release(const LoggerFunctionality* owner)
    {
        std::string released;
        {
            std::lock_guard lock(mutex_);
            auto it = names_.find(owner);
            if (it == names_.end())
                return;
            released = std::move(it->second);
            names_.erase(it);
            if (!drop(released))
                released.clear();
        }
        if (!released.empty())
            retire(released);
    }

private:
    // One holder fewer; true when that was the last. The mutex is held.
    bool drop(const std::string& name)
    {
        auto it = holders_.find(name);
        if (it == holders_.end() || --it->second > 0)
            return false;
        holders_.erase(it);
        return true;
    }

    // Out of the registry and the runtime's list; its log files are flushed and closed. Whoever
    // still holds the logger logs on through its other sinks (combined file, console, buffer).
    static void retire(const std::string& name)
    {
        auto instance = Internal::currentInstance();
        if (!instance)
            return;
        LoggerPtr logger;
        {
            std::lock_guard lock(instance->loggerMutex);
            logger = spdlog::get(name);
            if (!logger)
                return;
            spdlog::drop(name);
            std::erase_if(instance->loggers, [&](const auto& entry) { return entry.second == logger; });
        }
        if (auto files = std::dynamic_pointer_cast<FileSinks>(logger->sinks().front())) {
            files->flush();
            files->set_sinks({});
        }
    }

    std::mutex mutex_;
    std::unordered_map<const LoggerFunctionality*, std::string> names_;
    std::unordered_map<std::string, int> holders_;
};

LoggerClaims& loggerClaims()
{
    // Never destroyed: controllers may be destroyed during static destruction.
    static auto* claims = new LoggerClaims();
    return *claims;
}

// The innermost collector on this thread, or null when there is none; outer ones are reached
// through outer_.
thread_local FirstErrorOnThread* firstErrorOfThisThread = nullptr;

// Whether the file carries symbols or debug information of its own. Stripped modules (the
// interpreter, the host, system libraries) are left to their exported symbols: libbacktrace would
// look for their debug files elsewhere (a distribution's debug packages, by build id), and reading
// those costs tens of megabytes for frames that are not ours.
bool hasOwnSymbols(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const auto readAt = [fd](void* into, size_t size, off_t offset) {
        return ::pread(fd, into, size, offset) == static_cast<ssize_t>(size);
    };
    Elf64_Ehdr header{};
    if (!readAt(&header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum)
        return false;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!readAt(sections.data(), sections.size() * sizeof(Elf64_Shdr), static_cast<off_t>(header.e_shoff)))
        return false;
    const auto& nameSection = sections[header.e_shstrndx];
    std::string names(nameSection.sh_size, '\0');
    if (!readAt(names.data(), names.size(), static_cast<off_t>(nameSection.sh_offset)))
        return false;
    for (const auto& section : sections) {
        if (section.sh_size == 0 || section.sh_name >= names.size())
            continue;
        const char* name = names.c_str() + section.sh_name;
        if ((section.sh_type == SHT_SYMTAB && std::strcmp(name, ".symtab") == 0) ||
            (section.sh_type == SHT_PROGBITS && std::strcmp(name, ".debug_info") == 0))
            return true;
    }
    return false;
}

// Names frames through libbacktrace. A state can never be freed, so ours live for the process
// (Boost.Stacktrace makes them per thread, and each thread that named a frame kept them for good).
// Left to itself, a state reads every module loaded when it is first used, whatever the trace
// holds, and none loaded later: so each module gets a state of its own, made the first time one of
// its frames is named and shown that module alone. One lock serialises them (each is made
// single-threaded).
class FrameSymbolizer {
public:
    struct Location {
        std::string function;
        std::string file;
        int line = 0;
    };

    Location describe(const void* address)
    {
        Location location;
        // Exported symbols first, as Boost.Stacktrace names them.
        Dl_info info{};
        if (::dladdr(address, &info) == 0)
            return location;
        if (info.dli_sname)
            location.function = boost::core::demangle(info.dli_sname);

        const auto pc = reinterpret_cast<uintptr_t>(address);
        std::lock_guard lock(mutex_);
        backtrace_state* state = moduleState(info, pc);
        if (!state)
            return location;
        // A state reads its module on its first call.
        struct ShownAlone {
            explicit ShownAlone(uintptr_t pc) { moduleShownAlone = pc; }
            ~ShownAlone() { moduleShownAlone = 0; }
        } shownAlone(pc);
        Found found;
        if (::backtrace_pcinfo(state, pc, onLine, ignoreError, &found) != 0 || found.function.empty())
            ::backtrace_syminfo(state, pc, onSymbol, ignoreError, &found);
        if (location.function.empty() && !found.function.empty())
            location.function = boost::core::demangle(found.function.c_str());
        location.file = std::move(found.file);
        location.line = found.line;
        return location;
    }

private:
    struct Found {
        std::string function;
        std::string file;
        int line = 0;
    };

    // The state of the module that holds `pc` (as dladdr found it); null when it is not to be read.
    backtrace_state* moduleState(const Dl_info& info, uintptr_t pc)
    {
        const std::string name = info.dli_fname ? info.dli_fname : "";
        auto& module = modules_[info.dli_fbase];
        // Another module may have been loaded where an unloaded one was.
        if (module.known && module.name == name)
            return module.state;
        // Given the module's file as the program's, libbacktrace takes a shared object (or a
        // position-independent program) from dl_iterate_phdr with its load address.
        const std::string path = modulePath(pc);
        module = {true, name, nullptr};
        if (!path.empty() && hasOwnSymbols(path.c_str()))
            module.state = ::backtrace_create_state(path.c_str(), 0, ignoreError, nullptr);
        return module.state;
    }

    // The file of the loaded module that holds `pc` (the main program's through /proc).
    static std::string modulePath(uintptr_t pc)
    {
        struct Search {
            uintptr_t pc;
            std::string path;
        } search{pc, {}};
        __real_dl_iterate_phdr(
            [](dl_phdr_info* module, size_t, void* data) {
                auto& search = *static_cast<Search*>(data);
                if (!moduleContains(*module, search.pc))
                    return 0;
                search.path = module->dlpi_name && module->dlpi_name[0] ? module->dlpi_name : "/proc/self/exe";
                return 1;
            },
            &search);
        return search.path;
    }

    // Called once per inlined level, innermost first: the last call names the real function.
    static int onLine(void* data, uintptr_t, const char* file, int line, const char* function)
    {
        auto& found = *static_cast<Found*>(data);
        if (file)
            found.file = file;
        if (function)
            found.function = function;
        found.line = line;
        // Zero tells libbacktrace to go on to the enclosing level; another value would stop at the
        // innermost inlined function.
        return 0;
    }
    static void onSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t)
    {
        auto& found = *static_cast<Found*>(data);
        if (symbol)
            found.function = symbol;
    }
    // Absent debug information is an ordinary case here: the result simply keeps its empty fields.
    static void ignoreError(void*, const char*, int) {}

    std::mutex mutex_;
    struct Module {
        bool known = false;
        std::string name;
        backtrace_state* state = nullptr; // null: not read
    };
    std::map<const void*, Module> modules_; // by load address
};

FrameSymbolizer& frameSymbolizer()
{
    // Never destroyed: a thread may still describe frames while the process exits.
    static auto* symbolizer = new FrameSymbolizer();
    return *symbolizer;
}

} // namespace

std::vector<std::string> Internal::describeFrames(const void* const* frames, size_t count)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
        if (!frames[i])
            continue;
        // A frame's address is where its call returns to, which may be the next line or, after a
        // call that does not return, the next function: the call itself is one byte before.
        const auto location = frameSymbolizer().describe(static_cast<const char*>(frames[i]) - 1);
        lines.push_back(fmt::format("Function: {}, Address: {}, File: {}, Line: {}", location.function,
            fmt::ptr(frames[i]), std::filesystem::path(location.file).filename().string(), location.line));
    }
    return lines;
}

void Internal::logSignal(int signum)
{
    // Only an existing logger is used; spdlog::get does not create one, and without it the signal
    // goes unlogged.
    if (auto logger = spdlog::get("General"))
        logger->warn("Interrupt signal ({}) received", signum);
}

void Internal::logCrashLines(const std::vector<std::string>& lines)
{
    // A lookup rather than createGetLogger, so no logger is built and no file opened at this
    // point; without the logger, the lines go to standard output.
    if (auto logger = spdlog::get("Stack Trace")) {
        for (const auto& line : lines)
            logger->error(line);
        logger->flush();
        return;
    }
    for (const auto& line : lines)
        std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

namespace {

// One file of the log folder, with the process id that its name assigns it to.
struct RunLogFile {
    std::filesystem::path path;
    long pid = 0;
    // The name also reads as another run's file (a logger name may end in ".<digits>").
    long otherPid = -1;
    std::filesystem::file_time_type written;
};

bool decimal(const std::string& text, long& value)
{
    // Nine digits at most keeps the value below 1000000000, which fits even a 32-bit long, so stol
    // cannot overflow. Signs and spaces are refused too.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stol(text);
    return true;
}

// "QV_API_LOG_<name>.<pid>.log" or its rotation "QV_API_LOG_<name>.<pid>.<n>.log".
bool parseRunLogName(const std::string& fileName, RunLogFile& file)
{
    static const std::string prefix = "QV_API_LOG_";
    static const std::string suffix = ".log";
    // The length test comes first: it ensures at least one character between prefix and suffix, so
    // the subtraction below cannot wrap around.
    if (fileName.size() <= prefix.size() + suffix.size() || fileName.rfind(prefix, 0) != 0 ||
        fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    // For "QV_API_LOG_General.4321.log" the middle is "General.4321", giving pid 4321 and no
    // otherPid. For "QV_API_LOG_General.4321.2.log" the last number, 2, is taken as the pid first,
    // then 4321 is found before it and becomes the pid, with 2 left in otherPid.
    const std::string middle = fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffix.size());
    const size_t last = middle.rfind('.');
    if (last == std::string::npos || last == 0 || !decimal(middle.substr(last + 1), file.pid))
        return false;
    const size_t before = middle.rfind('.', last - 1);
    long pid = 0;
    if (before != std::string::npos && before > 0 && decimal(middle.substr(before + 1, last - before - 1), pid)) {
        // Read as a rotated file, as our own names never end in ".<digits>".
        file.otherPid = file.pid;
        file.pid = pid;
    }
    return true;
}

bool processRunning(long pid)
{
    // Signal 0 delivers nothing and only tests that the process exists; EPERM means it exists but
    // belongs to another user. Ids of 0 or below would address process groups, so they are ruled
    // out first.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

} // namespace

// Keeps the current run, the newest other runs up to runsKept in total, and each run whose process
// is still alive. With runsKept 3 and other runs 10, 20 and 30 from newest to oldest, 10 and 20
// stay, and 30 goes unless process 30 is running.
void Internal::removeOldRunLogs(const std::string& folder, int runsKept, int currentPid)
{
    std::error_code ec;
    std::vector<RunLogFile> files;
    // The error-code forms do not throw: a folder that cannot be read gives no files. The listing
    // is finished before anything is removed, so the directory does not change under the iterator.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        RunLogFile file;
        file.path = it->path();
        std::error_code fileError;
        if (!it->is_regular_file(fileError) || !parseRunLogName(file.path.filename().string(), file))
            continue;
        file.written = it->last_write_time(fileError);
        // A file whose time cannot be read is left out of the list, so it is neither counted nor
        // removed.
        if (!fileError)
            files.push_back(std::move(file));
    }

    // A run's age is that of its newest file.
    std::map<long, std::filesystem::file_time_type> newestOfRun;
    for (const auto& file : files) {
        auto [it, added] = newestOfRun.emplace(file.pid, file.written);
        if (!added && it->second < file.written)
            it->second = file.written;
    }
    std::vector<std::pair<std::filesystem::file_time_type, long>> others;
    for (const auto& [pid, written] : newestOfRun)
        if (pid != currentPid)
            others.emplace_back(written, pid);
    // Newest first; runs with equal times are ordered by the higher process id.
    std::sort(others.begin(), others.end(), std::greater<>());
    const size_t othersKept = runsKept > 1 ? static_cast<size_t>(runsKept - 1) : 0;
    std::set<long> kept{currentPid};
    for (size_t i = 0; i < others.size(); ++i)
        if (i < othersKept || processRunning(others[i].second))
            kept.insert(others[i].second);

    // The otherPid test protects a logger whose name ends in a number: with current process 4321,
    // "QV_API_LOG_Dev.7.4321.log" parses as run 7 but may be our own file, so it stays.
    for (const auto& file : files)
        if (!kept.count(file.pid) && file.otherPid != currentPid)
            std::filesystem::remove(file.path, ec);
}

namespace {

template <typename Mutex> SinkPtr openLogFile(const std::string& name, const std::string& folder)
{
    std::filesystem::create_directories(folder);
    const auto path = std::filesystem::path(folder) / fmt::format("QV_API_LOG_{}.{}.log", name, ::getpid());
    try {
        return std::make_shared<spdlog::sinks::rotating_file_sink<Mutex>>(path.string(), maxLogFileBytes,
                                                                          maxRotatedLogFiles, true);
    } catch (const spdlog::spdlog_ex& e) {
        throwLoggerError(spdlog::default_logger(), "{}", e.what());
    }
}

// A logger's own files are reached only through its FileSinks, whose lock serialises them.
SinkPtr createOwnLogFile(const std::string& name, const std::string& folder)
{
    return openLogFile<spdlog::details::null_mutex>(name, folder);
}

} // namespace

SinkPtr createLoggerFileSink(const std::string& name, const std::string& folder)
{
    return openLogFile<std::mutex>(name, folder);
}

LoggerPtr createGetLogger(const std::string& name)
{
    auto instance = ControlSingleton::GetInstance();
    std::lock_guard lock(instance->loggerMutex);
    if (auto existing = spdlog::get(name))
        return existing;
    // After the exit hook: a logger that writes nowhere, so a late thread opens no files.
    if (instance->retired)
        return std::make_shared<spdlog::logger>(name);

    // Log-folder files sit behind one distributing sink, so folders added later never touch
    // the logger's own sink list while other threads log through it.
    auto files = std::make_shared<FileSinks>();
    for (const auto& folder : instance->logLocations)
        files->add_sink(createOwnLogFile(name, folder));
    std::vector<SinkPtr> sinks{files};
    if (instance->combinedSink)
        sinks.push_back(instance->combinedSink);
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
    sinks.push_back(std::make_shared<LogBufferSink>(instance));

    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_pattern(logPattern, spdlog::pattern_time_type::local);
    spdlog::register_logger(logger);
    spdlog::flush_on(spdlog::level::info);
    instance->loggers.emplace_back(name, logger);
    return logger;
}

LoggerPtr defaultLogger()
{
    // Called for its effect alone, so that the singleton is obtained before spdlog's default
    // logger is read.
    ControlSingleton::GetInstance();
    return spdlog::default_logger();
}

void ControlSingleton::addLogLocation(const std::string& folder)
{
    std::lock_guard lock(loggerMutex);
    logLocations.push_back(folder);
    for (const auto& [name, logger] : loggers) {
        auto sink = createOwnLogFile(name, folder);
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(logPattern, spdlog::pattern_time_type::local));
        if (auto files = std::dynamic_pointer_cast<FileSinks>(logger->sinks().front()))
            files->add_sink(std::move(sink));
    }
}

void addLogPath(std::string logFilePath)
{
    ControlSingleton::GetInstance()->addLogLocation(logFilePath);
}

std::string logLocation(int index)
{
    auto instance = ControlSingleton::GetInstance();
    std::lock_guard lock(instance->loggerMutex);
    // The sign is tested before the cast, as -1 would turn into a huge index. An index out of
    // range gives an empty string, so a caller can count up until it gets one.
    if (index < 0 || static_cast<size_t>(index) >= instance->logLocations.size())
        return {};
    return instance->logLocations[static_cast<size_t>(index)];
}

// True means the lines were logged or the loop has ended; false means the caller must log them
// itself.
bool ControlSingleton::handOverStackTrace(const std::vector<std::string>& lines)
{
    // The stack-trace thread would wait here for its own loop, which cannot go on until this call
    // returns.
    if (stackTraceThreadId.load() == std::this_thread::get_id())
        return false;
    std::unique_lock lock(stackTraceMutex);
    if (!stackTraceRunning)
        return false;
    stackTraceLines.insert(stackTraceLines.end(), lines.begin(), lines.end());
    // If four hand-overs came before, this ticket is 5, and the wait ends once stackTraceLogged
    // reaches 5. One batch may cover several tickets.
    const uint64_t ticket = ++stackTraceSubmitted;
    stackTraceReady.notify_all();
    // Stopping drains every pending line first, so "not running" also means "logged".
    return stackTraceDone.wait_for(lock, stackTraceHandOverTimeout,
        [&] { return stackTraceLogged >= ticket || !stackTraceRunning; });
}

// Takes all pending lines as one batch, logs them and wakes the waiting threads, until it is told
// to stop and the queue is empty.
void ControlSingleton::stackTraceLoop(LoggerPtr stackTraceLogger)
{
    stackTraceThreadId = std::this_thread::get_id();
    std::unique_lock lock(stackTraceMutex);
    for (;;) {
        stackTraceReady.wait(lock, [&] { return !stackTraceLines.empty() || stackTraceStop.load(); });
        if (stackTraceLines.empty())
            break; // stopped, nothing left to log
        auto lines = std::move(stackTraceLines);
        // A moved-from vector has no promised content, and the wait condition relies on it being
        // empty.
        stackTraceLines.clear();
        // Read under the same lock as the lines, so it counts exactly the hand-overs in this
        // batch; those arriving during logging stay pending for the next round.
        const uint64_t handedOver = stackTraceSubmitted;
        // Logging runs unlocked, so other threads can queue traces meanwhile and a trace raised by
        // the logging itself does not meet a held mutex.
        lock.unlock();
        for (const auto& line : lines)
            stackTraceLogger->error(line);
        lock.lock();
        stackTraceLogged = handedOver;
        stackTraceDone.notify_all();
    }
    // Changed under the lock, so a later hand-over is refused and one still waiting wakes up and
    // sees that the loop has ended.
    stackTraceRunning = false;
    stackTraceThreadId = std::thread::id();
    stackTraceDone.notify_all();
}

void printBoostStackTrace()
{
    std::cout << "Stack Trace:" << std::endl;
    const auto lines = captureStackLines();

    // Logging the trace may itself fail and report through this path: never recurse.
    thread_local bool busy = false;
    if (!busy) {
        busy = true;
        // Clears the flag on each way out of the block, the early returns and exceptions included;
        // otherwise later traces of this thread would go only to standard output.
        struct Reset {
            ~Reset() { busy = false; }
        } reset;
        try {
            auto instance = Internal::currentInstance();
            if (instance && instance->handOverStackTrace(lines))
                return;
            // No stack-trace thread took them: log them here.
            const auto logger = createGetLogger("Stack Trace");
            for (const auto& line : lines)
                logger->error(line);
            return;
        } catch (...) {
        }
    }
    // Reached when this thread is already logging a trace or when logging it threw: the lines go
    // to the console alone.
    for (const auto& line : lines)
        std::cout << line << '\n';
    std::cout.flush();
}

// The order matters: message, trace and flush come before the throw, so the log is written out
// even if nobody catches the exception and the process ends.
[[noreturn]] void detail::logAndThrow(const LoggerPtr& logger, const std::string& message)
{
    // A null logger falls back to the default one, which may be null as well. The single-argument
    // call takes the message as it is, so braces in it are not format fields.
    if (auto target = logger ? logger : spdlog::default_logger())
        target->error(message);
    printBoostStackTrace();
    flushEveryLogger();
    throw std::runtime_error(message);
}

// Collectors form a chain per thread, so they must be destroyed on the same thread in reverse
// order of creation, as local variables are.
FirstErrorOnThread::FirstErrorOnThread() : outer_(firstErrorOfThisThread) { firstErrorOfThisThread = this; }

FirstErrorOnThread::~FirstErrorOnThread() { firstErrorOfThisThread = outer_; }

// Runs inside LogBufferSink on the thread that logs. Only the innermost collector receives the
// message, and only the first non-empty error is kept. Stack-trace lines are logged as errors too,
// so they are excluded by logger name.
void FirstErrorOnThread::note(int level, const std::string& loggerName, const std::string& message)
{
    FirstErrorOnThread* collector = firstErrorOfThisThread;
    if (collector && collector->first_.empty() && level >= spdlog::level::err && loggerName != "Stack Trace")
        collector->first_ = message;
}

std::string LoggerFunctionality::className()
{
    return staticClassName();
}

LoggerFunctionality::~LoggerFunctionality() { loggerClaims().release(this); }

std::string LoggerFunctionality::staticClassName()
{
    return "LoggerFunctionality";
}

LoggerPtr LoggerFunctionality::getLogger()
{
    const std::string name = loggerName();
    auto found = createGetLogger(name);
    std::lock_guard lock(loggerFieldMutex);
    if (logger != found) {
        logger = found;
        // A controller's name changes with its number; other names are fixed.
        if (dynamic_cast<DeviceController*>(this))
            loggerClaims().claim(this, name);
    }
    return found;
}

std::string LoggerFunctionality::loggerName()
{
    // A controller adds its id, so a class named "Pump" with id 3 logs as "Pump_3", and
    // controllers with different ids get separate loggers and files.
    if (auto* controller = dynamic_cast<DeviceController*>(this))
        return className() + "_" + std::to_string(controller->apiId());
    return className();
}

} // namespace Kelvara
