/*
 * Runs a real mosquitto process on a loopback port for the life of a test object. The constructor
 * makes a folder, writes the configuration and calls start, which forks the program and waits
 * until it accepts connections. kill and stop both go through reap, which leaves the folder in
 * place, so a later start brings the broker back on the same port. pid_ is -1 once the process has
 * been collected.
 */
#include "support/MosquittoBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qvtest {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Tries one connection and closes it at once, so the broker sees a client that comes and goes
// without a word.
bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// Binding to port 0 makes the kernel choose a free port, and getsockname reads which one it was.
int MosquittoBroker::freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

MosquittoBroker::MosquittoBroker(bool allowAnonymous) : allowAnonymous_(allowAnonymous), port_(freePort())
{
    char templ[] = "/tmp/qv_mosquitto_XXXXXX";
    if (!mkdtemp(templ))
        throw std::runtime_error("cannot create the broker's folder");
    dir_ = templ;
    // A port found free can be taken by another test's broker before this one binds it: then this
    // one ends at start-up and is started again on another port.
    for (int attempt = 1;; ++attempt) {
        writeConfig();
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            // Only a clash over the port is worth another try; other errors, and the fifth
            // failure, reach the caller.
            if (attempt == 5 || startLog().find("Address already in use") == std::string::npos)
                throw;
            port_ = freePort();
        }
    }
}

void MosquittoBroker::writeConfig()
{
    // Opening truncates the file, so a retry leaves no listener line for the old port.
    std::ofstream config(dir_ / "mosquitto.conf");
    config << "listener " << port_ << " 127.0.0.1\n"
           << "allow_anonymous " << (allowAnonymous_ ? "true" : "false") << "\n"
           << "persistence false\n"
           // Small QoS 2 steps would otherwise wait on delayed ACKs (tens of ms each).
           << "set_tcp_nodelay true\n"
           << "log_dest stderr\n";
}

// The log grows over several starts, so this returns just the part since the latest one. If an
// earlier start left 400 bytes, reading begins at byte 400, and an old "Address already in use" is
// not blamed on the new process. The min keeps substr from raising when the log is shorter than
// the mark.
std::string MosquittoBroker::startLog() const
{
    const std::string text = log();
    return text.substr(std::min(logStart_, text.size()));
}

MosquittoBroker::~MosquittoBroker()
{
    stop();
    std::error_code ec;
    // The error code overload reports file errors in ec instead of raising from a destructor.
    std::filesystem::remove_all(dir_, ec);
}

void MosquittoBroker::start()
{
    if (running())
        return;
    // These strings are built before the fork because the child must not allocate memory; it just
    // reads them through c_str().
    const std::string program = QV_TEST_MOSQUITTO;
    const std::string configPath = (dir_ / "mosquitto.conf").string();
    const std::string logPath = (dir_ / "mosquitto.log").string();
    logStart_ = log().size();
    // O_APPEND keeps the output of earlier starts. O_CLOEXEC closes this descriptor at exec, while
    // the dup2 copies on stdout and stderr stay open.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0)
        throw std::runtime_error("cannot open the broker's log");
    // Taken before the fork so the child can tell whether its parent died before prctl took
    // effect, in which case the death signal would not come. Linux ties that signal to the forking
    // thread, so a broker started on a short-lived thread ends with it.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(logFd);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the test process has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // no stray broker when a test crashes
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        const char* argv[] = {program.c_str(), "-c", configPath.c_str(), nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(logFd);
    pid_ = pid;
    waitUntilAccepting();
}

void MosquittoBroker::waitUntilAccepting()
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        int status = 0;
        // Also catches a failed exec, which ends the child with 127. This waitpid has collected
        // the process, so pid_ is cleared to keep reap from signalling a number the system may
        // give to another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("mosquitto ended at start-up:\n" + log());
        }
        // Only this broker's own word says the listener is its: while it fails to bind, another
        // broker on the same port would accept too.
        if (startLog().find(" running") != std::string::npos && accepts(port_))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The process is ended first, so the log quoted in the error is complete.
    reap(SIGKILL);
    throw std::runtime_error("mosquitto does not accept connections on port " + std::to_string(port_) + ":\n" + log());
}

void MosquittoBroker::reap(int signal)
{
    if (!running())
        return;
    ::kill(pid_, signal);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    // waitpid gives 0 while the process still runs. After two seconds it is killed and waited for
    // without a limit, so no zombie is left behind.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

void MosquittoBroker::kill() { reap(SIGKILL); }

void MosquittoBroker::stop() { reap(SIGTERM); }

// Returns the output of all starts so far. Before the first start there is no file and the text is
// empty, which gives start a mark of 0.
std::string MosquittoBroker::log() const
{
    std::ifstream in(dir_ / "mosquitto.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace qvtest
