/*
 * Gives the lifting column's packages their names, copies and field lists, and ties them to one
 * kind of state record and one kind of status. A package creates both for its command; the
 * controller then writes positions and the stall flag into the record, and callers read them
 * through the status's stateInfo.
 */
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnCommands.h"

namespace Kelvara {

namespace {
// Every package of the family reports through the family's record and status.
std::shared_ptr<CommandStateInfo> newState() { return std::make_shared<LiftingCollumnMovementStateInfo>(); }
// LiftingCollumnDeviceInfo::addCommand casts its result to this type, so a package that created
// another status would make it return null.
std::shared_ptr<CommandStatus> newStatus() { return std::make_shared<LiftingCollumnCommandStatus>(); }
} // namespace

std::string LiftingCollumnMovementStateInfo::className() { return staticClassName(); }
std::string LiftingCollumnMovementStateInfo::staticClassName() { return "LiftingCollumnMovementStateInfo"; }
void LiftingCollumnMovementStateInfo::visitFields(FieldVisitor& v)
{
    // The base's fields are visited first; without this call the position fields would drop out of
    // the visit.
    MovementStateInfo::visitFields(v);
    v.field("isStalled", isStalled, Field_NotServed);
}

std::string LiftingCollumnCommandStatus::className() { return staticClassName(); }
std::string LiftingCollumnCommandStatus::staticClassName() { return "LiftingCollumnCommandStatus"; }
LiftingCollumnMovementStateInfo* LiftingCollumnCommandStatus::stateInfo()
{
    // The class name in front of the call is needed: without it the method would call itself
    // without end.
    return dynamic_cast<LiftingCollumnMovementStateInfo*>(CommandStatus::stateInfo());
}

std::string LiftingCollumnCommandMovementPackage::className() { return staticClassName(); }
std::string LiftingCollumnCommandMovementPackage::staticClassName() { return "LiftingCollumnCommandMovementPackage"; }
std::shared_ptr<CommandStateInfo> LiftingCollumnCommandMovementPackage::createCommandStateInfo() { return newState(); }
std::shared_ptr<CommandStatus> LiftingCollumnCommandMovementPackage::createCommandStatus() { return newStatus(); }
std::shared_ptr<DeviceCommandPackage> LiftingCollumnCommandMovementPackage::createSharedPtr()
{
    // Copied from this package, so the copy starts with its current targets and flags, expectStall
    // included.
    return std::make_shared<LiftingCollumnCommandMovementPackage>(*this);
}
void LiftingCollumnCommandMovementPackage::visitFields(FieldVisitor& v)
{
    MovementCommandPackage::visitFields(v);
    v.field("expectStall", expectStall, Field_NotServed);
}

std::string LiftingCollumnCommandSetEncoderPos::className() { return staticClassName(); }
std::string LiftingCollumnCommandSetEncoderPos::staticClassName() { return "LiftingCollumnCommandSetEncoderPos"; }
// A movement record although nothing moves, so callers read the result of any column command
// through the same type.
std::shared_ptr<CommandStateInfo> LiftingCollumnCommandSetEncoderPos::createCommandStateInfo() { return newState(); }
std::shared_ptr<CommandStatus> LiftingCollumnCommandSetEncoderPos::createCommandStatus() { return newStatus(); }
std::shared_ptr<DeviceCommandPackage> LiftingCollumnCommandSetEncoderPos::createSharedPtr()
{
    return std::make_shared<LiftingCollumnCommandSetEncoderPos>(*this);
}
void LiftingCollumnCommandSetEncoderPos::visitFields(FieldVisitor& v)
{
    DeviceCommandPackage::visitFields(v);
    v.field("counts", counts, Field_NotServed);
}

std::string LiftingCollumnCommandGetEncoderPos::className() { return staticClassName(); }
std::string LiftingCollumnCommandGetEncoderPos::staticClassName() { return "LiftingCollumnCommandGetEncoderPos"; }
// ReadEncoderPosition stores the count in a movement record's currentPos and fails when the
// command has no such record.
std::shared_ptr<CommandStateInfo> LiftingCollumnCommandGetEncoderPos::createCommandStateInfo() { return newState(); }
std::shared_ptr<CommandStatus> LiftingCollumnCommandGetEncoderPos::createCommandStatus() { return newStatus(); }
std::shared_ptr<DeviceCommandPackage> LiftingCollumnCommandGetEncoderPos::createSharedPtr()
{
    return std::make_shared<LiftingCollumnCommandGetEncoderPos>(*this);
}

} // namespace Kelvara
