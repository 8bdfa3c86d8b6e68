// Framing rigs: several axes of different controllers moved together so that a chart or a camera
// mount takes a position given in the rig's own frames. A rig creates, registers and owns its
// controllers and devices (in its internals) and keeps every package it creates for its own
// lifetime, so the statuses the control system holds stay valid. Every operation runs on the
// caller's thread and blocks until its moves have ended.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>
#include <vector>

#include "QV_API/CommandPackages.h"
#include "QV_API/CommandStatus.h"

namespace QV_API_EXPORT Kelvara {

class ApiCommandPackage;
class ControlSystem;
// The controllers and devices the rigs are made of.
class LiftingCollumnController;
class LiftingCollumnDeviceInfo;
class zaberController;
class ZaberDeviceInfo;
class ZaberAxisInfo;

class CompositeFrameBase {
public:
    // Null until initialize.
    ControlSystem* system = nullptr;

    virtual std::string className();
    virtual ~CompositeFrameBase();
    static std::string staticClassName();
};

#ifndef SWIG
// What a rig owns: its controllers, devices and axis descriptions (declared by each rig) and the
// packages it created. The packages are declared here, so they outlive the devices whose
// statuses point at them.
class CompositeFrameBaseInternals {
public:
    std::vector<std::shared_ptr<ApiCommandPackage>> keptPackages;

    virtual ~CompositeFrameBaseInternals();
    virtual void initialize();
    // Keeps the package for the rig's lifetime and returns it.
    template <typename Package>
    std::shared_ptr<Package> keep(std::shared_ptr<Package> package)
    {
        keptPackages.push_back(package);
        return package;
    }
};
#endif

// An interface over a set of commands run together; offered to the bindings, not implemented here.
class CompositeCommandStatusSet : public CommandStatusControlMethods {
public:
    std::string className() override;
    bool update(bool stepped = false) override = 0;
    static std::string staticClassName();
};

class KTRFramingCommandStatusSet : public CompositeCommandStatusSet {
public:
    CommandStatus* xAxis = nullptr;
    CommandStatus* zAxis = nullptr;

    std::string className() override;
    static std::string staticClassName();
};

} // namespace Kelvara
