// What the device panels share: lines of text recorded for the tests, a failure shown in red, the
// window's frame, letting a command and its device go, and the base of a panel that drives one
// device with one command at a time, which says why a command failed from what its controller
// logged while it ran (a command that fails on its own thread leaves its reason only in the log).
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QV_API_Gui/StandardWindow.h"

namespace QV_API_EXPORT Kelvara {

class CommandStatus;
class DeviceCommandPackage;
class DeviceInfo;

namespace PanelSupport {

// A line of text, recorded under its own text so tests can read what was shown.
void textLine(const std::string& text);
// A note wrapped at the window's edge, recorded under its text.
void noteLine(const std::string& text);
// A failure in red, wrapped, recorded under its text.
void errorLine(const std::string& text);
// A window's frame around its content: begun, kept within the main viewport, always ended.
void drawWindow(StandardWindow& window, const std::string& label, const std::function<void()>& content);
// Stops the command and waits for its end; `status` is cleared first, so a failure leaves no
// dangling status behind.
void stopCommand(CommandStatus*& status);
// Takes the device out of its controller and lets it go, with its statuses, before the packages
// they refer to.
void releaseDevice(std::shared_ptr<DeviceInfo>& device);

// The update packages a panel edits in one frame. Each package's update is taken once a frame,
// however many rows and passes edit it: a second prepareUpdatePackage before the hand-over
// refreshes the update from the running package and drops the first take's edits. Each package
// taken is handed over once, when the panel has drawn.
class FrameUpdates {
public:
    // The package's update for this frame, taken at the first call of the frame.
    template <typename Package> Package* take(const std::shared_ptr<Package>& package)
    {
        return static_cast<Package*>(takeUpdate(package));
    }
    // Hands every package taken since the last hand-over to its command, once, in the order taken.
    void handOver();
    // Forgets the takes without handing them over (their commands have gone).
    void clear();

private:
    DeviceCommandPackage* takeUpdate(std::shared_ptr<DeviceCommandPackage> package);
    struct Take {
        std::shared_ptr<DeviceCommandPackage> package;
        DeviceCommandPackage* update;
    };
    std::vector<Take> takes;
    int frame = -1;
};

// Marks the log when a command starts; afterwards names the first warning or error a logger
// wrote since then.
class LogWatch {
public:
    void mark();
    // "" when the logger wrote no warning or error since mark().
    std::string firstProblem(const std::string& loggerName) const;

private:
    uint64_t seen = 0;
};

} // namespace PanelSupport

// A device panel with one device, created anew for each connection, and one command at a time.
class SingleDevicePanel : public SingleControllerHardwareGui {
public:
    std::string className() override;
    // The window's frame around drawContent().
    void Gui(const std::string& label) override;

protected:
    virtual void drawContent() = 0;
    // The panel's Initialize: its name, its controller (simulated while the registry simulates
    // devices) and the port list.
    void initializeWith(const std::string& name, std::shared_ptr<DeviceController> panelController);
    // In setupDevices: `fresh` takes the place of the device in `slot`, which leaves its controller
    // with its statuses before the packages they refer to are let go; `fresh` joins the controller.
    void replaceDevice(std::shared_ptr<DeviceInfo>& slot, std::shared_ptr<DeviceInfo> fresh);
    // For the destructor of a panel: its Disconnect, then the device goes, before the packages.
    void closeForDestruction(std::shared_ptr<DeviceInfo>& device);
    // Before a command is added: the package is kept as long as the device, and the log is marked.
    void commandStarting(std::shared_ptr<DeviceCommandPackage> package);
    // Stops a command and waits for its end.
    static void stopAndWait(CommandStatus* status);
    // A command that did not succeed in words: `failed` or `cancelled`, with the first problem
    // the controller logged since commandStarting().
    std::string failureText(CommandStatus* status, const char* failed, const char* cancelled) const;
    // `what` into `shown` and the panel's log.
    void fail(std::string& shown, const std::string& what);
    // Takes how the panel's command ended into what the panel shows.
    virtual void takeOutcome() = 0;
    // In Disconnect: stops and forgets the command (its end taken, so a failure stays in view)
    // and lets the device go.
    void disconnectCommand(CommandStatus*& status, const std::shared_ptr<DeviceInfo>& device);
    // In the command pass: the end of a command that has finished, once.
    void takeEndOf(CommandStatus* status);

    // The end of the current command has been taken.
    bool outcomeTaken = false;

private:
    // Packages of the commands added to the current device: its statuses refer to them.
    std::vector<std::shared_ptr<DeviceCommandPackage>> submittedPackages;
    PanelSupport::LogWatch commandLog;
};

} // namespace Kelvara
