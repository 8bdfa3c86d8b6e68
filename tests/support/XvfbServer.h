// A private X server for one test process: Xvfb started with -displayfd (it picks a free display
// number itself, so parallel tests never race for one), DISPLAY pointed at it, llvmpipe limited
// to two threads. Ended by its pid; nothing is left running.
#pragma once

#include <sys/types.h>

#include <string>

namespace qvtest {

class XvfbServer {
public:
    // Returns once the server accepts clients (throws otherwise).
    XvfbServer(int width = 1280, int height = 800);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Sends the window manager's close request to the top-level window titled `title` on the
// current DISPLAY, as a close button would. False when no such window is found.
bool closeWindowByTitle(const std::string& title);

} // namespace qvtest
