// Shared setup of the control-core tests: one control system with one controller (the fake family
// unless a test names another) holding two devices, initialised; a look into the in-memory log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/BoundedWait.h"
#include "support/FakeDrivers.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/QV_API.h"

namespace qvtest {

// Whether a record with exactly this text was logged, on that logger (any when empty), at that
// level or above.
inline bool logged(const std::string& text, const std::string& loggerName = "",
                   int minLevel = spdlog::level::trace)
{
    auto runtime = Kelvara::ControlSingleton::GetInstance();
    std::lock_guard lock(runtime->logBufferMutex);
    for (const auto& record : runtime->logMessages)
        if (record.message == text && (loggerName.empty() || record.loggerName == loggerName) &&
            record.level >= minLevel)
            return true;
    return false;
}

template <typename Controller> class ControlFixtureOf : public ::testing::Test {
public:
    Kelvara::ControlSystem system;
    Controller controller;
    FakeDeviceInfo deviceA;
    FakeDeviceInfo deviceB;

    void SetUp() override
    {
        controller.addDeviceInfo(&deviceA);
        controller.addDeviceInfo(&deviceB);
        system.addDeviceController(&controller);
        system.initializeDevices();
    }

    void TearDown() override
    {
        if (controller.isConnected())
            QV_BOUNDED(controller.disconnect(true));
    }

    Kelvara::CommandStatus* add(Kelvara::DeviceCommandPackage& package, FakeDeviceInfo& device)
    {
        return system.addDeviceCommand(&device, &package);
    }

    // A package that lives as long as the fixture's devices and their statuses.
    FakeCommandPackage& newPackage()
    {
        packages.push_back(std::make_unique<FakeCommandPackage>());
        return *packages.back();
    }

private:
    std::vector<std::unique_ptr<FakeCommandPackage>> packages;
};

class ControlFixture : public ControlFixtureOf<FakeController> {};

} // namespace qvtest
