/*
 * Drives DMX fixtures through one USB widget and keeps that connection for the controller's
 * lifetime. init finds the device by its description, and OpenDevice opens it and accepts it only
 * after a parameter reply. Colour calls turn their values into six slots and pass UpdateDMXOut
 * along as the send step, which writes the whole universe. The widget handle is shared between
 * these paths: the universe lock covers storing it, closing it and sending through it. A simulated
 * controller follows the same colour path with a null handle and only spends the line's time.
 */
#include "QV_API_Hardware/dmx_controller/EntTecController.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "QV_API/CommandStatus.h"
#include "QV_API_Hardware/dmx_controller/EnttecProWidget.h"
#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"

namespace Kelvara {

using namespace d2xx;

namespace {
using Clock = std::chrono::steady_clock;
// Serves twice in OpenDevice: as the deadline inside the receiving task and as the time the caller
// waits before it sets the cancel flag.
constexpr auto parameterReplyWait = std::chrono::milliseconds(2000);
// A serial number or discovery reply is awaited this long in all.
constexpr auto replyWait = std::chrono::milliseconds(2000);
// Far more FTDI devices than one computer carries: the scan ends even if the listing never does.
constexpr int maxScanIndex = 256;
const char* const widgetDescription = "DMX USB PRO";
// An RDM UID has 48 bits, manufacturer id in the upper 16 and device id in the lower 32. The low
// half is zero here so a serial number can be ORed in.
constexpr uint64_t enttecManufacturerUid = 0x454E00000000ull;
// A full universe holds a DMX512 line about this long (513 slots of 44 us, break and mark).
constexpr auto universeLineTime = std::chrono::microseconds(22700);
} // namespace

class EntTecController_Internals {
public:
    EntTecController* controller = nullptr;
    // Its handle stays null until OpenDevice stores one, and a null handle is what isOpen and
    // UpdateDMXOut take as closed.
    EnttecProWidget widget;
    // Raw reply bytes, unscaled; all zero until a parameter exchange succeeds.
    std::array<uint8_t, 5> widgetParameters{};
    // When a simulated interface's line is free for the next universe (guarded by the universe lock).
    Clock::time_point simulatedLineFreeAt{};
};

std::string KinoFloDeviceInfo::className() { return staticClassName(); }
std::string KinoFloDeviceInfo::staticClassName() { return "KinoFloDeviceInfo"; }

std::string KinoFloDeviceCommand_RGBColor8Bit::className() { return staticClassName(); }
std::string KinoFloDeviceCommand_RGBColor8Bit::staticClassName() { return "KinoFloDeviceCommand_RGBColor8Bit"; }
// Gives a new package with default values, not a copy of this one.
std::shared_ptr<DeviceCommandPackage> KinoFloDeviceCommand_RGBColor8Bit::createSharedPtr()
{
    return std::make_shared<KinoFloDeviceCommand_RGBColor8Bit>();
}
// Fields are passed on by name one at a time, so a member added to the class must be added here
// too, or the visitor never sees it.
void KinoFloDeviceCommand_RGBColor8Bit::visitFields(FieldVisitor& v)
{
    DMXDeviceCommand_RGBColor8Bit::visitFields(v);
    v.field("dimmer", dimmer, Field_NotServed);
    v.field("cct", cct, Field_NotServed);
    v.field("greenMagenta", greenMagenta, Field_NotServed);
}

std::string EntTecController::className() { return staticClassName(); }
std::string EntTecController::staticClassName() { return "EntTecController"; }

EntTecController::~EntTecController()
{
    // The loops go first because they send through this class: they must be over before the handle
    // closes and before the members they use are destroyed.
    endFixtureCommands();
    closePort();
}

bool EntTecController::init()
{
    if (!dmxController::init())
        return false;
    // Made before the simulation check because a simulated controller needs it as well, for
    // simulatedLineFreeAt.
    internals = std::make_shared<EntTecController_Internals>();
    internals->controller = this;
    if (isSimulated())
        return true;

    auto log = getLogger();
    // Every scan starts at the first device, so a second init never skips the widget.
    ftdiDevIndx = 0;
    bool found = false;
    for (; ftdiDevIndx < maxScanIndex; ++ftdiDevIndx) {
        // Cleared on each pass, so a listing that fails without filling it logs an empty
        // description and not the previous device's.
        char buffer[256] = {};
        const FT_STATUS status = FT_ListDevices(reinterpret_cast<PVOID>(uintptr_t(ftdiDevIndx)), buffer,
                                                FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
        log->info("FTDI SCAN, DevIdx: {}, Desc: {}", ftdiDevIndx, buffer);
        if (status == FT_OK && std::strcmp(buffer, widgetDescription) == 0) {
            found = true;
            break;
        }
        // A device that is listed but cannot be opened does not end the scan, since the widget may
        // come after it. Any other error does, such as FT_DEVICE_NOT_FOUND past the last index.
        if (status != FT_OK && status != FT_DEVICE_NOT_OPENED)
            break;
    }
    if (!found) {
        // Opening whatever sits at the index past the scan could write to an unrelated device.
        ftdiDevIndx = 0;
        throwLoggerError(log, "Unable to Open D2XX Device: no DMX USB PRO found");
    }
    return OpenDevice(ftdiDevIndx);
}

bool EntTecController::OpenDevice(int index)
{
    auto log = getLogger();
    log->info("Opening D2XX [Device Idx {}]", index);
    FT_HANDLE handle = nullptr;
    if (const FT_STATUS status = FT_Open(index, &handle); status != FT_OK)
        throwLoggerError(log, "Unable to Open D2XX Device: FT_Open of device {} returned status {}", index, int(status));
    {
        auto universeLock = lockUniverse();
        // Stored in a scope of its own, so the lock is released before the failure paths below
        // call closePort, which takes it itself.
        internals->widget.handle = handle;
    }

    DWORD version = 0;
    if (FT_GetDriverVersion(handle, &version) != FT_OK)
        log->info("Unable to Get D2XX Driver Version");
    else
        log->info("D2XX Driver Version:: {}.{}.{} ", (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF);
    UCHAR latency = 0;
    if (FT_GetLatencyTimer(handle, &latency) != FT_OK)
        log->info("Unable to Get Latency Timer");
    else
        log->info("Latency Timer:: {}", int(latency));
    // Set before the first exchange, so each read or write below blocks for about a second at
    // most. The purge then drops bytes left from earlier use, which could otherwise be taken for
    // the reply.
    FT_SetTimeouts(handle, 1000, 1000);
    FT_Purge(handle, FT_PURGE_RX);

    EnttecProWidget& widget = internals->widget;
    log->info("Sending GET_WIDGET_PARAMS packet... ");
    const uint8_t request[2] = {0, 0};
    if (widget.send(EnttecProWidget::Label_GetWidgetParams, request, sizeof request)) {
        log->info("PRO isConnected Succesfully");
    } else {
        // A failed send may leave part of a message queued. Clearing it lets the single retry
        // start with a fresh start byte; a second failure gives the device up.
        FT_Purge(handle, FT_PURGE_TX);
        if (!widget.send(EnttecProWidget::Label_GetWidgetParams, request, sizeof request)) {
            closePort();
            return false;
        }
    }

    log->info("Waiting for GET_WIDGET_PARAMS_REPLY packet... ");
    // The receipt has a total deadline and a cancel flag; it is awaited to its end here, so it
    // never reads from a handle that has been closed.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto deadline = Clock::now() + parameterReplyWait;
    auto reply = std::async(std::launch::async, [&widget, cancel, deadline] {
        std::vector<uint8_t> data;
        const bool ok = widget.receive(EnttecProWidget::Label_GetWidgetParams, data, deadline, cancel.get());
        // A reply under five bytes becomes an empty vector, so the one empty check below covers
        // timeout, receive error and short reply alike.
        return ok && data.size() >= 5 ? data : std::vector<uint8_t>{};
    });
    if (reply.wait_for(parameterReplyWait) != std::future_status::ready)
        *cancel = true;
    // Blocks until the task has ended, which the captured widget reference relies on. The cancel
    // flag is checked only between reads, so a read under way can add up to its 1000 ms timeout.
    const std::vector<uint8_t> params = reply.get();
    if (params.empty()) {
        log->info("Packet timeout.");
        closePort();
        return false;
    }
    // At least five bytes are present here, as the task let nothing shorter through; extra bytes
    // are ignored.
    std::copy_n(params.begin(), 5, internals->widgetParameters.begin());
    log->info("GET WIDGET REPLY Received ... ");
    log->info("EntTec isConnected [Information Follows]:");
    log->info("FIRMWARE VERSION: {}.{}", int(params[1]), int(params[0]));
    // The product is cut to a whole number before 100 is added: a raw 9 gives 96.03, then 96, and
    // logs 196.
    log->info("BREAK TIME: {} micro sec ", int(params[2] * 10.67) + 100);
    log->info("MAB TIME: {} micro sec", int(params[3] * 10.67));
    log->info("SEND REFRESH RATE: {} packets/sec", int(params[4]));
    return true;
}

// Can be called repeatedly: without internals or with a null handle it does nothing, so a failed
// open, deInit and the destructor may follow one another.
void EntTecController::closePort()
{
    if (!internals)
        return;
    // Taken so no universe send is under way while the handle goes.
    auto universeLock = lockUniverse();
    if (internals->widget.handle) {
        FT_Close(internals->widget.handle);
        internals->widget.handle = nullptr;
    }
}

// internals outlives this call, so widgetParameters still returns the last reply while isOpen
// reports false.
bool EntTecController::deInit()
{
    DeviceController::deInit();
    if (!isSimulated()) {
        closePort();
        ftdiDevIndx = 0;
    }
    return true;
}

// False for a simulated controller too, which never gets a handle. It takes the universe lock, so
// UpdateDMXOut, already called under that lock, tests the handle directly.
bool EntTecController::isOpen()
{
    if (!internals)
        return false;
    auto universeLock = lockUniverse();
    return internals->widget.handle != nullptr;
}

std::array<uint8_t, 5> EntTecController::widgetParameters()
{
    return internals ? internals->widgetParameters : std::array<uint8_t, 5>{};
}

bool EntTecController::issueCommand(CommandStatus* status) { return dmxController::issueCommand(status); }

bool EntTecController::UpdateDMXOut()
{
    if (isSimulated()) {
        // Nothing is sent, but a universe takes the line's time as on the wire (the next waits
        // for the line), so simulated fixtures run at the rate real ones reach instead of
        // rewriting the buffer as fast as their loops turn.
        if (internals) {
            // With the line free at 22.7 ms, a call at 10 ms books it until 45.4 ms and sleeps to
            // 22.7. After an idle spell max picks the present, so unused time is not saved up for
            // a burst.
            const auto start = std::max(Clock::now(), internals->simulatedLineFreeAt);
            internals->simulatedLineFreeAt = start + universeLineTime;
            std::this_thread::sleep_until(start);
        }
        return true;
    }
    if (!internals || !internals->widget.handle) {
        getLogger()->error("Universe not sent: no DMX USB PRO is open");
        return false;
    }
    // sizeof yields the full universe only while DMX512Buffer is a real array; for a pointer it
    // would be the pointer's size.
    if (!internals->widget.send(EnttecProWidget::Label_SendDMX, DMX512Buffer, sizeof DMX512Buffer)) {
        getLogger()->error("Sending the universe to the DMX USB PRO failed");
        return false;
    }
    return true;
}

bool EntTecController::SetLighting(int deviceNumber, DeviceCommandPackage* package)
{
    // The Kino Flo package also derives from DMXDeviceCommand_RGBColor8Bit, so it is tested before
    // the base class could treat it as plain RGB and miss its three extra values.
    if (auto* kino = dynamic_cast<KinoFloDeviceCommand_RGBColor8Bit*>(package))
        return Set_KinoFlo_P3_RGB_8b_6(deviceNumber, kino->dimmer, kino->cct, kino->greenMagenta, kino->red,
                                       kino->green, kino->blue);
    return dmxController::SetLighting(deviceNumber, package);
}

bool EntTecController::SetColorRGB(int deviceNumber, float r, float g, float b)
{
    // The constants fill the places that Set_KinoFlo_P3_RGB_8b_6 gives to dimmer, cct and
    // greenMagenta, so a plain RGB colour overwrites whatever those slots held.
    return writeSixSlots(deviceNumber, {r, g, b}, {127, 127, 0, slotValue(r), slotValue(g), slotValue(b)},
                         [this] { return UpdateDMXOut(); });
}

bool EntTecController::SetColorHSL(int deviceNumber, float h, float s, float l)
{
    return writeSixSlots(deviceNumber, {h, s, l}, {slotValue(l), 127, 0, 0, slotValue(h), slotValue(s)},
                         [this] { return UpdateDMXOut(); });
}

bool EntTecController::Set_KinoFlo_P3_RGB_8b_6(int deviceNumber, float dimmer, float cct, float greenMagenta,
                                               float red, float green, float blue)
{
    return writeSixSlots(deviceNumber, {dimmer, cct, greenMagenta, red, green, blue},
                         {slotValue(dimmer), slotValue(cct), slotValue(greenMagenta), slotValue(red), slotValue(green),
                          slotValue(blue)},
                         [this] { return UpdateDMXOut(); });
}

bool EntTecController::SetDMXPersonality(int deviceNumber, int personality)
{
    auto log = getLogger();
    if (isSimulated() || !isOpen()) {
        log->error("DMX personality {} not set for device {}: no DMX USB PRO is open", personality, deviceNumber);
        return false;
    }
    // The whole exchange holds the wire, so no universe goes between a request and its reply.
    auto universeLock = lockUniverse();
    EnttecProWidget& widget = internals->widget;
    std::vector<uint8_t> serial;
    // The checks run in order and stop at the first failure: no reply is awaited after a failed
    // send, and the deadline starts counting only once the request is out.
    if (!widget.send(EnttecProWidget::Label_GetSerialNumber, nullptr, 0) ||
        !widget.receive(EnttecProWidget::Label_GetSerialNumber, serial, Clock::now() + replyWait) ||
        serial.size() < 4) {
        log->error("DMX personality {} not set for device {}: no serial number from the DMX USB PRO", personality,
                   deviceNumber);
        return false;
    }
    // Lowest byte first: 78 56 34 12 (hex) becomes 0x12345678, and the source UID below is then
    // 0x454E12345678. The casts come before the shifts so the top byte is not shifted into an
    // int's sign bit.
    const uint32_t serialNumber =
        uint32_t(serial[0]) | (uint32_t(serial[1]) << 8) | (uint32_t(serial[2]) << 16) | (uint32_t(serial[3]) << 24);
    // Lower and upper UID limits of six bytes each; all zeros to all ones takes in every possible
    // UID.
    const std::vector<uint8_t> bounds{0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<uint8_t> packet =
        EnttecProWidget::rdmPacket(0xFFFFFFFFFFFFull, enttecManufacturerUid | serialNumber,
                                   widget.rdmTransactionNumber, 1, 0, 0x10, 0x0001, bounds);
    if (!widget.send(EnttecProWidget::Label_SendRDMDiscovery, packet.data(), packet.size())) {
        log->error("DMX personality {} not set for device {}: the RDM discovery was not sent", personality,
                   deviceNumber);
        return false;
    }
    // The discovery reply is not interpreted.
    std::vector<uint8_t> scratch;
    // The result is ignored, but reading takes the reply off the input so that it does not sit
    // ahead of the next exchange.
    widget.receive(EnttecProWidget::Label_RDMDiscoveryReply, scratch, Clock::now() + replyWait);
    log->info("Setting KinoFlo Personality");
    log->error("DMX personality {} not set for device {}: only the RDM discovery was broadcast, no message carries "
               "a personality",
               personality, deviceNumber);
    return false;
}

} // namespace Kelvara
