/*
 * Defines the packages for moving a Zaber axis and for setting or getting a stored key, along with
 * the record that holds a key's value. The two storage commands create the same kind of record and
 * a plain status, through two shared helpers. Each package lists its fields for a visitor, base
 * class first, and can duplicate itself. The free functions at the end turn a generic package
 * pointer back into its concrete type.
 */
#include "QV_API_Hardware/zaber_controller/ZaberCommands.h"

namespace Kelvara {

std::string ZaberCommandSetAxisMovement::className() { return staticClassName(); }
std::string ZaberCommandSetAxisMovement::staticClassName() { return "ZaberCommandSetAxisMovement"; }
std::shared_ptr<DeviceCommandPackage> ZaberCommandSetAxisMovement::createSharedPtr()
{
    // Built from *this, so the duplicate starts with this package's settings and not with
    // defaults.
    return std::make_shared<ZaberCommandSetAxisMovement>(*this);
}
void ZaberCommandSetAxisMovement::visitFields(FieldVisitor& v)
{
    MovementCommandPackage::visitFields(v);
    v.field("doNativeHome", doNativeHome, Field_NotServed);
    v.field("zaberAxisId", zaberAxisId, Field_NotServed);
}

std::string ZaberCommandStorageKeyStateInfo::className() { return staticClassName(); }
std::string ZaberCommandStorageKeyStateInfo::staticClassName() { return "ZaberCommandStorageKeyStateInfo"; }
void ZaberCommandStorageKeyStateInfo::visitFields(FieldVisitor& v)
{
    CommandStateInfo::visitFields(v);
    v.field("value", value, Field_NotServed);
}

namespace {
// One record type serves both storage commands, so code reading `value` needs the same cast for
// either.
std::shared_ptr<CommandStateInfo> newStorageState() { return std::make_shared<ZaberCommandStorageKeyStateInfo>(); }
// There is no typed status here, so a caller has to cast the state record itself to reach `value`.
std::shared_ptr<CommandStatus> newStatus() { return std::make_shared<CommandStatus>(); }
} // namespace

std::string ZaberCommandSetStorageKey::className() { return staticClassName(); }
std::string ZaberCommandSetStorageKey::staticClassName() { return "ZaberCommandSetStorageKey"; }
std::shared_ptr<CommandStateInfo> ZaberCommandSetStorageKey::createCommandStateInfo() { return newStorageState(); }
std::shared_ptr<CommandStatus> ZaberCommandSetStorageKey::createCommandStatus() { return newStatus(); }
std::shared_ptr<DeviceCommandPackage> ZaberCommandSetStorageKey::createSharedPtr()
{
    // The copy constructor takes `key` and `number` along, although visitFields marks both
    // Field_NotCloned.
    return std::make_shared<ZaberCommandSetStorageKey>(*this);
}
void ZaberCommandSetStorageKey::visitFields(FieldVisitor& v)
{
    DeviceCommandPackage::visitFields(v);
    // The flags differ on purpose of use: `key` is kept off the network, while `number` lacks
    // Field_NotServed and is only left out of cloning.
    v.field("key", key, Field_NotServed | Field_NotCloned);
    v.field("number", number, Field_NotCloned);
}

std::string ZaberCommandGetStorageKey::className() { return staticClassName(); }
std::string ZaberCommandGetStorageKey::staticClassName() { return "ZaberCommandGetStorageKey"; }
std::shared_ptr<CommandStateInfo> ZaberCommandGetStorageKey::createCommandStateInfo() { return newStorageState(); }
std::shared_ptr<CommandStatus> ZaberCommandGetStorageKey::createCommandStatus() { return newStatus(); }
std::shared_ptr<DeviceCommandPackage> ZaberCommandGetStorageKey::createSharedPtr()
{
    return std::make_shared<ZaberCommandGetStorageKey>(*this);
}
void ZaberCommandGetStorageKey::visitFields(FieldVisitor& v)
{
    DeviceCommandPackage::visitFields(v);
    v.field("key", key, Field_NotServed | Field_NotCloned);
}

std::shared_ptr<ZaberCommandSetAxisMovement> As_ZaberCommandSetAxisMovement(std::shared_ptr<DeviceCommandPackage> obj)
{
    // Here and in the two casts below, the result shares ownership with `obj`; it is empty when
    // `obj` is empty or holds another type, so test it before use.
    return std::dynamic_pointer_cast<ZaberCommandSetAxisMovement>(obj);
}
std::shared_ptr<ZaberCommandSetStorageKey> As_ZaberCommandSetStorageKey(std::shared_ptr<DeviceCommandPackage> obj)
{
    return std::dynamic_pointer_cast<ZaberCommandSetStorageKey>(obj);
}
std::shared_ptr<ZaberCommandGetStorageKey> As_ZaberCommandGetStorageKey(std::shared_ptr<DeviceCommandPackage> obj)
{
    return std::dynamic_pointer_cast<ZaberCommandGetStorageKey>(obj);
}

} // namespace Kelvara
