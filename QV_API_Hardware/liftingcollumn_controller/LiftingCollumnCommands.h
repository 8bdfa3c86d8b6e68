// Command packages, state record and status of the lifting column. Each package creates a
// LiftingCollumnMovementStateInfo as its state record and a LiftingCollumnCommandStatus as its
// status. Positions are encoder counts.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStateInfo.h"
#include "QV_API/CommandStatus.h"

namespace QV_API_EXPORT Kelvara {

class LiftingCollumnMovementStateInfo : public MovementStateInfo {
public:
    // The column has stalled: at the lower or upper limit, or under high load. Not served on the
    // network (the base fields are).
    bool isStalled = false;

    std::string className() override;
    static std::string staticClassName();
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

class LiftingCollumnCommandStatus : public CommandStatus {
public:
    std::string className() override;
    static std::string staticClassName();
    // The state record, or null when there is none or it is of another type.
    LiftingCollumnMovementStateInfo* stateInfo();
};

// Uses disp_target (absolute encoder counts), vel_target (a signed fraction of the device's
// maxDutyCycle), trackDisp, trackVel and continuous.
class LiftingCollumnCommandMovementPackage : public MovementCommandPackage {
public:
    // A stall is expected (homing against an end stop): it ends the move successfully and is not
    // reported.
    bool expectStall = false;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<CommandStateInfo> createCommandStateInfo() override;
    std::shared_ptr<CommandStatus> createCommandStatus() override;
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    // expectStall is passed through the update package but not served.
    void visitFields(FieldVisitor& v) override;
#endif
};

class LiftingCollumnCommandSetEncoderPos : public DeviceCommandPackage {
public:
    // The encoder count to set.
    int counts = 0;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<CommandStateInfo> createCommandStateInfo() override;
    std::shared_ptr<CommandStatus> createCommandStatus() override;
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    // counts is passed through the update package but not served.
    void visitFields(FieldVisitor& v) override;
#endif
};

// Reads the encoder count into the state record's currentPos.
class LiftingCollumnCommandGetEncoderPos : public DeviceCommandPackage {
public:
    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<CommandStateInfo> createCommandStateInfo() override;
    std::shared_ptr<CommandStatus> createCommandStatus() override;
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
};

} // namespace Kelvara
