// The stage types the Zaber layer converts units for, as data: the built-in table (the resource
// package's "zaber/zaber_device_types.json") with the user's "zaber_device_types.json" in the
// application-data folder laid over it, so a stage the library does not know can be added without a
// rebuild. Both files have the form
//   {"types": [{"id": 43211, "name": "…", "type": "linear" | "rotary", "microstep_size": 0.000047625}]}
// where `id` is a device id (integrated stage) or a peripheral id and `microstep_size` is
// millimetres (linear) or degrees (rotary) per native unit. A user entry replaces a built-in one of
// the same id. A file that cannot be read as such is reported once (with its path) and ignored.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>
#include <vector>

#include "QV_API_Hardware/zaber_controller/zaber_motion/ZaberMotion.h"

namespace QV_API_EXPORT Kelvara {

using ZaberDeviceType = zaber::motion::DeviceType;

class ZaberDeviceTypes {
public:
    // The name of the user's file and of the built-in entry in the resource package.
    static constexpr const char* userFileName = "zaber_device_types.json";
    static constexpr const char* resourceEntry = "zaber/zaber_device_types.json";

    // The table as it stands: the user's file is read again when it changed since the last call.
    static std::shared_ptr<const ZaberDeviceTypes> current();
    // Where the user's file is looked for.
    static std::string userFilePath();
    // The entries of a types file's text; false with `error` saying what is wrong otherwise.
    static bool parse(const std::string& text, std::vector<ZaberDeviceType>& out, std::string& error);

    explicit ZaberDeviceTypes(std::vector<ZaberDeviceType> entries) : entries(std::move(entries)) {}
    // The entry for a device or peripheral id, or null.
    const ZaberDeviceType* find(int id) const;
    const std::vector<ZaberDeviceType>& all() const { return entries; }

private:
    std::vector<ZaberDeviceType> entries;
};

} // namespace Kelvara
