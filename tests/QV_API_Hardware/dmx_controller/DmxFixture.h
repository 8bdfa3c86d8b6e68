// A control system with an Enttec controller whose D2XX layer reaches a simulated widget.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/dmx_controller/EntTecController.h"
#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"
#include "support/BoundedWait.h"
#include "support/LogSearch.h"
#include "support/SimulatedDmxWidget.h"

namespace dmxtest {

using qvtest::logCount;

template <typename Controller = Kelvara::EntTecController>
class WidgetFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        Kelvara::d2xx::setD2xxBackend(widget);
        system.addDeviceController(&controller);
    }
    void TearDown() override
    {
        QV_BOUNDED(system.unInitialize());
        Kelvara::d2xx::setD2xxBackend(nullptr);
    }
    // Adds a fixture at `address` and returns it.
    template <typename Device = Kelvara::DMXDeviceInfo> Device& fixture(int address)
    {
        auto device = std::make_shared<Device>();
        device->DMXBaseAddress = address;
        devices.push_back(device);
        controller.addDeviceInfo(device.get());
        return *device;
    }
    // Initialises the controller; false when that fails (the control system then lets it go).
    bool connect()
    {
        try {
            QV_BOUNDED(system.initializeController(&controller));
        } catch (const std::runtime_error&) {
            return false;
        }
        return controller.isConnected();
    }

    std::shared_ptr<qvtest::SimulatedDmxWidget> widget = std::make_shared<qvtest::SimulatedDmxWidget>();
    Kelvara::ControlSystem system;
    Controller controller;
    std::vector<std::shared_ptr<Kelvara::DMXDeviceInfo>> devices;
};

} // namespace dmxtest
