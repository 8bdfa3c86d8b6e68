// The door to the desktop control window: a program or a binding constructs it, opens it once and
// pumps it with update() on one thread. Copies share the same window.
#pragma once

#include "QV_API/Export.h"

#include <memory>

namespace QV_API_EXPORT Kelvara {

class controlGuiInterfaceInternals;
struct controlGuiInterfaceAccess;

class controlGuiInterface {
public:
    // When set before open(), the registry's saved file is not read.
    bool noUserLoadMode = false;

    controlGuiInterface();
    virtual ~controlGuiInterface();

    // Opens the window on the calling thread and returns when it is up. Throws std::runtime_error
    // when it cannot (nothing is left open then), and refuses a second window in the process.
    void open(int argc, char** argv);
    // One frame. False without a window, and once the window has closed (then released).
    bool update();

private:
    std::shared_ptr<controlGuiInterfaceInternals> internals;
    friend struct controlGuiInterfaceAccess;
};

} // namespace Kelvara
