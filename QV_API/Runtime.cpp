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
        // A signal handler never blocks on a full pipe: it reports without the reporter instead.
        ::fcntl(request_[1], F_SETFL, O_NONBLOCK);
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

    // From a signal handler: asks the reporter to log the signal, without waiting for it.
    void noteSignal(int signum)
    {
        if (!running_ || threadId_.load() == std::this_thread::get_id())
            return;
        const char request[2] = {'i', static_cast<char>(signum)};
        (void)!::write(request_[1], request, sizeof request);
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
            if (byte == 'i') {
                char signum = 0;
                try {
                    if (::read(request_[0], &signum, 1) == 1)
                        Internal::logSignal(signum);
                } catch (...) {
                }
                continue;
            }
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

namespace {

constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGABRT, SIGSEGV};

// What each signal did before the first installation: the host's handler (Python's, MATLAB's),
// SIG_IGN or SIG_DFL. Written before our handler goes in, only read by the handler.
struct sigaction previousActions[NSIG];
std::mutex installMutex;

void crashAction(int signum, siginfo_t* info, void* context);

bool isOurs(const struct sigaction& action)
{
    if (action.sa_flags & SA_SIGINFO)
        return action.sa_sigaction == crashAction;
    return action.sa_handler == signalHandler;
}

bool hasHostHandler(int signum)
{
    const struct sigaction& previous = previousActions[signum];
    if (previous.sa_flags & SA_SIGINFO)
        return previous.sa_sigaction != nullptr;
    return previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN;
}

void passToHost(int signum, siginfo_t* info, void* context)
{
    const struct sigaction& previous = previousActions[signum];
    if (previous.sa_flags & SA_SIGINFO) {
        siginfo_t own{};
        if (!info) {
            own.si_signo = signum;
            own.si_code = SI_USER;
            info = &own;
        }
        previous.sa_sigaction(signum, info, context);
    } else {
        previous.sa_handler(signum);
    }
}

void writeSignalLine(int signum)
{
    char number[24];
    writeText("Interrupt signal (");
    writeText(numberText(static_cast<unsigned long>(signum), 10, number));
    writeText(") received\n");
}

void handleSignal(int signum, siginfo_t* info, void* context)
{
    const bool crash = signum == SIGSEGV || signum == SIGABRT;
    if (!crash && previousActions[signum].sa_handler == SIG_IGN && !(previousActions[signum].sa_flags & SA_SIGINFO))
        return; // the host ignores it
    if (!crash && hasHostHandler(signum)) {
        // An interrupt the host handles (KeyboardInterrupt, finally blocks): note it and hand it on.
        // The interrupted code goes on afterwards, so it must find errno as it left it.
        const int savedErrno = errno;
        writeSignalLine(signum);
        crashReporter().noteSignal(signum);
        errno = savedErrno;
        passToHost(signum, info, context);
        return;
    }
    // Only the first crash reports; any other thread crashing meanwhile just ends the process.
    static std::atomic<bool> handling{false};
    if (!handling.exchange(true)) {
        writeSignalLine(signum);
        writeText("Stack Trace:\n");
        crashFrameCount = boost::stacktrace::safe_dump_to(0, crashFrames, sizeof crashFrames);
        if (!crashReporter().report())
            writeBareFrames();
    }
    if (hasHostHandler(signum)) {
        passToHost(signum, info, context);
        return;
    }
    std::signal(signum, SIG_DFL);
    std::raise(signum);
}

void crashAction(int signum, siginfo_t* info, void* context)
{
    handleSignal(signum, info, context);
}

} // namespace

void installCrashHandler()
{
    std::lock_guard lock(installMutex);
    for (int signum : handledSignals) {
        struct sigaction current{};
        if (::sigaction(signum, nullptr, &current) != 0)
            continue;
        // Installed again (a second ControlSystem): keep the host's handler, never ourselves.
        if (!isOurs(current))
            previousActions[signum] = current;
        const struct sigaction& previous = previousActions[signum];
        struct sigaction ours{};
        ours.sa_sigaction = crashAction;
        sigemptyset(&ours.sa_mask);
        // Blocking calls behave as the host chose (Python wants EINTR to see KeyboardInterrupt).
        const bool hostHandler = hasHostHandler(signum);
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK | (hostHandler ? (previous.sa_flags & SA_RESTART) : SA_RESTART);
        if (hostHandler)
            ours.sa_mask = previous.sa_mask;
        ::sigaction(signum, &ours, nullptr);
    }
}

void signalHandler(int signum)
{
    handleSignal(signum, nullptr, nullptr);
}

} // namespace Kelvara
