// The axis configuration the Zaber-based panels share: what makes their devices and tracking
// packages, and the per-slot lists of statuses and devices that connecting, disconnecting and the
// CSV copy walk over.
#pragma once

#include "QV_API/Export.h"

#include <vector>

namespace QV_API_EXPORT Kelvara {

class CommandStatus;
class ZaberDeviceInfo;

class ZaberConfigBase {
public:
    // Makes the device and axis objects of the configured axes.
    virtual void createDevices() = 0;
    // Makes one movement package per existing device.
    virtual void createCommandPackages() = 0;
    // One entry per axis slot, nulls included.
    virtual std::vector<CommandStatus*> allCommandStatus() = 0;
    virtual std::vector<ZaberDeviceInfo*> allDevices() = 0;

protected:
    // Not deleted through the base: a configuration is a member of its panel.
    ~ZaberConfigBase() = default;
};

} // namespace Kelvara
