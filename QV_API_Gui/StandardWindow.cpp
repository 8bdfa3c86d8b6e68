#include "QV_API_Gui/StandardWindow.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>

#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API/DeviceController.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/ImGuiCompat.h"
#include "QV_API_Hardware/SerialPortList.h"

namespace Kelvara {

using GenericUtilities::translate_string_with_context;

std::string StandardWindow::className() { return "StandardWindow"; }
StandardWindow::~StandardWindow() = default;
void StandardWindow::PreGui(const std::string& label)
{
    // Without a dock space, a new window opens inside the main window's work area.
    if (guiFirstRun) {
        GuiCompat::placeNewWindow(label);
        guiFirstRun = false;
        fitFrames = 2;
    } else {
        GuiCompat::WindowFit fit;
        // The layout of the frame before tells what the window holds; the second fit takes the
        // height of wrapped text at the width the first one chose.
        fit.settling = fitFrames > 0;
        if (fit.settling) {
            --fitFrames;
            const WindowExtent least = leastFirstSize();
            fit.least = ImVec2(least.width, least.height);
            if (const StandardWindow* anchor = openedBeside())
                fit.besideLabel = ControlInterfaceObjects::windowLabel(*anchor);
            if (owner)
                for (const auto& window : owner->windows)
                    if (window.get() != this)
                        fit.others.push_back(ControlInterfaceObjects::windowLabel(*window));
        }
        GuiCompat::FitMemory memory{ImVec2(fitContent[0], fitContent[1]), ImVec2(fitSize[0], fitSize[1])};
        GuiCompat::fitWindowToContent(label, fit, memory);
        fitContent[0] = memory.content.x;
        fitContent[1] = memory.content.y;
        fitSize[0] = memory.size.x;
        fitSize[1] = memory.size.y;
    }
    // Beside a window that is itself still being placed: fitted once more after it has settled
    // (it may be drawn after this one).
    if (const StandardWindow* anchor = openedBeside(); anchor && (anchor->guiFirstRun || anchor->fitFrames > 0))
        fitFrames = std::max(fitFrames, 1);
}

const StandardWindow* StandardWindow::openedBeside() { return nullptr; }

WindowExtent StandardWindow::leastFirstSize() { return {}; }
void StandardWindow::Initialize() {}
void StandardWindow::UnInitialize() {}

bool StandardWindow::windowBegin(const std::string& label)
{
    const bool open = ImGui::Begin(label.c_str(), &isOpen, ImGuiWindowFlags_HorizontalScrollbar);
    if (open)
        GuiCompat::keepWorkAreaToVisibleWidth();
    return open;
}

void StandardWindow::windowEnd() { ImGui::End(); }

void StandardWindow::windowBoundCheckPre()
{
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    windowPos[0] = pos.x;
    windowPos[1] = pos.y;
    windowSize[0] = size.x;
    windowSize[1] = size.y;
}

void StandardWindow::windowBoundCheckPost()
{
    const ImVec2 viewport = ImGui::GetMainViewport()->Size;
    float x = windowPos[0], y = windowPos[1], width = windowSize[0], height = windowSize[1];
    x = std::max(x, 0.0f);
    if (x > viewport.x - width)
        x = viewport.x - width;
    y = std::max(y, 0.0f);
    if (y > viewport.y - height)
        y = viewport.y - height;
    if (width > viewport.x)
        width *= 0.8f;
    if (height > viewport.y)
        height *= 0.8f;
    width = std::max(width, 200.0f);
    height = std::max(height, 200.0f);
    ImGui::SetWindowPos(ImVec2(x, y));
    ImGui::SetWindowSize(ImVec2(width, height));
}

void StandardWindow::presetsGui(const std::string& name, bool& load, bool& save)
{
    static const char* const letters[] = {"A", "B", "C", "D"};
    presetSelIdx = std::clamp(presetSelIdx, 0, 3);
    // In the application-data folder under the caller's stable name, so a preset saved in one run
    // is found in the next whatever the working folder or the window's id.
    presetFile = (ControlSingleton::appDataDir() / fmt::format("{}_Preset_{}.xml", name, letters[presetSelIdx])).string();
    // Both buttons always, Load greyed while there is nothing to load, so that neither moves
    // under the pointer when the first preset is saved.
    std::error_code ec;
    const bool exists = std::filesystem::exists(presetFile, ec);
    const char* loadLabel = translate_string_with_context("presets", "Load");
    if (!exists)
        ImGui::BeginDisabled();
    load = ImGui::Button(loadLabel) && exists;
    GuiCompat::recordLastItem(loadLabel, false, exists);
    if (!exists)
        ImGui::EndDisabled();
    ImGui::SameLine();
    save = GuiCompat::Button(translate_string_with_context("presets", "Save"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(GuiCompat::comboWidth({"A", "B", "C", "D"}));
    ImGui::Combo(translate_string_with_context("presets", "Preset"), &presetSelIdx, letters, 4);
}

std::string HardwareGui::className() { return "HardwareGui"; }
void HardwareGui::Initialize() { StandardWindow::Initialize(); }
void HardwareGui::UnInitialize() { StandardWindow::UnInitialize(); }

std::string SingleControllerHardwareGui::className() { return "HardwareGui"; }

SingleControllerHardwareGui::~SingleControllerHardwareGui()
{
    // The controller may outlive the window through other owners: it must not call back here.
    if (controller)
        controller->setDisconnectCallback(nullptr);
}

void SingleControllerHardwareGui::Initialize()
{
    HardwareGui::Initialize();
    guiThread = std::this_thread::get_id();
}

void SingleControllerHardwareGui::UnInitialize()
{
    HardwareGui::UnInitialize();
    if (controller) {
        if (controller->isConnected())
            doControllerDisconnect(true);
        else
            // Waits for a disconnection another thread may still be running, so that its
            // callback is over before the window goes.
            controller->disconnect(true);
        connectionPass();
        controller->setDisconnectCallback(nullptr);
        if (controlSystem)
            controlSystem->removeDeviceController(controller.get());
    }
    releasePort();
}

void SingleControllerHardwareGui::setupDevices() {}
void SingleControllerHardwareGui::onConnected() {}
void SingleControllerHardwareGui::Disconnect() {}
void SingleControllerHardwareGui::commandPass() {}

void SingleControllerHardwareGui::disconnectionCallback(bool expected)
{
    if (!expected && !connecting)
        connectionLost = true;
    if (std::this_thread::get_id() == guiThread) {
        disconnectHandled = true;
        Disconnect();
    } else {
        disconnectPending = true;
    }
}

void SingleControllerHardwareGui::pollSerialPorts()
{
    // The panel's kind was fixed when its controller was made: a simulated panel has only the
    // simulated entry, a real one only the system's ports, whatever the switch says now.
    if (controller && controller->isSimulated())
        availablePorts = {simulatedPort};
    else
        availablePorts = systemPorts();
}

std::vector<std::string> SingleControllerHardwareGui::systemPorts() { return pollSystemSerialPorts(); }

void SingleControllerHardwareGui::releasePort()
{
    if (!owner || !controller)
        return;
    auto entry = owner->portOwners.find(controller->port);
    if (entry != owner->portOwners.end() && entry->second == this)
        entry->second = nullptr;
}

void SingleControllerHardwareGui::doControllerDisconnect(bool expected)
{
    // Only this window's own claim: the port may belong to another panel now.
    releasePort();
    getLogger()->info("doControllerDisconnect called");
    if (controller)
        controller->disconnect(expected);
}

void SingleControllerHardwareGui::connectionPass()
{
    if (!controller)
        return;
    if (disconnectPending.exchange(false))
        Disconnect();
    const bool connected = controller->isConnected();
    if (wasConnected && !connected) {
        pollSerialPorts();
        selectedPortIdx = 0;
        releasePort();
    }
    wasConnected = connected;
    if (connected && owner)
        owner->portOwners[controller->port] = this;
}

void SingleControllerHardwareGui::connectionGui()
{
    connectionPass();
    // Known before the line is drawn, so the frame after a connect already shows it.
    if (controller && !statusIsError)
        statusText = !controller->isConnected() ? std::string()
            : controller->isSimulated()         ? std::string("Connected (simulated)")
                                                : fmt::format("Connected to {}", controller->port);
    if (!statusText.empty()) {
        ImDrawList* drawList = ImGui::GetWindowDrawList();
        drawList->ChannelsSplit(2);
        drawList->ChannelsSetCurrent(1);
        ImGui::PushStyleColor(ImGuiCol_Text, statusIsError ? ImVec4(1, 0, 0, 1) : ImVec4(0, 1, 0, 1));
        // Wrapped at the window's edge: a long error must not widen the window.
        ImGui::TextWrapped("%s", statusText.c_str());
        ImGui::PopStyleColor();
        GuiCompat::recordLastItem(statusText.c_str());
        drawList->ChannelsSetCurrent(0);
        drawList->AddRectFilled(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), 0x80000000);
        drawList->ChannelsMerge();
    }

    if (!controller)
        return;

    if (controller->isConnected()) {
        if (GuiCompat::Button(translate_string_with_context("connections_menu", "Disconnect")))
            doControllerDisconnect(true);
        return;
    }

    if (availablePorts.empty()) {
        GuiCompat::TextUnformatted(noPortsText);
        GuiCompat::recordLastItem(noPortsText.c_str());
    } else {
        if (selectedPortIdx < 0 || selectedPortIdx >= static_cast<int>(availablePorts.size()))
            selectedPortIdx = 0;
        std::vector<std::string> entries;
        for (const std::string& path : availablePorts) {
            std::string ownerText;
            if (owner) {
                auto entry = owner->portOwners.find(path);
                if (entry != owner->portOwners.end() && entry->second)
                    ownerText = fmt::format("({})", entry->second->friendlyName);
            }
            entries.push_back(fmt::format("{} {}", path, ownerText));
        }
        // Wide enough for the port's whole name, whatever the window's width.
        ImGui::SetNextItemWidth(GuiCompat::comboWidth(availablePorts));
        if (ImGui::BeginCombo(portLabel.c_str(), availablePorts[selectedPortIdx].c_str())) {
            for (int i = 0; i < static_cast<int>(availablePorts.size()); ++i) {
                const std::string& entryLabel = entries[i];
                const bool selected = i == selectedPortIdx;
                ImGui::PushID(i);
                if (ImGui::Selectable(entryLabel.c_str(), selected))
                    selectedPortIdx = i;
                GuiCompat::recordLastItem(entryLabel.c_str());
                if (selected)
                    ImGui::SetItemDefaultFocus();
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        GuiCompat::recordLastItem(portLabel.c_str());
    }
    ImGui::SameLine();
    if (GuiCompat::Button(translate_string_with_context("common_buttons", "Refresh"))) {
        pollSerialPorts();
        selectedPortIdx = 0;
    }
    if (!availablePorts.empty() && GuiCompat::Button(translate_string_with_context("connections_menu", "Connect")))
        connect();
}

void SingleControllerHardwareGui::connect()
{
    if (selectedPortIdx < 0 || selectedPortIdx >= static_cast<int>(availablePorts.size()))
        selectedPortIdx = 0;
    const std::string port = availablePorts.at(selectedPortIdx);
    // One serial port, one panel; any number of panels may simulate.
    if (owner && port != simulatedPort) {
        auto entry = owner->portOwners.find(port);
        if (entry != owner->portOwners.end() && entry->second && entry->second != this) {
            statusText = fmt::format("{} is in use by {}", port, entry->second->friendlyName);
            statusIsError = true;
            getLogger()->error("Error Connecting to Controller: {}", statusText);
            return;
        }
    }
    disconnectHandled = false;
    connectionLost = false;
    connecting = true;
    struct Connected {
        std::atomic<bool>& connecting;
        ~Connected() { connecting = false; }
    } connected{connecting};
    try {
        controller->port = port;
        if (!controlSystem)
            throw std::runtime_error("The window has no control system");
        controlSystem->addDeviceController(controller.get());
        setupDevices();
        statusIsError = false;
        controller->setDisconnectCallback([this](bool expected) { disconnectionCallback(expected); });
        controlSystem->initializeController(controller.get());
        onConnected();
        if (owner)
            owner->portOwners[port] = this;
    } catch (const std::exception& error) {
        statusText = error.what();
        statusIsError = true;
        getLogger()->error("Error Connecting to Controller: {}", statusText);
        doControllerDisconnect(false);
        // A controller that never connected calls no callback: the devices set up for it are
        // still the panel's to remove.
        if (!disconnectHandled)
            Disconnect();
        releasePort();
    }
}

} // namespace Kelvara
