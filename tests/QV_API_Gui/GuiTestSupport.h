// Small helpers shared by the control window's tests: windows of test classes and the log buffer.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/DeviceController.h"
#include "QV_API_Gui/GuiTesting.h"
#include "support/BoundedWait.h"
#include "support/LogSearch.h"
#include "QV_API_Gui/StandardWindow.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "support/RoboClawSimulator.h"
#include "tests/QV_API_Gui/TranslationCoverage.h"

namespace qvtest {

// The ports the panels see: a list the test changes while the watchdog reads it.
class PortList {
public:
    PortList()
    {
        Kelvara::setSerialPortLister([this] {
            std::lock_guard lock(mutex);
            return ports;
        });
    }
    ~PortList() { Kelvara::setSerialPortLister(nullptr); }
    void set(std::vector<std::string> list)
    {
        std::lock_guard lock(mutex);
        ports = std::move(list);
    }

private:
    std::mutex mutex;
    std::vector<std::string> ports;
};

// Why the device's last command failed, as its status keeps it ("" when it keeps no reason).
inline std::string lastCommandFailure(Kelvara::DeviceInfo& device)
{
    const std::vector<Kelvara::CommandStatus*> commands = device.commandList();
    return commands.empty() ? std::string() : commands.back()->internals->failureReason();
}

// The column the panel tests drive: standing at count 1500, with its lower limit at count 800,
// where homing zeroes the encoder.
inline void prepareHomableColumn(RoboClawSimulator& device)
{
    device.setVersion("USB Roboclaw 2x7a v4.1.34\n");
    device.setPinModes(0, 4, 5);
    device.setCountsPerSecondPerDrive(20);
    device.setEncoder(1500);
    device.setEndStops(800, 1e9);
}

// A window opened in the harness's registry as the Devices menu would, drawn for two frames.
template <typename Window>
std::shared_ptr<Window> openWindow(Kelvara::GuiFrameHarness& gui, std::shared_ptr<Window> window)
{
    gui.objects().InstantiateGui(window);
    window->uniqueGUIId = gui.objects().nextGUIId++;
    gui.objects().windows.push_back(window);
    gui.frame();
    gui.frame();
    return window;
}

// Frames until the condition holds; false when it did not within the limit.
inline bool framesUntil(Kelvara::GuiFrameHarness& gui, const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    return waitUntil(
        [&] {
            gui.frame();
            return done();
        },
        scaledForThisRun(limit));
}

// A device panel on frames without GL, opened with `device` (a simulator on a pseudo-terminal) on
// the one serial port listed.
template <typename Panel, typename Device> class PanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ports.set({device.devicePath()});
        gui.frame();
        panel = openWindow(gui, std::make_shared<Panel>());
    }
    void TearDown() override
    {
        panel->isOpen = false;
        QV_BOUNDED(gui.frame());
    }
    std::string label() const { return Kelvara::ControlInterfaceObjects::windowLabel(*panel); }
    bool click(const std::string& item) { return gui.click(item, label()); }
    bool shows(const std::string& item) { return gui.item(item, label()).has_value(); }
    bool framesUntil(const std::function<bool()>& done) { return qvtest::framesUntil(gui, done); }
    void connect()
    {
        gui.frame();
        ASSERT_TRUE(click("Connect"));
        ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
        gui.frame();
    }

    Device device;
    PortList ports;
    Kelvara::GuiFrameHarness gui;
    std::shared_ptr<Panel> panel;
};

// A window that draws nothing of its own and records what the registry calls.
class RecordingWindow : public Kelvara::StandardWindow {
public:
    std::vector<std::string>* journal = nullptr;
    std::function<void(RecordingWindow&)> onInitialize;
    std::function<void(RecordingWindow&)> onUnInitialize;
    std::function<void(RecordingWindow&)> onGui;

    void Initialize() override
    {
        note("init");
        if (onInitialize)
            onInitialize(*this);
    }
    void UnInitialize() override
    {
        note("uninit");
        if (onUnInitialize)
            onUnInitialize(*this);
    }
    void Gui(const std::string& label) override
    {
        note("gui " + label);
        if (onGui)
            onGui(*this);
    }

private:
    void note(const std::string& what)
    {
        if (journal)
            journal->push_back(friendlyName + ": " + what);
    }
};

class PlainTestWindow : public Kelvara::StandardWindow {
public:
    void Gui(const std::string&) override {}
};
class OtherPlainTestWindow : public Kelvara::StandardWindow {
public:
    void Gui(const std::string&) override {}
};
class DeviceTestWindow : public Kelvara::HardwareGui {
public:
    void Gui(const std::string&) override {}
};

} // namespace qvtest
