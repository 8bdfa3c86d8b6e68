/*
 * Provides the drawing, failure and teardown helpers shared by device panels, and the base class
 * of a panel that drives one device. Edits to running commands go through FrameUpdates, which
 * collects one update per package during a frame and passes them on together at the hand-over. The
 * single-device base ties lifetimes together: statuses refer to packages, so a device leaves its
 * controller before its packages are dropped. A command's end is taken either in the regular pass
 * once it has finished or on disconnect, with outcomeTaken shared between the two paths so that it
 * is taken once.
 */
#include "QV_API_Gui/PanelSupport.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <utility>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/DeviceController.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/ImGuiCompat.h"

namespace Kelvara {
namespace PanelSupport {

void textLine(const std::string& text)
{
    GuiCompat::TextUnformatted(text);
    GuiCompat::recordLastItem(text.c_str());
}

void noteLine(const std::string& text)
{
    // The "%s" keeps a percent sign in the text from being read as a format specifier.
    ImGui::TextWrapped("%s", text.c_str());
    GuiCompat::recordLastItem(text.c_str());
}

void errorLine(const std::string& text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 0, 0, 1));
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
    GuiCompat::recordLastItem(text.c_str());
}

void drawWindow(StandardWindow& window, const std::string& label, const std::function<void()>& content)
{
    if (window.windowBegin(label)) {
        window.windowBoundCheckPre();
        content();
        window.windowBoundCheckPost();
    }
    // Runs even when windowBegin returned false, so begin and end stay paired.
    window.windowEnd();
}

std::string failureReason(CommandStatus* status, const std::string& otherwise)
{
    if (!status || !status->failed || !status->internals)
        return otherwise;
    std::string reason = status->internals->failureReason();
    return reason.empty() ? otherwise : reason;
}

void Failure::set(const char* textContext, const char* failed, std::string reason)
{
    // Only the pointer is kept, so the context must outlive this object, as a string literal does;
    // the other two texts are copied.
    context = textContext;
    what = failed;
    why = std::move(reason);
}

void Failure::clear()
{
    what.clear();
    why.clear();
}

std::string Failure::text() const
{
    if (what.empty())
        return {};
    // Only the panel's words are translated; the reason is appended as it came. "Homing failed"
    // with the reason "timeout" reads "Homing failed: timeout", and without a reason just "Homing
    // failed".
    const std::string shown = context ? GenericUtilities::translate_string_with_context(context, what.c_str()) : what;
    return why.empty() ? shown : shown + ": " + why;
}

std::string Failure::untranslated() const { return why.empty() ? what : what + ": " + why; }

void stopCommand(CommandStatus*& status)
{
    if (!status)
        return;
    CommandStatus* stopping = status;
    status = nullptr;
    stopping->stop();
    stopping->waitFinished();
}

void releaseDevice(std::shared_ptr<DeviceInfo>& device)
{
    if (!device)
        return;
    // The local pointer keeps the device alive through its removal, while the caller's pointer is
    // already null should the removal throw.
    std::shared_ptr<DeviceInfo> leaving = std::move(device);
    if (DeviceController* owner = leaving->deviceController())
        owner->removeDeviceInfo(leaving.get());
}

DeviceCommandPackage* FrameUpdates::takeUpdate(std::shared_ptr<DeviceCommandPackage> package)
{
    // Without an ImGui context the frame number never changes, so takes gather until handOver() or
    // clear() is called.
    const int now = ImGui::GetCurrentContext() ? ImGui::GetFrameCount() : frame;
    // Takes of a frame that ended before its hand-over (an error left it) are handed over first.
    if (now != frame) {
        handOver();
        frame = now;
    }
    for (const Take& taken : takes)
        if (taken.package == package)
            return taken.update;
    // Must come before the push_back, which moves the package pointer away.
    DeviceCommandPackage* update = package->prepareUpdatePackage();
    takes.push_back({std::move(package), update});
    return update;
}

void FrameUpdates::handOver()
{
    // The list is emptied before the loop, so a throw midway cannot cause a second hand-over of
    // the same takes. A later take in the same frame prepares a new update.
    for (const Take& taken : std::exchange(takes, {}))
        taken.package->markUpdatePackageReady();
}

void FrameUpdates::clear() { takes.clear(); }

} // namespace PanelSupport
} // namespace Kelvara

namespace Kelvara {

std::string SingleDevicePanel::className() { return "SingleDevicePanel"; }

void SingleDevicePanel::Gui(const std::string& label)
{
    PanelSupport::drawWindow(*this, label, [this] { drawContent(); });
}

void SingleDevicePanel::initializeWith(const std::string& name, std::shared_ptr<DeviceController> panelController)
{
    SingleControllerHardwareGui::Initialize();
    friendlyName = name;
    controller = std::move(panelController);
    if (owner && owner->simulateDevices)
        controller->setSimulated(true);
    pollSerialPorts();
}

void SingleDevicePanel::replaceDevice(std::shared_ptr<DeviceInfo>& slot, std::shared_ptr<DeviceInfo> fresh)
{
    // The old device goes first, then the packages its statuses refer to, and only then does the
    // new device join. The controller receives a raw pointer; the slot holds the ownership.
    PanelSupport::releaseDevice(slot);
    slot = std::move(fresh);
    submittedPackages.clear();
    controller->addDeviceInfo(slot.get());
}

void SingleDevicePanel::closeForDestruction(std::shared_ptr<DeviceInfo>& device)
{
    // An exception must not escape a destructor. Call this from the derived panel's own
    // destructor: once the base destructor runs, the virtual call no longer reaches the derived
    // Disconnect.
    try {
        Disconnect();
    } catch (const std::exception&) {
        // Logged by the controller; the window goes regardless.
    }
    device.reset();
}

void SingleDevicePanel::commandStarting(std::shared_ptr<DeviceCommandPackage> package)
{
    submittedPackages.push_back(std::move(package));
}

void SingleDevicePanel::stopAndWait(CommandStatus* status)
{
    status->stop();
    status->waitFinished();
}

void SingleDevicePanel::takeFailure(PanelSupport::Failure& shown, const char* context, CommandStatus* status,
                                    const char* failed, const char* cancelled)
{
    // A cancelled command is shown without a reason and is not logged as an error.
    if (status->failed)
        fail(shown, context, failed, PanelSupport::failureReason(status));
    else
        shown.set(context, cancelled);
}

void SingleDevicePanel::disconnectCommand(CommandStatus*& status, const std::shared_ptr<DeviceInfo>& device)
{
    if (status) {
        // The command must have ended before its outcome is read, and the status is cleared only
        // afterwards, since takeOutcome() may still need it.
        stopAndWait(status);
        // Also a command that failed since the last pass.
        if (!outcomeTaken)
            takeOutcome();
        status = nullptr;
    }
    // The device stays the panel's until the next connection replaces it.
    if (device)
        if (DeviceController* holder = device->deviceController())
            holder->removeDeviceInfo(device.get());
}

void SingleDevicePanel::takeEndOf(CommandStatus* status)
{
    // The flag is not set here, so takeOutcome() has to set it, or the same end would be taken
    // again on the next pass; it must be false again for each new command.
    if (status && !outcomeTaken && status->isFinished())
        takeOutcome();
}

void SingleDevicePanel::fail(PanelSupport::Failure& shown, const char* context, const char* what, std::string why)
{
    shown.set(context, what, std::move(why));
    getLogger()->error("{}", shown.untranslated());
}

} // namespace Kelvara
