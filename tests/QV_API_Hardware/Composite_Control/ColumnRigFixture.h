// A lifting column (the RoboClaw simulator) and a Zaber chain (the emulator), both on
// pseudo-terminals, for the rigs that combine them.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/SerialPortList.h"
#include "support/RoboClawSimulator.h"
#include "support/ZaberEmulator.h"
#include "FramingTestSupport.h"

namespace framingtest {

constexpr uint8_t cmdForward = 0, cmdBackward = 1, cmdSetEncoder = 22;

class ColumnAndStages : public ::testing::Test {
protected:
    explicit ColumnAndStages(std::vector<qvtest::ZaberEmulator::DeviceConfig> devices) : chain(std::move(devices), "ttyZaber")
    {
        // Fast enough to keep the tests short.
        roboClaw.setCountsPerSecondPerDrive(20);
    }
    void SetUp() override
    {
        const std::string folder = chain.linkFolder();
        Kelvara::setSerialPortLister([folder] { return qvtest::listFolder(folder); });
    }
    void TearDown() override
    {
        QV_BOUNDED(system.unInitialize());
        Kelvara::setSerialPortLister(nullptr);
    }
    // Drive commands the column received.
    size_t drives()
    {
        return roboClaw.requestsFor(cmdForward).size() + roboClaw.requestsFor(cmdBackward).size();
    }
    // No stage of the chain got a move and the column got no drive.
    void expectNothingMoved(std::initializer_list<int> addresses)
    {
        for (int address : addresses)
            EXPECT_TRUE(moveTargets_mm(chain.commands(address)).empty()) << address;
        EXPECT_EQ(drives(), 0u);
    }
    // Encoder values the column was set to, in order.
    std::vector<int32_t> encoderSets()
    {
        std::vector<int32_t> out;
        for (const auto& r : roboClaw.requestsFor(cmdSetEncoder))
            if (r.data.size() >= 4)
                out.push_back(int32_t(uint32_t(r.data[0]) << 24 | uint32_t(r.data[1]) << 16 | uint32_t(r.data[2]) << 8 |
                                      uint32_t(r.data[3])));
        return out;
    }

    qvtest::ZaberEmulator chain;
    qvtest::RoboClawSimulator roboClaw;
    Kelvara::ControlSystem system;
};

} // namespace framingtest
