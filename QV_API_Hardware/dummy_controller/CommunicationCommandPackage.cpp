/*
 * Supplies the package's class name through both the virtual and the static call, creates blank
 * packages of the same type, and shows a visitor the base fields before outgoingBuffer.
 */
#include "QV_API_Hardware/dummy_controller/CommunicationCommandPackage.h"

namespace Kelvara {

std::string CommunicationCommandPackage::className() { return staticClassName(); }
std::string CommunicationCommandPackage::staticClassName() { return "CommunicationCommandPackage"; }

std::shared_ptr<DeviceCommandPackage> CommunicationCommandPackage::createSharedPtr()
{
    return std::make_shared<CommunicationCommandPackage>();
}

void CommunicationCommandPackage::visitFields(FieldVisitor& v)
{
    DeviceCommandPackage::visitFields(v);
    v.field("outgoingBuffer", outgoingBuffer, Field_NotCloned);
}

} // namespace Kelvara
