// Command package, state record and status of the low-light sensor. A command takes one reading,
// or one reading per update step while it is continuous.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStateInfo.h"
#include "QV_API/CommandStatus.h"

namespace QV_API_EXPORT Kelvara {

// A reading as a plain record for the bindings.
class LowLightSensor_DataInfo {
public:
    float fLx = 0;
};

class LowLightSensorUpdateStateInfo : public CommandStateInfo {
public:
    // The latest illuminance in lux.
    float lx = 0;

    std::string className() override;
    static std::string staticClassName();
#ifndef SWIG
    // lx is not served on the network (the base fields are).
    void visitFields(FieldVisitor& v) override;
#endif
};

class LowLightSensorCommandStatus : public CommandStatus {
public:
    std::string className() override;
    static std::string staticClassName();
    // The state record, or null when there is none or it is of another type.
    LowLightSensorUpdateStateInfo* stateInfo();
};

// continuous: a reading per update step until stopped; otherwise one reading.
class LowLightSensorCommand_Update : public DeviceCommandPackage {
public:
    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<CommandStateInfo> createCommandStateInfo() override;
    std::shared_ptr<CommandStatus> createCommandStatus() override;
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
    // Nothing is exchanged with the network.
    void syncFromNetwork(CommandStatus* status) override;
};

} // namespace Kelvara
