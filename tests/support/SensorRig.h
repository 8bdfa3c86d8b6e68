// A connected sensor controller with its one device against a simulated sensor on a pty, for the
// tests of the single-sensor serial families. The port watchdog lists the simulator's folder of
// links; disconnect callbacks are recorded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "support/BoundedWait.h"
#include "support/Pty.h"

namespace qvtest {

template <class Controller, class Device, class Simulator> class SensorRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        Kelvara::setSerialPortLister([folder = sensor.linkFolder()] { return listFolder(folder); });
        controller.port = sensor.devicePath();
        controller.setDisconnectCallback([this](bool expected) {
            expectedFlags.push_back(expected);
            ++disconnects;
        });
        system.addDeviceController(&controller);
    }
    void TearDown() override
    {
        QV_BOUNDED(system.unInitialize());
        Kelvara::setSerialPortLister(nullptr);
    }
    void connect()
    {
        controller.addDeviceInfo(&device);
        QV_BOUNDED(system.initializeDevices());
        ASSERT_TRUE(controller.isConnected());
    }
    // The controller lost its link: it was disconnected once, unexpectedly, and stays so.
    void expectLostOnce()
    {
        ASSERT_TRUE(waitUntil([&] { return disconnects.load() == 1; }));
        EXPECT_FALSE(controller.isConnected());
        QV_BOUNDED(system.unInitialize());
        EXPECT_EQ(disconnects.load(), 1);
        EXPECT_EQ(expectedFlags, std::vector<bool>{false});
    }

    Simulator sensor;
    Kelvara::ControlSystem system;
    Controller controller;
    Device device;
    std::vector<bool> expectedFlags; // written by the thread that disconnects, read after it counted
    std::atomic<int> disconnects{0};
};

// A controller carrying two devices does not connect, and says so with the count.
template <class Controller, class Device> void expectTwoDevicesRefused(bool simulated, const std::string& message)
{
    Kelvara::ControlSystem system;
    Controller controller;
    controller.setSimulated(simulated);
    controller.port = "/nonexistent/tty.sensor";
    Device first, second;
    controller.addDeviceInfo(&first);
    controller.addDeviceInfo(&second);
    system.addDeviceController(&controller);
    try {
        system.initializeDevices();
        ADD_FAILURE() << "two devices accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(controller.isConnected());
}

} // namespace qvtest
