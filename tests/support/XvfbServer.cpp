/*
 * Starts a private X server for the test process and closes windows on it by title. The
 * constructor spawns Xvfb with one end of a pipe, waits for the display number to come back
 * through it and then points DISPLAY at that server. closeWindowByTitle() connects through
 * DISPLAY, so it reaches this server once the constructor has returned. The destructor ends the
 * child process and reaps it.
 */
#include "support/XvfbServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Mesa's software driver keeps a few small allocations for ever after its context is gone. It is
// pinned in memory (see XvfbServer) so that leak reports can name it, and its own leaks are not
// ours to report.
extern "C" const char* __lsan_default_suppressions()
{
    // The leak checker finds this function by its name, so the name and the C linkage must stay.
    return "leak:swrast_dri.so\nleak:libGLX_mesa.so\nleak:libglapi.so\n";
}

namespace qvtest {

XvfbServer::XvfbServer(int width, int height)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe for Xvfb failed");
    // The read end stays in this process. The write end is left inheritable, because Xvfb must
    // write to it under the same number.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    // These pointers reach into the strings of args, which must not change until the spawn is
    // done.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy closed, the pipe reports its end if Xvfb exits early, and the loop
    // below stops without using up its time limit.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start Xvfb");
    }
    // Xvfb writes the display number and a newline once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.empty() || number.back() != '\n') {
        // The time left is worked out anew for each byte, so the whole wait is limited to thirty
        // seconds, not each read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        // Read byte by byte up to the newline, so a number such as 12 is not taken as 1 when it
        // arrives in pieces.
        char c;
        if (read(fds[0], &c, 1) != 1)
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty() || number.back() != '\n') {
        // A constructor that throws gets no destructor call, so the child is ended and reaped
        // here.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("Xvfb did not report its display");
    }
    number.pop_back();
    display_ = ":" + number;
    // Set for the whole process: clients that later open the default display reach this server.
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("LP_NUM_THREADS", "2", 1);
    // Kept loaded after the GL context goes, so that its frames stay nameable (leak reports).
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_LAZY | RTLD_NODELETE);
}

XvfbServer::~XvfbServer()
{
    // kill with -1 would signal every process this user may signal, so a missing child must return
    // here.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // Allows 200 * 10 ms, about two seconds, for an orderly exit before SIGKILL. The waitpid call
    // also reaps the child, so no zombie stays.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

namespace {
// Searches depth first and stops at the first exact match. Each name and child list is allocated
// by Xlib and must be given back with XFree.
Window findByTitle(Display* display, Window window, const std::string& title)
{
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        const bool match = title == name;
        XFree(name);
        if (match)
            return window;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i)
            found = findByTitle(display, children[i], title);
        if (children)
            XFree(children);
    }
    return found;
}
} // namespace

bool closeWindowByTitle(const std::string& title)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const Window window = findByTitle(display, DefaultRootWindow(display), title);
    if (window) {
        XEvent event{};
        // This is the standard WM_DELETE_WINDOW message. It asks the program to close the window
        // and does not destroy it, so the window may still exist when this function returns.
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the X server delivers the event to the client that created the
        // window.
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    }
    XCloseDisplay(display);
    return window != 0;
}

} // namespace qvtest
