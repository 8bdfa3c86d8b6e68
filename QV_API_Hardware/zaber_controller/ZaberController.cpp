/*
 * Drives Zaber stages on a serial port, or one simulator per device, for moves, homing and number
 * storage. Init opens the port, detects the devices, matches them to the device descriptions by
 * address and reads the limits that targets are later clamped to. Storage commands finish inside
 * issueCommand; movements go through StartTrackingCommand, which issues the first move and hands
 * trackingPass and bringToRest to the command loop. Both find their command through the device's
 * activeCommand, which must be set beforehand. Matched devices point into the controller's
 * detected list, so a match lasts no longer than that list.
 */
#include "QV_API_Hardware/zaber_controller/ZaberController.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/zaber_controller/ZaberDeviceTypes.h"

namespace Kelvara {

namespace {

using zaber::motion::AxisType;
using zaber::motion::MotionLibException;
using zaber::motion::Units;
namespace ascii = zaber::motion::ascii;
using Clock = std::chrono::steady_clock;

constexpr int baudRate = 115200;
// The limit given to waitStep, in the tracking passes and while braking, so that cancellation and
// the stop deadline are still looked at regularly when the simulator is slow to step.
constexpr auto simPassLimit = std::chrono::milliseconds(20);
// How often a stopped axis is asked whether it has come to rest.
constexpr auto restPoll = std::chrono::milliseconds(5);

// Limits, targets and measured positions all go through this one choice of unit, so they can be
// compared directly: 12.5 is 12.5 mm on a linear axis and 12.5 degrees on a rotary one.
Units positionUnit(bool rotary) { return rotary ? Units::ANGLE_DEGREES : Units::LENGTH_MILLIMETRES; }
Units velocityUnit(bool rotary)
{
    return rotary ? Units::ANGULAR_VELOCITY_DEGREES_PER_SECOND : Units::VELOCITY_MILLIMETRES_PER_SECOND;
}
Units accelerationUnit(bool rotary)
{
    return rotary ? Units::ANGULAR_ACCELERATION_DEGREES_PER_SECOND_SQUARED
                  : Units::ACCELERATION_MILLIMETRES_PER_SECOND_SQUARED;
}

// Sets "accel" on the axis in the axis type's unit; an axis of another type takes nothing.
void setAccel(ascii::Axis& axis, double value)
{
    const AxisType type = axis.getAxisType();
    if (type == AxisType::LINEAR || type == AxisType::ROTARY)
        axis.getSettings().set("accel", value, accelerationUnit(type == AxisType::ROTARY));
}

// Tries a value by really setting it: an accepted value stays in force on the axis afterwards, a
// refused one shows up as the library's exception. Used to search for the acceleration range at
// init.
bool acceptsAccel(ascii::Axis& axis, double value)
{
    try {
        setAccel(axis, value);
        return true;
    } catch (const MotionLibException&) {
        return false;
    }
}

// Position, speed and acceleration after clamping, in the axis's own units. The tracking code
// compares these, not the raw package values, with what was last issued.
struct Targets {
    float pos;
    float vel;
    float acc;
};

// Opens the port with the stage types as they stand now (the user's file may have changed).
std::shared_ptr<ascii::Connection> openConnection(const std::string& port)
{
    auto connection = ascii::Connection::openSerialPort(port, baudRate, false);
    // The lookup holds the stage types in its own capture, so they live as long as the connection
    // does; later changes to the user's file count from the next opened connection on.
    connection->setDeviceTypeLookup([types = ZaberDeviceTypes::current()](int id) { return types->find(id); });
    return connection;
}

Targets clampTargets(const MovementCommandPackage& package, const ZaberAxisInfo& axis)
{
    // Bounds given the wrong way round still give a value inside them.
    auto clamp = [](float v, float lo, float hi) { return std::clamp(v, std::min(lo, hi), std::max(lo, hi)); };
    // With position limits 0 and 150, a disp_target of 200 becomes 150 and -5 becomes 0. Limits
    // entered as 150 and 0 give the same results, where std::clamp alone would have undefined
    // behaviour.
    return {clamp(package.disp_target, axis.minPosLimit, axis.maxPosLimit),
            clamp(package.vel_target, axis.minVelLimit, axis.maxVelLimit),
            clamp(package.acc_target, axis.minAccLimit, axis.maxAccLimit)};
}

} // namespace

// ---- device ----

ZaberDeviceInfo::ZaberDeviceInfo() : internals(std::make_shared<ZaberDeviceInfoInternal>()) {}
ZaberDeviceInfo::~ZaberDeviceInfo() = default;
std::string ZaberDeviceInfo::className() { return staticClassName(); }
std::string ZaberDeviceInfo::staticClassName() { return "ZaberDeviceInfo"; }

// Accepts axis movement packages only; another type, or null, ends in the exception, since the
// cast then yields null. A null return is therefore the ordinary outcome here, not an error.
DeviceCommandPackage* ZaberDeviceInfo::initializeCommand(DeviceCommandPackage* commandPackage)
{
    auto* move = dynamic_cast<ZaberCommandSetAxisMovement*>(commandPackage);
    if (!move) {
        auto log = controller ? controller->getLogger() : defaultLogger();
        throwLoggerError(log, "ZaberDeviceInfo::initializeCommand: Command Package not compatible with ZaberDeviceInfo");
    }
    // A fresh command starts out aiming at the position read at init, so one issued without
    // setting a target does not send the stage off to 0.
    move->disp_target = initialPosition;
    return nullptr;
}

void ZaberDeviceInfo::AddAxisInfo(ZaberAxisInfo* axisInfo)
{
    auto log = controller ? controller->getLogger() : defaultLogger();
    if (!axisInfo)
        throwLoggerError(log, "ZaberDeviceInfo::AddAxisInfo: no axis given");
    if (axisInfo->submittedToApi)
        throwLoggerError(log, "Axis [{}] Already Submitted to [{}], create a new Axis object to add another.",
                         axisInfo->alias, alias);
    // The pointer itself is kept, so the caller's object must outlive its use here, and init
    // writes the limits into it. The order of adding decides the axis: the third description added
    // gets index 2 and stands for axis number 3.
    axisInfos.push_back(axisInfo);
    axisInfo->submittedToApi = true;
}

CommandStatus* ZaberDeviceInfo::addCommand(DeviceCommandPackage* package) { return addCommandGeneric(package); }

void ZaberControllerInternals::zaberAlertCallback(const zaber::motion::AlertEvent&) {}

// ---- controller ----

zaberController::zaberController() : internals(std::make_shared<ZaberControllerInternals>())
{
    internals->controller = this;
}

std::string zaberController::className() { return staticClassName(); }
std::string zaberController::staticClassName() { return "zaberController"; }

zaberController::~zaberController()
{
    // Tracking loops and simulators call into this controller: they end while it is whole.
    endDeviceCommands();
    connected = false;
    for (DeviceInfo* info : deviceList())
        if (auto* device = dynamic_cast<ZaberDeviceInfo*>(info); device && device->motionSim)
            device->motionSim->stop();
    // Comes last because a command being ended above may still need the open port to stop its
    // axis.
    closeConnection();
}

void zaberController::closeConnection()
{
    // Alerts are cut off before the port closes. The connection object is kept rather than reset,
    // and is null until a port has first been opened, hence the test below.
    internals->alertSubscription.unsubscribe();
    if (mConnection)
        mConnection->close();
}

// Tells a lost port from an ordinary command error, after which the callers disconnect or give up
// waiting. A simulated controller, or one that has not opened a port yet, has no link to lose and
// answers false.
bool zaberController::linkGone() { return !isSimulated() && mConnection && mConnection->isGone(); }

// Lists the address of every detected device with a new axis description in which only isRadial is
// filled, taken from the device's first axis. Returns an empty list on failure, including one
// halfway through the devices, so a caller does not see a partial list.
std::vector<std::pair<int, ZaberAxisInfo>> zaberController::preConnect()
{
    auto log = getLogger();
    std::vector<std::pair<int, ZaberAxisInfo>> found;
    // The devices of a connected controller point into its detected list and use its connection.
    if (isConnected()) {
        log->error("preConnect: {} is connected; disconnect it first", alias);
        return found;
    }
    try {
        mConnection = openConnection(port);
    } catch (const MotionLibException& e) {
        log->error("{}", e.getMessage());
        return found;
    }
    try {
        internals->detectedDevices = mConnection->detectDevices(true);
        for (ascii::Device& device : internals->detectedDevices) {
            ZaberAxisInfo axis;
            axis.isRadial = device.getAxis(1).getAxisType() == AxisType::ROTARY;
            found.emplace_back(device.getDeviceAddress(), axis);
        }
    } catch (const MotionLibException& e) {
        log->error("{}", e.getMessage());
        log->info("Consider power cycling the zaber device.");
        found.clear();
    }
    // Reached after success and failure alike: the port has to be free again before init opens it.
    mConnection->close();
    return found;
}

bool zaberController::init()
{
    if (!DeviceController::init())
        return false;
    // The process id in the name keeps two processes that share a log location from writing into
    // the same file. The library's log output is set for the whole process, not per controller.
    const std::string logFile = logLocation() + "/ZABER_LOG." + std::to_string(::getpid()) + ".txt";
    zaber::motion::Library::setLogOutput(zaber::motion::LogOutputMode::FILE, logFile);

    if (isSimulated()) {
        for (DeviceInfo* info : deviceList()) {
            auto* device = dynamic_cast<ZaberDeviceInfo*>(info);
            if (!device)
                continue;
            device->motionSim = std::make_shared<ZaberMotionSim>();
            for (ZaberAxisInfo* axis : device->axisInfos) {
                axis->maxPosLimit = 1000;
                axis->minPosLimit = axis->isRadial ? -1000 : 0;
                // Speed and acceleration limits are magnitudes: a positive floor keeps every
                // command moving, so it can settle and end.
                axis->maxAccLimit = 50;
                axis->minAccLimit = 1;
                axis->maxVelLimit = 50;
                axis->minVelLimit = 1;
                // There is one simulator per device, not per axis: with several axis descriptions
                // it keeps the values of the last one, while each description keeps its own
                // limits.
                device->motionSim->maxPosition = axis->maxPosLimit;
                device->motionSim->minPosition = axis->minPosLimit;
                device->motionSim->maxVelocity = axis->maxVelLimit;
            }
            // Started only after the loop above, so its first step already runs with the ranges in
            // place.
            device->motionSim->start(simulationStep_s);
        }
        return true;
    }

    bool ok = false;
    // connectDevices can fail by returning false or by throwing, both possibly with the port
    // already open; the two paths close it, and the exception still reaches the caller.
    try {
        ok = connectDevices();
    } catch (...) {
        closeConnection();
        throw;
    }
    if (!ok)
        closeConnection();
    return ok;
}

// Port, detection and stop errors are logged and return false. Once the devices are being matched,
// errors throw instead: a refused setting, an unknown stage type or a described device that was
// not detected.
bool zaberController::connectDevices()
{
    auto log = getLogger();
    // Matched afresh: a match of an earlier init points into a list that is gone.
    std::vector<ZaberDeviceInfo*> devices;
    for (DeviceInfo* info : deviceList()) {
        if (auto* device = dynamic_cast<ZaberDeviceInfo*>(info)) {
            device->zaberDevice = nullptr;
            devices.push_back(device);
        }
    }
    log->info("Opening Port: {}", port);
    try {
        mConnection = openConnection(port);
    } catch (const MotionLibException& e) {
        log->error("{}", e.getMessage());
        return false;
    }
    try {
        internals->detectedDevices = mConnection->detectDevices(true);
    } catch (const MotionLibException& e) {
        log->error("{}", e.getMessage());
        log->info("Consider power cycling the zaber device.");
        return false;
    }
    log->info("Stopping All Devices.");
    try {
        // Everything is stopped before limits and positions are read, so initialPosition is taken
        // from a standing axis and not from one still finishing an earlier move.
        mConnection->stopAll(true);
    } catch (const MotionLibException& e) {
        log->warn("{}", e.getMessage());
        return false;
    }


    for (ascii::Device& zaberDevice : internals->detectedDevices) {
        try {
            zaberDevice.getSettings().set("comm.alert", 1, Units::NATIVE);
            log->info("Initializing Zaber Device: {}", zaberDevice.toString());
            log->info("Firmware version: {}", zaberDevice.getFirmwareVersion().toString());
        } catch (const MotionLibException& e) {
            throwLoggerError(log, "{}", e.getMessage());
        }
        for (ZaberDeviceInfo* device : devices) {
            if (device->zaberDeviceAddress != zaberDevice.getDeviceAddress())
                continue;
            // Points at an element of internals->detectedDevices. Assigning that list again
            // destroys the element, which is why connectDevices sets these pointers to null before
            // it detects anew.
            device->zaberDevice = &zaberDevice;
            log->info("ZaberDeviceInfo alias:{}, apiId:{}, matched to device: {}", device->alias, device->apiDeviceId,
                      zaberDevice.toString());
            // Counted from 0 on every init: the index names the axis read, so a second init
            // (after a disconnection) must read the same axes as the first.
            device->nextAxisIdx = 0;
            for (ZaberAxisInfo* axis : device->axisInfos)
                describeAxis(device, axis);
        }
    }

    // Each described device must have been found at its address. The reverse is not required: a
    // detected device without a description is initialized and then left unmatched.
    for (ZaberDeviceInfo* device : devices)
        if (!device->zaberDevice)
            throwLoggerError(log, "Could Not Find Zaber Device at address {} specified for zaber device info {}",
                             device->zaberDeviceAddress, device->alias);

    // The callback holds the internals weakly: it neither prolongs their life nor touches them
    // once they are gone, should an alert arrive while the controller is being destroyed.
    internals->alertSubscription = mConnection->getAlertEvent().subscribe(
        [weak = std::weak_ptr<ZaberControllerInternals>(internals)](const zaber::motion::AlertEvent& alert) {
            if (auto in = weak.lock())
                in->zaberAlertCallback(alert);
        });
    // Left until every device is matched and described, so the watch on the port does not begin
    // for an init that still throws.
    setupPortPollingThread(watchDogThread, port);
    log->info("Finished Zaber Initializations");
    return true;
}

// Binds one description to the next axis of its matched device and fills in limits, initial
// position and, if empty, the alias. Relies on zaberDevice being set and on being called in the
// order the descriptions were added, since the running index picks the axis.
void zaberController::describeAxis(ZaberDeviceInfo* device, ZaberAxisInfo* axis)
{
    auto log = getLogger();
    // The index first: the axis read below is the one this description stands for.
    axis->apiAxisIdx = device->nextAxisIdx++;
    const int axisNumber = axis->apiAxisIdx + 1;
    log->info("Matching ZaberAxisInfo apiAxisIdx:{}, zaberAxisIdx:{}", axis->apiAxisIdx, axisNumber);

    ascii::Axis zaberAxis;
    try {
        zaberAxis = device->zaberDevice->getAxis(axisNumber);
    } catch (const MotionLibException& e) {
        throwLoggerError(log, "{}", e.getMessage());
    }
    const AxisType type = zaberAxis.getAxisType();
    // Without its type the axis has no units, and no limits: it is not driven at all.
    if (type != AxisType::ROTARY && type != AxisType::LINEAR)
        throwLoggerError(log,
                         "Zaber stage type unknown at address {} axis {} (device id {}, peripheral id {}): add it to {}",
                         device->zaberDevice->getDeviceAddress(), axisNumber, device->zaberDevice->getDeviceId(),
                         zaberAxis.getPeripheralId(), ZaberDeviceTypes::userFilePath());
    // Read in the unit of the axis type, so these limits can clamp disp_target as it stands. They
    // overwrite whatever the user had put into the description.
    try {
        const Units unit = positionUnit(type == AxisType::ROTARY);
        axis->minPosLimit = float(zaberAxis.getSettings().get("limit.min", unit));
        axis->maxPosLimit = float(zaberAxis.getSettings().get("limit.max", unit));
        device->initialPosition = float(zaberAxis.getPosition(unit));
    } catch (const MotionLibException& e) {
        throwLoggerError(log, "{}", e.getMessage());
    }

    // Looks upward for the lowest acceleration the axis takes, in steps of 0.5, and adds a margin
    // of 1: if 5.0 is refused and 5.5 accepted, the limit becomes 6.5. If nothing below 50 is
    // accepted, the description keeps the limit it had.
    for (float a = 5.0f; a < 50.0f; a += 0.5f) {
        if (acceptsAccel(zaberAxis, a)) {
            axis->minAccLimit = a + 1.0f;
            break;
        }
    }
    // Looks downward for the highest, starting 30 above the lower limit, so it must follow that
    // search. With a lower limit of 6.5 it begins at 36.5; if that is refused and 36.0 accepted,
    // 36.0 is the upper limit. The value accepted last stays set on the axis until a command sets
    // its own.
    for (float v = 30.0f + axis->minAccLimit; v > 1.0f; v -= 0.5f) {
        if (acceptsAccel(zaberAxis, v)) {
            axis->maxAccLimit = v;
            break;
        }
    }
    log->info("Min Pos Limit: {}, Max Pos Limit {}", axis->minPosLimit, axis->maxPosLimit);
    log->info("Min Acc Limit: {}, Max Acc Limit {}", axis->minAccLimit, axis->maxAccLimit);
    // Numbered by the index from 0, not by the device's axis number: the second axis of a device
    // called "stage" becomes "stage_axis_1".
    if (axis->alias.empty())
        axis->alias = device->alias + "_axis_" + std::to_string(axis->apiAxisIdx);
}

// The base class is taken down first, while the port or the simulators still exist; they are
// closed or stopped after it. The axis descriptions stay, so a later init can match them again.
bool zaberController::deInit()
{
    DeviceController::deInit();
    if (isSimulated()) {
        for (DeviceInfo* info : deviceList())
            if (auto* device = dynamic_cast<ZaberDeviceInfo*>(info); device && device->motionSim)
                device->motionSim->stop();
    } else {
        closeConnection();
    }
    return true;
}

// Searches the matched devices only, by the address the hardware reported. Null when nothing at
// that address has been matched.
ZaberDeviceInfo* zaberController::GetDeviceInfoFromZaberDeviceAddress(int address)
{
    for (DeviceInfo* info : deviceList()) {
        auto* device = dynamic_cast<ZaberDeviceInfo*>(info);
        if (device && device->zaberDevice && device->zaberDevice->getDeviceAddress() == address)
            return device;
    }
    return nullptr;
}

ascii::Device* zaberController::GetZaberDeviceFromZaberDeviceAddress(int address)
{
    ZaberDeviceInfo* device = GetDeviceInfoFromZaberDeviceAddress(address);
    return device ? device->zaberDevice : nullptr;
}

ascii::Device* zaberController::GetZaberDeviceFromSerialNumber(int serialNumber)
{
    for (DeviceInfo* info : deviceList()) {
        auto* device = dynamic_cast<ZaberDeviceInfo*>(info);
        if (device && device->zaberDevice && device->zaberDevice->getSerialNumber() == serialNumber)
            return device->zaberDevice;
    }
    return nullptr;
}

// Returns true for a package the device can run and throws for one it cannot, with the reason in
// the message; false is not used. Movements are checked for tracking flags, axis number and units,
// storage commands only for a real controller.
bool zaberController::checkCommandPackage(int deviceApiId, DeviceCommandPackage* package)
{
    auto log = getLogger();
    auto* device = dynamic_cast<ZaberDeviceInfo*>(getDeviceInfoFromDeviceId(deviceApiId));
    if (!device)
        throwLoggerError(log, "Device {} is not a ZaberDeviceInfo of this controller", deviceApiId);
    if (auto* move = As_MovementCommandPackage(package)) {
        if (move->trackVel)
            throwLoggerError(log, "movement command package has trackVel set - which is not currently supported with zaber devices.");
        if (move->trackAcc)
            throwLoggerError(log, "movement command package has trackAcc set - which is not currently supported with zaber devices.");
        // A movement package that is not the Zaber type carries no axis number and stands for axis
        // 1, matching issueCommand, which starts it at index 0.
        auto* zaberMove = dynamic_cast<ZaberCommandSetAxisMovement*>(move);
        const int axisNumber = zaberMove ? zaberMove->zaberAxisId : 1;
        // With two descriptions, 1 and 2 pass while 0 and 3 are refused. The check also guards the
        // indexing just below.
        if (axisNumber < 1 || axisNumber > int(device->axisInfos.size()))
            throwLoggerError(log, "Device: {} has no axis {}", device->alias, axisNumber);
        // A simulated device has no matched device: its axis description says what it is.
        bool linear = !device->axisInfos[size_t(axisNumber) - 1]->isRadial;
        bool rotary = !linear;
        if (!isSimulated()) {
            if (!device->zaberDevice)
                throwLoggerError(log, "Device: {} is not matched to a zaber device", device->alias);
            AxisType type = AxisType::UNKNOWN;
            try {
                type = device->zaberDevice->getAxis(1).getAxisType();
            } catch (const MotionLibException& e) {
                throwLoggerError(log, "{}", e.getMessage());
            }
            linear = type == AxisType::LINEAR;
            rotary = type == AxisType::ROTARY;
        }
        // Only the two explicit units are held against the stage type; a package with another
        // units value passes both tests, and its numbers are then taken in the axis's own unit.
        if (move->units == MovementCommandPackage::Units_Millimeters && !linear)
            throwLoggerError(log, "Device: {} does not support Units_Millimeters", device->alias);
        if (move->units == MovementCommandPackage::Units_Degrees && !rotary)
            throwLoggerError(log, "Device: {} does not support Units_Degrees", device->alias);
        return true;
    }
    if (dynamic_cast<ZaberCommandSetStorageKey*>(package) || dynamic_cast<ZaberCommandGetStorageKey*>(package)) {
        if (isSimulated())
            throwLoggerError(log, "Device: {} has no device storage on a simulated controller", device->alias);
        return true;
    }
    throwLoggerError(log, "Device: {} Given incompatable command package.", device->alias);
}

// Movements start a tracking loop, storage commands run to their end on the calling thread, and
// other packages go to the base class. Conditions that can change after checkCommandPackage, such
// as a missing match, are tested again and refuse the command.
bool zaberController::issueCommand(CommandStatus* status)
{
    DeviceInfo* info = getDeviceInfoFromDeviceId(status->deviceApiId());
    auto* device = dynamic_cast<ZaberDeviceInfo*>(info);
    if (!device)
        return refuseCommand(status, (info ? info->alias : std::string("the device")) + " is not a ZaberDeviceInfo");
    DeviceCommandPackage* package = status->commandPackage();

    // Packages count axes from 1, the axisInfos vector from 0: zaberAxisId 2 uses index 1. An id
    // of 0 gives -1, which StartTrackingCommand refuses.
    if (auto* move = dynamic_cast<ZaberCommandSetAxisMovement*>(package))
        return StartTrackingCommand(device->apiDeviceId, move->zaberAxisId - 1);
    if (As_MovementCommandPackage(package))
        return StartTrackingCommand(device->apiDeviceId, 0);

    const bool storage =
        dynamic_cast<ZaberCommandGetStorageKey*>(package) || dynamic_cast<ZaberCommandSetStorageKey*>(package);
    if (storage && isSimulated())
        return refuseCommand(status, device->alias + ": a simulated device has no device storage");
    if (storage && !device->zaberDevice)
        return refuseCommand(status, device->alias + " is not matched to a zaber device");
    if (dynamic_cast<ZaberCommandGetStorageKey*>(package)) {
        auto* state = dynamic_cast<ZaberCommandStorageKeyStateInfo*>(status->stateInfo());
        float value = 0;
        // The value is written to the state record even after a failure; it is 0 then, so a number
        // from an earlier read does not linger there.
        const bool ok = GetStorageKey(device->apiDeviceId, &value);
        if (state)
            state->value = value;
        if (!ok)
            return failCommand(status, "reading the storage key failed");
        status->internals->driverCommandFinished();
        return true;
    }
    if (auto* set = dynamic_cast<ZaberCommandSetStorageKey*>(package)) {
        // A failed write throws, so the line that marks the command finished is reached only after
        // the device took the number.
        SetStorageKey(device->apiDeviceId, set->number);
        status->internals->driverCommandFinished();
        return true;
    }
    return DeviceController::issueCommand(status);
}

// Takes the key from the device's active command, so it works only while a get command is active
// there. `out` must not be null: it is set to 0 before anything is checked, and stays 0 on
// failure. The result is narrowed to float, so a stored 16777217 comes back as 16777216.
bool zaberController::GetStorageKey(int deviceApiId, float* out)
{
    auto* device = dynamic_cast<ZaberDeviceInfo*>(getDeviceInfoFromDeviceId(deviceApiId));
    CommandStatus* status = device ? device->activeCommand.load() : nullptr;
    auto* package = status ? dynamic_cast<ZaberCommandGetStorageKey*>(status->commandPackage()) : nullptr;
    *out = 0;
    if (!package || !device->zaberDevice)
        return false;
    try {
        *out = float(device->zaberDevice->getStorage().getNumber(package->key));
        return true;
    } catch (const MotionLibException& e) {
        getLogger()->warn("{}", e.getMessage());
        *out = 0;
        return false;
    }
}

// The key comes from the active set command, the number from the argument. Unlike GetStorageKey it
// throws on failure, both without such a command and when the device refuses the write, and so
// returns only true.
bool zaberController::SetStorageKey(int deviceApiId, float value)
{
    auto* device = dynamic_cast<ZaberDeviceInfo*>(getDeviceInfoFromDeviceId(deviceApiId));
    CommandStatus* status = device ? device->activeCommand.load() : nullptr;
    auto* package = status ? dynamic_cast<ZaberCommandSetStorageKey*>(status->commandPackage()) : nullptr;
    if (!package || !device->zaberDevice)
        throwLoggerError(getLogger(), "SetStorageKey: no storage-key command is active on device {}", deviceApiId);
    try {
        device->zaberDevice->getStorage().setNumber(package->key, value);
    } catch (const MotionLibException& e) {
        throwLoggerError(getLogger(), "{}", e.getMessage());
    }
    return true;
}

// What a tracking loop looks up once at its start.
struct zaberController::Tracking {
    // The pointers in this record are borrowed from the command and the device; the record does
    // not keep either alive, so both must last until the loop has ended.
    CommandStatus* status = nullptr;
    MovementStateInfo* state = nullptr;
    MovementCommandPackage* package = nullptr;
    ZaberCommandSetAxisMovement* zaberPackage = nullptr;
    ZaberAxisInfo* axisInfo = nullptr;
    ascii::Axis axis; // real controller only
    // Filled from the real axis at the start and used to pick units in each pass; it stays false
    // in a simulation, where no units are passed.
    bool rotary = false;
    // The command ended with the axis at rest on its own: nothing to stop.
    bool atRest = false;
    LoggerPtr log;
};

// Issues the first move or homing for the device's active command, records what was issued, then
// enters the command loop. Returns false without an active command; bad packages, axis indexes and
// unmatched devices are refused, while errors from the hardware refuse the command and also throw.
bool zaberController::StartTrackingCommand(int deviceApiId, int axisIdx)
{
    auto log = getLogger();
    auto* device = dynamic_cast<ZaberDeviceInfo*>(getDeviceInfoFromDeviceId(deviceApiId));
    CommandStatus* status = device ? device->activeCommand.load() : nullptr;
    if (!status)
        return false;
    auto run = std::make_shared<Tracking>();
    run->status = status;
    run->log = log;
    run->state = As_MovementStateInfo(status->stateInfo());
    run->package = As_MovementCommandPackage(status->commandPackage());
    run->zaberPackage = dynamic_cast<ZaberCommandSetAxisMovement*>(run->package);
    if (!run->state || !run->package)
        return refuseCommand(status, "a movement needs a movement package and state record");
    if (axisIdx < 0 || axisIdx >= int(device->axisInfos.size()))
        return refuseCommand(status, fmt::format("Device: {} has no axis {} (it has {} axis descriptions)",
                                                 device->alias, axisIdx + 1, device->axisInfos.size()));
    run->axisInfo = device->axisInfos[size_t(axisIdx)];
    if (!isSimulated() && !device->zaberDevice)
        return refuseCommand(status, device->alias + " is not matched to a zaber device");

    MovementStateInfo& state = *run->state;
    const bool home = run->zaberPackage && run->zaberPackage->doNativeHome;
    // Clamped as every pass clamps them: an out-of-range target moves to the limit.
    const Targets t = clampTargets(*run->package, *run->axisInfo);
    try {
        if (isSimulated()) {
            ZaberMotionSim& sim = *device->motionSim;
            // Read before the move is issued: progress is measured from this point, and a position
            // taken later would already include part of the way.
            state.referencePos = sim.position;
            sim.target = home ? sim.homePosition.load() : t.pos;
            sim.maxVelocity = t.vel;
            sim.acceleration = t.acc;
        } else {
            run->axis = device->zaberDevice->getAxis(axisIdx + 1);
            run->rotary = run->axis.getAxisType() == AxisType::ROTARY;
            state.referencePos = float(run->axis.getPosition(positionUnit(run->rotary)));
            if (home) {
                run->axis.home(false);
            } else {
                // Set as the axis's own setting as well as passed with the move, because moves
                // re-issued by trackingPass carry no acceleration.
                setAccel(run->axis, t.acc);
                try {
                    run->axis.moveAbsolute(t.pos, positionUnit(run->rotary), false, t.vel, velocityUnit(run->rotary),
                                           t.acc, accelerationUnit(run->rotary));
                } catch (const MotionLibException& e) {
                    log->warn("{}", e.getMessage());
                    double lo = 0, hi = 0;
                    try {
                        lo = run->axis.getSettings().get("limit.min", positionUnit(run->rotary));
                        hi = run->axis.getSettings().get("limit.max", positionUnit(run->rotary));
                    } catch (const MotionLibException&) {
                        // The limits are only for the message.
                    }
                    // Thrown inside the outer try, so it lands in the handler below like other
                    // start errors. If the limits could not be read either, the message shows them
                    // as [0,0].
                    throw std::runtime_error(fmt::format(
                        "Zaber Move Command Failed ({}).  Movement Values out of range.  zaber min/max displacement: [{},{}], commanded displacement: {}, commanded velocity: {}, commanded acceleration: {}, device Alias: {}",
                        run->rotary ? "Rotary" : "Linear", lo, hi, run->package->disp_target, run->package->vel_target,
                        run->package->acc_target, device->alias));
                }
            }
        }
    } catch (const std::exception& e) {
        // Failed and not busy; the caller gets the error.
        const std::string message = e.what();
        // The refusal comes before a possible disconnection, so the command is given the actual
        // cause first. The text was copied beforehand and is thrown again at the end.
        refuseCommand(status, message);
        if (linkGone())
            disconnect(false);
        throw std::runtime_error(message);
    }
    // What was issued, so the first pass re-issues only what changes after the start; the
    // direction is set here too, since that first pass then issues nothing.
    state.currentTargetPos = t.pos;
    state.currentTargetVel = t.vel;
    state.currentTargetAcc = t.acc;
    state.homing = home;
    state.currentPos = state.referencePos;
    // A homing ignores the target: it heads for the simulator's home position, or for 0 on a real
    // axis. Starting at 40, homing to 0 gives direction -1; a goal equal to the start counts as 1.
    const float goal = !home ? t.pos : isSimulated() ? device->motionSim->homePosition.load() : 0.0f;
    state.signedDir = goal >= state.referencePos ? 1 : -1;

    // Both lambdas share ownership of `run`, so it outlives this function for as long as the loop
    // holds them. `this` and `device` are plain pointers, which is why the destructor ends the
    // commands before anything else.
    return device->runCommandLoop(
        status, [this, device, run] { return trackingPass(device, *run); },
        [this, device, run] {
            // However the command ended (stopped, failed), the axis does not move on without it:
            // the command ends once the axis is at rest.
            if (!run->atRest)
                bringToRest(device, *run);
        });
}

// Stops the axis and waits until it reports rest, the port is gone or the time is up; in the last
// case the command is marked failed. It runs as the loop's closing step and is skipped when the
// axis had come to rest by itself.
void zaberController::bringToRest(ZaberDeviceInfo* device, Tracking& run)
{
    using namespace std::chrono;
    // Braking from the faster of the speed measured and the speed asked for, at the acceleration
    // in force, plus the exchanges that watch it; never longer than 5 s.
    constexpr duration<double> longest = seconds(5), slack = milliseconds(500);
    const double speed = std::max(std::fabs(device->internals->velocity), std::fabs(run.state->currentTargetVel));
    const double acc = std::fabs(run.state->currentTargetAcc);
    // At 20 mm/s and 10 mm/s² this gives 2 s plus 0.5 s, so 2.5 s. At 50 and 10 it would be 5.5 s,
    // which the next line cuts to 5. Without an acceleration there is nothing to divide by, and
    // the longest wait applies.
    const duration<double> braking = acc > 0 ? duration<double>(speed / acc) + slack : longest;
    const duration<double> bound = std::min(braking, longest);
    const auto deadline = Clock::now() + duration_cast<Clock::duration>(bound);
    ZaberMotionSim* sim = isSimulated() ? device->motionSim.get() : nullptr;

    auto atRest = [&] {
        if (sim)
            return sim->settled();
        try {
            return !run.axis.isBusy();
        } catch (const MotionLibException& e) {
            // A port that has gone has no axis left to wait for.
            if (linkGone())
                return true;
            run.log->warn("{}: {}", device->alias, e.getMessage());
            return false;
        }
    };
    if (sim) {
        sim->brake();
    } else {
        if (linkGone())
            return;
        try {
            run.axis.stop(false);
        } catch (const MotionLibException& e) {
            if (linkGone())
                return;
            run.log->warn("{}: {}", device->alias, e.getMessage());
        }
    }
    // Rest is asked before the deadline, so an axis that stops at the last moment still counts. A
    // failed query counts as not at rest and is repeated until the time is up.
    while (!atRest()) {
        if (Clock::now() >= deadline) {
            // The loop then ends the command failed, with this reason unless it failed already.
            failCommand(run.status, fmt::format("{}: the axis did not come to rest within {:.2f} s of its stop",
                                                device->alias, bound.count()));
            return;
        }
        if (sim)
            sim->waitStep(simPassLimit);
        else
            std::this_thread::sleep_for(restPoll);
    }
}

// One round of the loop: measure, re-issue if the package's targets changed, update the state
// record, then decide whether to go on. Package fields may be changed while the command runs; they
// are read and clamped afresh here each time.
PassResult zaberController::trackingPass(ZaberDeviceInfo* device, Tracking& run)
{
    MovementStateInfo& state = *run.state;
    MovementCommandPackage& package = *run.package;
    ZaberDeviceInfoInternal& memory = *device->internals;
    const ZaberAxisInfo& limits = *run.axisInfo;
    const bool home = run.zaberPackage && run.zaberPackage->doNativeHome;
    ZaberMotionSim* sim = isSimulated() ? device->motionSim.get() : nullptr;

    // The simulation moves once per step: a pass between two steps would learn nothing.
    if (sim)
        sim->waitStep(simPassLimit);

    const auto now = Clock::now();
    const float dt = std::chrono::duration<float>(now - memory.lastSampleTime).count();
    memory.lastSampleTime = now;
    // Two passes within one clock tick give a difference of 0, which would divide by zero in the
    // speed below; such a pass is simply left out.
    if (!(dt > 0))
        return PassResult::Continue;

    const Targets t = clampTargets(package, limits);
    try {
        // Busy asked before the position: a move found ended has its final position read.
        // A simulated axis is busy until it rests on its target (it stands still as it turns).
        const bool busy = sim ? !sim->settled() : run.axis.isBusy();
        const float pos = sim ? sim->position.load() : float(run.axis.getPosition(positionUnit(run.rotary)));
        // Speed and acceleration are differences against earlier samples, so they wait until more
        // than two have been counted. Until then only the position is stored.
        if (memory.sampleCount > 2) {
            // Moving from 10.0 to 10.5 mm in 0.02 s reads as 25 mm/s. The acceleration below is
            // the change of this speed over the same interval, so it reacts strongly to small
            // position noise.
            memory.velocity = (pos - memory.lastPosition) / dt;
            state.currentVel = memory.velocity;
            memory.acceleration = (memory.velocity - memory.previousVelocity) / dt;
            state.currentAcc = memory.acceleration;
            memory.previousVelocity = memory.velocity;
        }
        memory.lastPosition = pos;
        state.isHomed = pos == 0.0f;

        // Speed and acceleration are compared here but recorded only further down; recording them
        // earlier would hide their change from this test and no new move would go out. Unchanged
        // targets issue nothing, so an ongoing move is not restarted at every pass.
        if (t.pos != state.currentTargetPos || t.vel != state.currentTargetVel || t.acc != state.currentTargetAcc ||
            home != state.homing) {
            state.currentTargetPos = t.pos;
            // Progress starts again from where the axis is now, as the old starting point has no
            // meaning for the new target.
            state.referencePos = pos;
            state.homing = home;
            state.signedDir = t.pos >= pos ? 1 : -1;
            if (home) {
                if (sim)
                    sim->target = sim->homePosition.load();
                else
                    run.axis.home(false);
            } else if (sim) {
                sim->target = t.pos;
            } else {
                run.axis.moveAbsolute(t.pos, positionUnit(run.rotary), false, t.vel, velocityUnit(run.rotary), 0,
                                      accelerationUnit(run.rotary));
            }
        }
        // A real axis received the new speed with the move above, so only the simulator needs it
        // set here.
        if (t.vel != state.currentTargetVel) {
            state.currentTargetVel = t.vel;
            if (sim)
                sim->maxVelocity = t.vel;
        }
        if (t.acc != state.currentTargetAcc) {
            state.currentTargetAcc = t.acc;
            if (sim)
                sim->acceleration = t.acc;
            else
                setAccel(run.axis, t.acc);
        }
        state.currentPos = pos;
        const float span = t.pos - state.referencePos;
        // A fraction, not a percentage: from 10 to 30, a position of 25 gives 1 - 5/20 = 0.75.
        // Overshoot goes above 1. With start and target equal there is no span to divide by, so it
        // is 1 on the target and 0 elsewhere.
        state.percentFinished = span != 0 ? 1.0f - (t.pos - pos) / span : (pos == t.pos ? 1.0f : 0.0f);
        const bool logging = device->commandLoggingEnabled();
        if (logging && device->commandLoggingLevel() >= 1)
            run.log->info("{} update, target pos: {}, current pos: {}, zaberBusy: {}", device->alias, t.pos, pos, busy);
        ++memory.sampleCount;

        // A continuous command does not end when the axis rests; it goes on following the
        // package's targets until it is cancelled or fails.
        if (!busy && !package.continuous) {
            if (logging)
                run.log->info("Movement isFinished.");
            // Read by the closing step given to runCommandLoop, which then sends no stop and does
            // not wait.
            run.atRest = true;
            return PassResult::Done;
        }
        // Tested after the finished case, so a movement already found complete ends as such. Here
        // atRest stays false, and bringToRest stops the axis before the command ends.
        if (run.status->isCancelled()) {
            if (logging)
                run.log->info("isCancelled");
            return PassResult::Done;
        }
    } catch (const MotionLibException& e) {
        // Kept before a disconnection names a cause of its own.
        failCommand(run.status, e.getMessage());
        // A port that has gone stays gone: the controller lets go of it now.
        if (linkGone())
            disconnect(false);
        return PassResult::Failed;
    }
    return PassResult::Continue;
}

} // namespace Kelvara
