// What the device panels share: lines of text recorded for the tests, a failure shown in red with
// the reason its command's status keeps, the window's frame, letting a command and its device go,
// and the base of a panel that drives one device with one command at a time.
#pragma once

#include "QV_API/Export.h"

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
// Why the command failed, as its status keeps it (a refusal, a driver's failure, an error on its
// thread, a lost connection); `otherwise` when it did not fail (a command stopped by the user is no
// failure) or keeps no reason.
std::string failureReason(CommandStatus* status, const std::string& otherwise = {});

// A failure a panel shows in red until it clears it: what failed, in the panel's words, translated
// as it is drawn (so it follows a change of language), and why, in the words of the driver.
class Failure {
public:
    // `what` untranslated, shown through `context` (null: as it stands); `why` "" when unknown.
    void set(const char* context, const char* what, std::string why = {});
    void clear();
    bool empty() const { return what.empty(); }
    // In the language in force: what failed and, after ": ", why.
    std::string text() const;
    // In English, for the log.
    std::string untranslated() const;

private:
    const char* context = nullptr;
    std::string what;
    std::string why;
};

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
    // Before a command is added: the package is kept as long as the device.
    void commandStarting(std::shared_ptr<DeviceCommandPackage> package);
    // Stops a command and waits for its end.
    static void stopAndWait(CommandStatus* status);
    // A command that did not succeed into `shown`: `failed` (of `context`) with the reason its
    // status keeps, or `cancelled` when it was stopped without failing.
    void takeFailure(PanelSupport::Failure& shown, const char* context, CommandStatus* status, const char* failed,
                     const char* cancelled);
    // `what` (of `context`), and why, into `shown` and the panel's log.
    void fail(PanelSupport::Failure& shown, const char* context, const char* what, std::string why = {});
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
};

} // namespace Kelvara
