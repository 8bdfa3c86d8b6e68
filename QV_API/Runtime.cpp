#include "QV_API/Runtime.h"
#include "QV_API/RuntimeInternal.h"

#include <boost/stacktrace/safe_dump_to.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace Kelvara {

std::string getRuntimeLibraryPath()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&getRuntimeLibraryPath), &info) == 0 || !info.dli_fname)
        return {};
    std::printf("QV_API_Library Loaded from path = %s\n", info.dli_fname);
    std::fflush(stdout);
    return info.dli_fname;
}

std::string getRuntimeDependancyPath()
{
    const std::string library = getRuntimeLibraryPath();
    const auto slash = library.rfind('/');
    return slash == std::string::npos ? std::string() : library.substr(0, slash + 1);
}

namespace {

// Everything the crash handler calls below is async-signal-safe: a crash inside malloc, a
// logger or a lock must not leave the handler waiting for itself.

constexpr size_t maxCrashFrames = 128;
// How long a handler waits for the reporter before printing the bare addresses itself.
constexpr int crashReportTimeout_ms = 5000;

// Filled by the crashing thread's handler, read by the reporter after the pipe hand-over.
const void* crashFrames[maxCrashFrames];
size_t crashFrameCount = 0;

void writeText(const char* text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Decimal or hexadecimal text of a number, into `buffer` (at least 24 bytes).
const char* numberText(unsigned long value, unsigned base, char* buffer)
{
    char* end = buffer + 23;
    *end = '\0';
    char* p = end;
    do {
        *--p = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    return p;
}

// The frames without names, when no reporter can describe them.
void writeBareFrames()
{
    char number[24];
    for (size_t i = 0; i < crashFrameCount; ++i) {
        if (!crashFrames[i])
            continue;
        writeText("Function: , Address: 0x");
        writeText(numberText(reinterpret_cast<uintptr_t>(crashFrames[i]), 16, number));
        writeText(", File: , Line: 0\n");
    }
}

class CrashReporter {
public:
    ~CrashReporter() { stop(); }

    void start()
    {
        std::lock_guard lock(mutex_);
        if (running_)
            return;
        if (::pipe2(request_, O_CLOEXEC) != 0)
            return;
        if (::pipe2(reply_, O_CLOEXEC) != 0) {
            closePipe(request_);
            return;
        }
        thread_ = std::thread([this] { loop(); });
        threadId_ = thread_.get_id();
        running_ = true;
    }

    void stop()
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return;
        running_ = false;
        const char quit = 'q';
        (void)!::write(request_[1], &quit, 1);
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
        threadId_ = std::thread::id();
        closePipe(request_);
        closePipe(reply_);
    }

    // From a signal handler, after the frames are stored: true once the reporter has logged them.
    bool report()
    {
        if (!running_ || threadId_.load() == std::this_thread::get_id())
            return false;
        char byte = 'r';
        if (::write(request_[1], &byte, 1) != 1)
            return false;
        pollfd answer{reply_[0], POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&answer, 1, crashReportTimeout_ms);
        } while (ready < 0 && errno == EINTR);
        return ready == 1 && ::read(reply_[0], &byte, 1) == 1;
    }

private:
    void loop()
    {
        for (;;) {
            char byte = 0;
            const ssize_t n = ::read(request_[0], &byte, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n != 1 || byte == 'q')
                return;
            try {
                Internal::logCrashLines(Internal::describeFrames(crashFrames, crashFrameCount));
            } catch (...) {
            }
            const char done = 'd';
            (void)!::write(reply_[1], &done, 1);
        }
    }

    static void closePipe(int (&fds)[2])
    {
        for (int& fd : fds) {
            ::close(fd);
            fd = -1;
        }
    }

    std::mutex mutex_; // start and stop
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::thread::id> threadId_{};
    int request_[2] = {-1, -1};
    int reply_[2] = {-1, -1};
};

CrashReporter& crashReporter()
{
    static CrashReporter reporter;
    return reporter;
}

} // namespace

void Internal::startCrashReporter()
{
    crashReporter().start();
}

void Internal::stopCrashReporter()
{
    crashReporter().stop();
}

void installCrashHandler()
{
    std::signal(SIGINT, signalHandler);
    std::signal(SIGTERM, signalHandler);
    std::signal(SIGABRT, signalHandler);
    std::signal(SIGSEGV, signalHandler);
}

void signalHandler(int signum)
{
    // Only the first crash reports; any other thread crashing meanwhile just ends the process.
    static std::atomic<bool> handling{false};
    if (!handling.exchange(true)) {
        char number[24];
        writeText("Interrupt signal (");
        writeText(numberText(static_cast<unsigned long>(signum), 10, number));
        writeText(") received\n");
        writeText("Stack Trace:\n");
        crashFrameCount = boost::stacktrace::safe_dump_to(0, crashFrames, sizeof crashFrames);
        if (!crashReporter().report())
            writeBareFrames();
    }
    std::signal(signum, SIG_DFL);
    std::raise(signum);
}

} // namespace Kelvara
