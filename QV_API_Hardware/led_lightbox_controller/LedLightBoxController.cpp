/*
 * Turns a dimmer level, a colour mix and a power switch into the bytes an LED box or panel takes,
 * and writes them to a serial port. issueCommand checks the values against the model, then runs
 * send once, or on each pass of the device's command loop for a continuous package.
 * SendLightingCommand picks the ASCII line or the binary packet and writes it under a lock, since
 * the devices of one port share a handler. A simulated controller has no handler and writes
 * nothing; a real one needs init before its first setting.
 */
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"
#include "QV_API/ControlSystem.h"

namespace Kelvara {

namespace {

constexpr int flickeringFullScale = 8000;
constexpr double simulatedLinePeriod_s = 1.0;

// Decimal, padded on the left with "0" to at least four characters.
std::string fourDigits(int value) { return fmt::format("{:04d}", value); }

// Tests the class, not a capability flag, so a class derived from the flickering box counts too.
bool isFlickering(LedLightBoxDeviceInfo* device)
{
    return dynamic_cast<LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info*>(device) != nullptr;
}

void setModel(LedLightBoxDeviceInfo& d, int high, int low, bool highLow, bool mixed, bool panel)
{
    d.maxDimmerIntegerHigh = high;
    d.maxDimmerIntegerLow = low;
    d.highLowCapable = highLow;
    d.mixedCapable = mixed;
    d.isPanel = panel;
}

std::string notWritten(LedLightBoxDeviceInfo* device, const std::exception& error)
{
    return fmt::format("{}: lighting setting not written: {}", device->alias, error.what());
}

// A finite fraction times `scale`, held within 0..scale before it becomes an int (so a huge value
// never overflows the conversion), truncated toward zero in single precision.
int scaledLevel(float fraction, int scale)
{
    const float product = fraction * static_cast<float>(scale);
    // Written as a negated comparison so that a NaN product, for which comparisons are false, also
    // gives 0 instead of reaching the cast.
    if (!(product > 0.0f))
        return 0;
    if (product >= static_cast<float>(scale))
        return scale;
    return static_cast<int>(product);
}

// Why the device cannot take the package's values ("" when it can): a value that is not finite,
// or for the flickering box a dimmer outside 0..1 (written with six decimals, 1.5 as 1.500000).
// Every other model clamps.
std::string refusedValues(LedLightBoxDeviceInfo* device, LedLightBoxCommand_Lighting* package)
{
    // Called by its class name, so the base check runs even where the package's class overrides
    // it. It comes first because the range test below would let a NaN through.
    std::string reason = package->DeviceCommandPackage::invalidParameters();
    if (reason.empty() && isFlickering(device) &&
        (package->dimmerIntensityPercent < 0 || package->dimmerIntensityPercent > 1))
        reason = fmt::format("Dimming intensity percent out of range (0-1): {:.6f}", package->dimmerIntensityPercent);
    return reason;
}

} // namespace

std::string LedLightBoxDeviceInfo::className() { return staticClassName(); }
std::string LedLightBoxDeviceInfo::staticClassName() { return "LedLightBoxDeviceInfo"; }

// Defines the members of one model class, so a new model needs its declaration in the header and
// one row here. #Class turns the class name into the text className returns.
#define QV_LED_MODEL(Class, friendly, high, low, highLow, mixed, panel)                                               \
    Class::Class() { setModel(*this, high, low, highLow, mixed, panel); }                                             \
    std::string Class::className() { return staticClassName(); }                                                      \
    std::string Class::staticClassName() { return #Class; }                                                           \
    std::string Class::friendlyName() { return friendly; }                                                            \
    CommandStatus* Class::addCommand(DeviceCommandPackage* package) { return addCommandGeneric(package); }

QV_LED_MODEL(LedLightBoxDevice_Standard_LED_Box_Single_Info, "LED Box Standard Single (KMT-S-2840-7350)", 2000, 2000,
             false, false, false)
QV_LED_MODEL(LedLightBoxDevice_Standard_LED_Box_Mixed_Info, "LED Box Standard Mixed (KMT-S-2840-7350)", 2000, 2000,
             false, true, false)
QV_LED_MODEL(LedLightBoxDevice_High_LUX_LED_Box_Single_Info, "LED Box High LUX Single (KMT-H-440Z)", 8000, 4000, true,
             false, false)
QV_LED_MODEL(LedLightBoxDevice_High_LUX_LED_Box_Mixed_Info, "LED Box High LUX Mixed (KMT-H-440Z)", 8000, 4000, true,
             true, false)
QV_LED_MODEL(LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info,
             "LED Box Ultra High Lum Flickering (KMT-H-660Z)", 1000, 1000, false, false, false)
QV_LED_MODEL(LedLightPanel_Single_Info, "LED Light Panel Single (RZP-1, RZP-2, RZP-3, RZP-4, RZP-5, RZP-6, RZP-7)",
             1000, 1000, false, false, true)

#undef QV_LED_MODEL

std::string LedLightBoxComHandler::className() { return staticClassName(); }
std::string LedLightBoxComHandler::staticClassName() { return "LedLightBoxComHandler"; }

std::string LedLightBoxComHandler::lightingLine(const LedLightBoxDeviceInfo& device,
                                                const LedLightBoxCommand_Lighting& package)
{
    const bool high = package.highLowSetting;
    // The high range needs both the request and a capable model. A High LUX box at dimmer 0.5 gets
    // 4000 of 8000 with the switch on and 2000 of 4000 with it off.
    const int maximum = high && device.highLowCapable ? device.maxDimmerIntegerHigh : device.maxDimmerIntegerLow;
    // The limits are public fields, so a negative one is raised to 0 here and gives level 0.
    const int level = scaledLevel(package.dimmerIntensityPercent, std::max(maximum, 0));
    // L is sent only for a capable model with the switch off; models without the mode get H
    // whatever the switch says.
    const char* letter = high || !device.highLowCapable ? "H" : "L";
    // A full mix scales to 100 and is held at 99, while 0.25 gives 25.
    const int colour = std::min(scaledLevel(package.colorTemperaturePerc, 100), 99);
    const std::string tail = "nnn:nnnn:nnnn:nnnn:nnnn:#\r\n";
    if (device.isPanel)
        return fmt::format("$QDN_CMD:{}:{}:{}:{}", ledLightBoxDeviceToken, fourDigits(colour), fourDigits(level), tail);
    // A box with one colour temperature repeats the level in the first group: a standard single
    // box at 0.5 gives 1000:1000:H, and the mixed one with colour 0.25 gives 0025:1000:H.
    const int first = device.mixedCapable ? colour : level;
    return fmt::format("$QDN_CMD:{}:{}:{}:{}{}", ledLightBoxDeviceToken, fourDigits(first), fourDigits(level), letter,
                       tail);
}

std::vector<uint8_t> LedLightBoxComHandler::flickeringPacket()
{
    // Four leading bytes, four groups of four characters and two closing bytes make the 22, which
    // puts 0xC2 at index 20.
    std::vector<uint8_t> packet{0x02, '0', '1', '1'};
    for (int group = 0; group < 4; ++group)
        packet.insert(packet.end(), {'1', 'F', '4', '0'});
    packet.push_back(0xC2);
    packet.push_back(0x03);
    return packet;
}

int LedLightBoxComHandler::flickeringLevel(float dimmer)
{
    return scaledLevel(dimmer, flickeringFullScale);
}

void LedLightBoxComHandler::SendLightingCommand(LedLightBoxDeviceInfo* device, LedLightBoxCommand_Lighting* package)
{
    if (!device || !package)
        throwLoggerError(defaultLogger(), "SendLightingCommand needs a device and a lighting package");
    // Checked before anything is written: a command's package has already passed this check.
    const std::string refused = refusedValues(device, package);
    if (!refused.empty())
        throwLoggerError(defaultLogger(), "{}", refused);
    // Copies each input the bytes depend on, device fields included, since several devices share
    // this handler. A new input to lightingLine has to be added here and to SettingKey, or the old
    // line is sent again after it changes.
    SettingKey key;
    key.flickering = isFlickering(device);
    key.maxDimmerIntegerHigh = device->maxDimmerIntegerHigh;
    key.maxDimmerIntegerLow = device->maxDimmerIntegerLow;
    key.highLowCapable = device->highLowCapable;
    key.mixedCapable = device->mixedCapable;
    key.isPanel = device->isPanel;
    key.dimmerIntensityPercent = package->dimmerIntensityPercent;
    key.colorTemperaturePerc = package->colorTemperaturePerc;
    key.highLowSetting = package->highLowSetting;
    std::lock_guard lock(writeMutex);
    if (!haveLastSetting || !(key == lastSetting)) {
        // Cleared until the new bytes are complete: if building them throws, the next call builds
        // again rather than sending a half-made buffer under the old key.
        haveLastSetting = false;
        if (key.flickering) {
            lastSettingBytes = flickeringPacket();
        } else {
            // The bytes writeString sends (the line, then its zero byte), in one write.
            const std::string line = lightingLine(*device, *package);
            lastSettingBytes.assign(line.begin(), line.end());
            lastSettingBytes.push_back(0);
        }
        lastSetting = key;
        haveLastSetting = true;
    }
    // Written even when the setting is unchanged; only the building is skipped. The lock is still
    // held, so another device cannot replace the bytes while they go out.
    writeN(lastSettingBytes);
    flush();
}

LedLightBoxControllerBase::~LedLightBoxControllerBase() { endDeviceCommands(); }

std::string LedLightBoxControllerBase::className() { return staticClassName(); }
std::string LedLightBoxControllerBase::staticClassName() { return "LedLightBoxControllerBase"; }

bool LedLightBoxControllerBase::init()
{
    if (!DeviceController::init())
        return false;
    if (isSimulated())
        return true;
    lightBoxComs = std::make_shared<LedLightBoxComHandler>();
    const bool opened = lightBoxComs->setupSerial(getLogger(), port, baudRate);
    if (opened)
        setupPortPollingThread(watchDogThread, port);
    return opened;
}

bool LedLightBoxControllerBase::deInit()
{
    const bool result = DeviceController::deInit();
    if (isSimulated() || !lightBoxComs)
        return result;
    return lightBoxComs->closeSerial();
}

void LedLightBoxControllerBase::send(LedLightBoxDeviceInfo* device, LedLightBoxCommand_Lighting* package,
                                     int& lastUnappliedLevel)
{
    if (isFlickering(device)) {
        const int level = LedLightBoxComHandler::flickeringLevel(package->dimmerIntensityPercent);
        // A level held over many passes is logged once; a change from 4000 to 6000 is logged
        // again. This comes before the simulation return, so a simulated controller warns too.
        if (level != lastUnappliedLevel) {
            getLogger()->warn("{}: dimmer level {} of {} not applied: the flickering box's packet carries full scale",
                              device->alias, level, flickeringFullScale);
            lastUnappliedLevel = level;
        }
    }
    if (isSimulated())
        return;
    if (!lightBoxComs)
        throwLoggerError(getLogger(), "{}: the light box port is not open", device->alias);
    lightBoxComs->SendLightingCommand(device, package);
}

bool LedLightBoxControllerBase::issueCommand(CommandStatus* status)
{
    DeviceInfo* info = getDeviceInfoFromDeviceId(status->deviceApiId());
    auto* package = dynamic_cast<LedLightBoxCommand_Lighting*>(status->commandPackage());
    if (!package)
        return DeviceController::issueCommand(status);
    auto* device = dynamic_cast<LedLightBoxDeviceInfo*>(info);
    if (!device)
        return refuseCommand(status, info->alias + " is not a LedLightBoxDeviceInfo");
    // A value the model refuses ends the command before anything is written, and its caller gets
    // the reason as it stands.
    if (const std::string refused = refusedValues(device, package); !refused.empty()) {
        refuseCommand(status, refused);
        throw std::runtime_error(refused);
    }

    if (package->continuous) {
        // Shared because the level must last from pass to pass, and an int captured by value would
        // be read-only inside the lambda. No level is -1, so the first pass for a flickering box
        // logs.
        auto lastUnapplied = std::make_shared<int>(-1);
        return device->runCommandLoop(status, [this, device, status, package, lastUnapplied] {
            try {
                // The package is read anew on each pass, so edits show in the next line. The check
                // above ran only once; on a real port SendLightingCommand repeats it for values
                // edited since.
                send(device, package, *lastUnapplied);
            } catch (const std::exception& error) {
                // Disconnected before the command ends: a caller woken by the failure finds the
                // controller closed.
                if (lightBoxComs && lightBoxComs->portGone())
                    disconnect(false);
                throw std::runtime_error(notWritten(device, error));
            }
            // Read on each pass, so a changed period applies from the next pause; 100 ms becomes
            // 0.1 s.
            const double pause_s = isSimulated() ? simulatedLinePeriod_s : continuousLinePeriod_MS / 1000.0;
            status->internals->sleepUnlessStopped(pause_s);
            return PassResult::Continue;
        });
    }

    int lastUnapplied = -1;
    try {
        send(device, package, lastUnapplied);
    } catch (const std::exception& error) {
        // Ended before a lost port disconnects the controller, which waits for its commands.
        const std::string reason = notWritten(device, error);
        refuseCommand(status, reason);
        if (lightBoxComs && lightBoxComs->portGone())
            disconnect(false);
        throw std::runtime_error(reason);
    }
    // The devices send no answer, so the command counts as finished once send returns; whether the
    // box took the setting is not known.
    status->internals->driverCommandFinished();
    return true;
}

LedLightBoxController::LedLightBoxController() { baudRate = 38400; }
std::string LedLightBoxController::className() { return staticClassName(); }
std::string LedLightBoxController::staticClassName() { return "LedLightBoxController"; }
// These forwards run the base's methods, which use the base's lightBoxComs. The field of the same
// name in this class hides that one, so code added here would see the empty pointer.
bool LedLightBoxController::init() { return LedLightBoxControllerBase::init(); }
bool LedLightBoxController::deInit() { return LedLightBoxControllerBase::deInit(); }
bool LedLightBoxController::issueCommand(CommandStatus* status) { return LedLightBoxControllerBase::issueCommand(status); }

} // namespace Kelvara
