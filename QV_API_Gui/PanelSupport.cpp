#include "QV_API_Gui/PanelSupport.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/DeviceController.h"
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
    window.windowEnd();
}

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
    std::shared_ptr<DeviceInfo> leaving = std::move(device);
    if (DeviceController* owner = leaving->deviceController())
        owner->removeDeviceInfo(leaving.get());
}

DeviceCommandPackage* FrameUpdates::takeUpdate(std::shared_ptr<DeviceCommandPackage> package)
{
    const int now = ImGui::GetCurrentContext() ? ImGui::GetFrameCount() : frame;
    // Takes of a frame that ended before its hand-over (an error left it) are handed over first.
    if (now != frame) {
        handOver();
        frame = now;
    }
    for (const Take& taken : takes)
        if (taken.package == package)
            return taken.update;
    DeviceCommandPackage* update = package->prepareUpdatePackage();
    takes.push_back({std::move(package), update});
    return update;
}

void FrameUpdates::handOver()
{
    for (const Take& taken : std::exchange(takes, {}))
        taken.package->markUpdatePackageReady();
}

void FrameUpdates::clear() { takes.clear(); }

void LogWatch::mark()
{
    auto runtime = ControlSingleton::GetInstance();
    std::lock_guard lock(runtime->logBufferMutex);
    seen = runtime->logMessagesAdded;
}

std::string LogWatch::firstProblem(const std::string& loggerName) const
{
    auto runtime = ControlSingleton::GetInstance();
    std::lock_guard lock(runtime->logBufferMutex);
    const auto& buffer = runtime->logMessages;
    const uint64_t added = runtime->logMessagesAdded;
    // Records dropped from the buffer since the mark are gone; read what is left of them.
    const size_t fresh = added >= seen ? size_t(std::min<uint64_t>(added - seen, buffer.size())) : buffer.size();
    for (size_t i = buffer.size() - fresh; i < buffer.size(); ++i)
        if (buffer[i].loggerName == loggerName && buffer[i].level >= spdlog::level::warn)
            return buffer[i].message;
    return {};
}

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
    PanelSupport::releaseDevice(slot);
    slot = std::move(fresh);
    submittedPackages.clear();
    controller->addDeviceInfo(slot.get());
}

void SingleDevicePanel::closeForDestruction(std::shared_ptr<DeviceInfo>& device)
{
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
    commandLog.mark();
}

void SingleDevicePanel::stopAndWait(CommandStatus* status)
{
    status->stop();
    status->waitFinished();
}

std::string SingleDevicePanel::failureText(CommandStatus* status, const char* failed, const char* cancelled) const
{
    const std::string reason = controller ? commandLog.firstProblem(controller->loggerName()) : std::string();
    const std::string what = status->isCancelled() && !status->failed ? cancelled : failed;
    return reason.empty() ? what : what + ": " + reason;
}

void SingleDevicePanel::disconnectCommand(CommandStatus*& status, const std::shared_ptr<DeviceInfo>& device)
{
    if (status) {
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
    if (status && !outcomeTaken && status->isFinished())
        takeOutcome();
}

void SingleDevicePanel::fail(std::string& shown, const std::string& what)
{
    shown = what;
    getLogger()->error("{}", what);
}

} // namespace Kelvara
