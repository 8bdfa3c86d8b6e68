// The base of every window the registry holds: the fields the registry reads and saves and the
// operations it calls (bind, Initialize, PreGui and Gui every frame, UnInitialize at the end), the
// frame every window's Gui follows, the bound checks and the preset row. HardwareGui is a window
// that works on the registry's ControlSystem; SingleControllerHardwareGui is a device panel that
// drives one controller through the connection panel.
#pragma once

#include "QV_API/Export.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QV_API/Logging.h"

namespace QV_API_EXPORT Kelvara {

class ControlInterfaceObjects;
class DeviceController;

// A window's size in pixels.
struct WindowExtent {
    float width = 0;
    float height = 0;
};

class StandardWindow : public LoggerFunctionality {
public:
    ControlInterfaceObjects* owner = nullptr;
    float windowPos[2] = {0, 0};
    float windowSize[2] = {0, 0};
    int presetSelIdx = 0;
    std::string presetFile;
    std::string statusText;
    bool statusIsError = false;
    std::string friendlyName;
    int uniqueGUIId = 0;
    bool guiFirstRun = true;
    // Written to the registry file.
    bool persist = true;
    // Cleared by the window's close button; the registry drops the window at its next pass.
    bool isOpen = true;

    std::string className() override;
    ~StandardWindow() override;
    // A new window is placed inside the main window's work area, cascaded, and on its next two
    // frames sized to show what it drew, at least leastFirstSize(), never beyond the work area and
    // never exactly on another window. Later it grows when what it shows grows (another language,
    // a panel connected), and keeps a size the user gave it until then.
    virtual void PreGui(const std::string& label);
    // The least size a new window opens at, at the window's font, for content the layout cannot
    // measure (regions that fill the window) or that comes later (a panel's rows once connected).
    virtual WindowExtent leastFirstSize();
    // The window a new window opens beside (right of it where it fits, else below it); none here.
    virtual const StandardWindow* openedBeside();
    virtual void Gui(const std::string& label) = 0;
    virtual void Initialize();
    virtual void UnInitialize();

    // Begins the window with its close button bound to isOpen and a horizontal scroll bar; true
    // when its content is drawn. Text wraps and rows lay out at the width the window shows. The
    // window is ended by the caller whatever this answers.
    bool windowBegin(const std::string& label);
    // Ends the window begun by windowBegin (for panels written outside the library).
    void windowEnd();
    void windowBoundCheckPre();
    // Keeps the current window inside the main viewport and no smaller than 200 x 200.
    void windowBoundCheckPost();
    // The Load and Save buttons and the letter combo of a panel's four presets. presetFile is set
    // to the file of the selected letter, "<name>_Preset_<letter>.xml" in the application-data
    // folder; Load is greyed while that file does not exist. The caller reads and writes the file.
    void presetsGui(const std::string& name, bool& load, bool& save);

private:
    // Frames left in which a new window is fitted to its content.
    int fitFrames = 0;
    // The content and window sizes of the last fit.
    float fitContent[2] = {0, 0};
    float fitSize[2] = {0, 0};
};

class HardwareGui : public StandardWindow {
public:
    std::string className() override;
    void Initialize() override;
    void UnInitialize() override;
};

class SingleControllerHardwareGui : public HardwareGui {
public:
    // The port entry offered while the registry simulates devices.
    static constexpr const char* simulatedPort = "SIMULATED CONNECTION";

    std::vector<std::string> availablePorts;
    // Created by the panel's Initialize; lives as long as the window.
    std::shared_ptr<DeviceController> controller;
    int selectedPortIdx = 0;
    bool wasConnected = false;

    std::string className() override;
    ~SingleControllerHardwareGui() override;
    void Initialize() override;
    // Disconnects a connected controller and takes it out of the control system.
    void UnInitialize() override;
    // Hooks of a panel: create and add its devices, start its commands, stop and forget them.
    virtual void setupDevices();
    virtual void onConnected();
    virtual void Disconnect();
    // Called by the controller on whichever thread disconnects it. On the GUI thread Disconnect()
    // runs at once; from another thread (the port watchdog) the disconnection is only recorded
    // and handled by the registry's next pass on the GUI thread.
    virtual void disconnectionCallback(bool expected);

    void connectionGui();
    // availablePorts from systemPorts(), or the simulated entry alone for a simulated panel.
    void pollSerialPorts();
    void doControllerDisconnect(bool expected);
    // Runs on the GUI thread before any window is drawn (the registry calls it every frame, also
    // for a collapsed window): a recorded disconnection, then a connection lost since last frame.
    void connectionPass();
    // A panel's bookkeeping of its running commands, on the GUI thread after connectionPass every
    // frame (also for a collapsed window), outside the drawing.
    virtual void commandPass();

protected:
    // The ports a real panel offers: the system's serial ports, unless the panel's device is
    // reached otherwise. Called on Refresh and when a connection was lost, never every frame.
    virtual std::vector<std::string> systemPorts();
    // The port combo's label and the line shown when systemPorts() lists none.
    std::string portLabel = "Serial Port";
    std::string noPortsText = "No Serial Ports Detected";
    // Whether the last disconnection was a connection lost (neither asked for nor met while
    // connecting, where a failed connect says why itself); told once.
    bool takeConnectionLoss() { return connectionLost.exchange(false); }

private:
    void connect();
    void releasePort();
    std::thread::id guiThread;
    std::atomic<bool> disconnectPending{false};
    std::atomic<bool> connecting{false};
    std::atomic<bool> connectionLost{false};
    // Set by disconnectionCallback: whether the panel's Disconnect ran for this connection.
    bool disconnectHandled = false;
};

} // namespace Kelvara
