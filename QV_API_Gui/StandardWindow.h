// The base of every window the registry holds: the fields the registry reads and saves and the
// operations it calls (bind, Initialize, PreGui and Gui every frame, UnInitialize at the end).
#pragma once

#include "QV_API/Export.h"

#include <string>

#include "QV_API/Logging.h"

namespace QV_API_EXPORT Kelvara {

class ControlInterfaceObjects;

class StandardWindow : public LoggerFunctionality {
public:
    ControlInterfaceObjects* owner = nullptr;
    int presetSelIdx = 0;
    std::string presetFile;
    std::string friendlyName;
    int uniqueGUIId = 0;
    bool guiFirstRun = true;
    // Written to the registry file.
    bool persist = true;
    // Cleared by the window's close button; the registry drops the window at its next pass.
    bool isOpen = true;

    std::string className() override;
    ~StandardWindow() override;
    virtual void PreGui(const std::string& label);
    virtual void Gui(const std::string& label) = 0;
    virtual void Initialize();
    virtual void UnInitialize();
};

// A window that works on hardware; its `controlSystem` is the registry's.
class HardwareGui : public StandardWindow {
public:
    std::string className() override;
};

} // namespace Kelvara
