// Axis descriptions, command packages and the storage-key state record of the Zaber stages.
// Linear axes work in millimetres, rotary axes in degrees.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStateInfo.h"
#include "QV_API/CommandStatus.h"

namespace QV_API_EXPORT Kelvara {

// Limits of one axis.
class PhysicalAxisControlInfo {
public:
    float minPosLimit = 0;
    float maxPosLimit = 0;
    float minVelLimit = 1;
    float maxVelLimit = 50;
    float minAccLimit = 1;
    float maxAccLimit = 10;
    // A rotary axis (degrees) rather than a linear one (millimetres).
    bool isRadial = false;
    // Already added to a device: an axis description belongs to one device.
    bool submittedToApi = false;
};

class ZaberAxisInfo : public PhysicalAxisControlInfo {
public:
    std::string alias;
    // Index of the axis within its device; the device's axis number is apiAxisIdx + 1.
    int apiAxisIdx = 0;
};

// Moves (or homes) one axis of a Zaber device and keeps it on the package's targets.
class ZaberCommandSetAxisMovement : public MovementCommandPackage {
public:
    // Home the axis instead of moving it to disp_target.
    bool doNativeHome = false;
    // Axis number on the device, from 1: one of the axis descriptions added to the device.
    int zaberAxisId = 1;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

class ZaberCommandStorageKeyStateInfo : public CommandStateInfo {
public:
    float value = 0;

    std::string className() override;
    static std::string staticClassName();
#ifndef SWIG
    // value is not served.
    void visitFields(FieldVisitor& v) override;
#endif
};

// Writes `number` under `key` in the device storage (a one-shot command).
class ZaberCommandSetStorageKey : public DeviceCommandPackage {
public:
    std::string key;
    float number = 0;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<CommandStateInfo> createCommandStateInfo() override;
    std::shared_ptr<CommandStatus> createCommandStatus() override;
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    // number is taken from the network; neither key nor number is cloned.
    void visitFields(FieldVisitor& v) override;
#endif
};

// Reads the number under `key` from the device storage into the state record's value.
class ZaberCommandGetStorageKey : public DeviceCommandPackage {
public:
    std::string key;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<CommandStateInfo> createCommandStateInfo() override;
    std::shared_ptr<CommandStatus> createCommandStatus() override;
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

// Down-casts for the bindings: the same object under its derived type, or empty.
std::shared_ptr<ZaberCommandSetAxisMovement> As_ZaberCommandSetAxisMovement(std::shared_ptr<DeviceCommandPackage> obj);
std::shared_ptr<ZaberCommandSetStorageKey> As_ZaberCommandSetStorageKey(std::shared_ptr<DeviceCommandPackage> obj);
std::shared_ptr<ZaberCommandGetStorageKey> As_ZaberCommandGetStorageKey(std::shared_ptr<DeviceCommandPackage> obj);

} // namespace Kelvara
