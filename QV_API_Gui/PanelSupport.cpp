#include "QV_API_Gui/PanelSupport.h"

#include <imgui.h>

#include "QV_API/CommandStatus.h"
#include "QV_API/DeviceController.h"
#include "QV_API_Gui/ImGuiCompat.h"
#include "QV_API_Gui/StandardWindow.h"

namespace Kelvara::PanelSupport {

void drawWindow(StandardWindow& window, const std::string& label, const std::function<void()>& content)
{
    if (window.windowBegin(label)) {
        window.windowBoundCheckPre();
        content();
        window.windowBoundCheckPost();
    }
    window.windowEnd();
}

void note(const char* text)
{
    ImGui::TextWrapped("%s", text);
    GuiCompat::recordLastItem(text);
}

void errorLine(const std::string& text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 0, 0, 1));
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
    GuiCompat::recordLastItem(text.c_str());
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

} // namespace Kelvara::PanelSupport
