// A command to communicate with a device over its link.
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QV_API/CommandPackages.h"

namespace QV_API_EXPORT Kelvara {

class CommunicationCommandPackage : public DeviceCommandPackage {
public:
    // Bytes to send; the loop-back test sends its own.
    std::vector<uint8_t> outgoingBuffer;

    std::string className() override;
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
    static std::string staticClassName();
#ifndef SWIG
    // outgoingBuffer has no network form and is not passed through the update package.
    void visitFields(FieldVisitor& v) override;
#endif
};

} // namespace Kelvara
