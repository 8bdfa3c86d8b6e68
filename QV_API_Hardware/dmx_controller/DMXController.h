// DMX lighting independent of the interface: one DMX512 universe (512 bytes, byte 0 the start
// code), fixtures at base addresses in it, colour and personality commands, and the turn-taking
// lock through which the fixtures of one interface write in a fixed cyclic order. An interface
// driver (EntTecController) implements the colour operations; this base writes nothing.
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <memory>
#include <string>

#ifndef SWIG
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <vector>
#endif

#include "QV_API/CommandPackages.h"
#include "QV_API_Hardware/HardwareDeviceController.h"

namespace QV_API_EXPORT Kelvara {

// One DMX fixture.
class DMXDeviceInfo : public DeviceInfo {
public:
    // Universe index of the fixture's first slot: 1 to 506, so its six slots fit and byte 0 stays
    // the start code. Commands for a fixture outside that range are refused.
    int DMXBaseAddress = 0;
    // Slots the fixture uses; set by callers, not read by the drivers.
    int numChannels = 1;

    std::string className() override;
    ~DMXDeviceInfo() override;
    static std::string staticClassName();
};

class DMXDeviceCommandPackage : public DeviceCommandPackage {
public:
    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
};

class DMXDeviceCommandLightingPackage : public DMXDeviceCommandPackage {
public:
    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
};

// A colour as red, green and blue fractions 0 to 1 (values outside are clamped; a value that is
// not a number refuses the command). Mirrored on the network as "red", "green", "blue".
class DMXDeviceCommand_RGBColor8Bit : public DMXDeviceCommandLightingPackage {
public:
    float red = 0;
    float green = 0;
    float blue = 0;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

// A colour as hue, saturation and lightness fractions 0 to 1, clamped like the RGB package's.
// Mirrored as "h", "s", "l" and passed through the update package.
class DMXDeviceCommand_HSLColor8Bit : public DMXDeviceCommandLightingPackage {
public:
    float h = 0;
    float s = 0.5f;
    float l = 1.0f;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

class DMXDeviceCommand_SetPersonality : public DMXDeviceCommandPackage {
public:
    int personalityIndex = 0;

    std::string className() override;
    static std::string staticClassName();
    std::shared_ptr<DeviceCommandPackage> createSharedPtr() override;
#ifndef SWIG
    void visitFields(FieldVisitor& v) override;
#endif
};

#ifndef SWIG
// Turn-taking among the fixtures of one interface: registered participants (device numbers) take
// turns in the order they registered, each once per round, so writes go A, B, C, A, B, C, ...
// Only the participant whose turn it is passes Lock; it writes and then Unlocks, which hands the
// turn to the next one. A participant that leaves keeps the others' order and, when it held the
// turn, hands it to the one that followed it.
//
// Each waiting Lock sleeps on a condition of its own, and a hand-off wakes only the Lock of the
// participant that now has the turn: with many fixtures waiting, a write costs one wake-up, not
// one per waiting fixture.
//
// Nobody waits without end for a participant that does not come for its turn (a continuous command
// held up in its update step): when the turn has sat with a participant for holdLimit without it
// taking it, a waiting participant passes the turn on, reports it through onPassedOver, and the
// rotation skips that participant until it asks for its turn again.
class DistrubutedMutex {
public:
    std::mutex mutex;                  // guards every field below
    std::vector<int> ids;              // participants in order of registration, each once
    int turnIndex = -1;                // position in ids whose turn it is; -1 before the first Lock or when empty
    std::chrono::milliseconds holdLimit{1000};
    // Called (with `mutex` held) with the participant passed over and the limit it exceeded.
    std::function<void(int id, std::chrono::milliseconds limit)> onPassedOver;

    virtual ~DistrubutedMutex();
    // Registers `id` unless it is registered already.
    void AddId(int id);
    // Waits for the turn of `id` (an unregistered id registers first).
    void Lock(int id);
    // As Lock, but gives up, returning false, once `giveUp` holds (checked whenever the lock is
    // woken: call wake() after making it true) or `deadline` has passed.
    bool Lock(int id, const std::function<bool()>& giveUp, std::chrono::milliseconds deadline);
    // Passes the turn on when it is the turn of `id`; otherwise does nothing.
    void Unlock(int id);
    // Unregisters `id` (nothing when it is not registered).
    void RemoveId(int id);
    // Wakes every waiting Lock, or those of `id`, so they check their giveUp condition.
    void wake();
    void wake(int id);
    // Hands out no more turns: the write under way ends, and every Lock waits only for its giveUp
    // condition or its deadline. For stopping all fixtures one after another: a turn still handed
    // on would let each next fixture begin a write that its own stop then waits for.
    void close();
    // The participant whose turn it is, or -1.
    int currentTurn();
    std::vector<int> participants();

private:
    // The participant whose turn it is, or -1 (mutex held).
    int holder() const;
    // Hands the turn to the next position (mutex held).
    void advanceTurn();
    // The turn has come to its position: restarts its clock and wakes the Lock of the participant
    // that will take it (mutex held).
    void restartTurn();
    bool isPassedOver(int id) const;
    bool isWaiting(int id) const;
    // Participants skipped until their next Lock.
    std::vector<int> passedOver;
    // The Locks waiting now, each with the condition it sleeps on.
    std::vector<std::pair<int, std::condition_variable*>> waiting;
    // When the turn came to its position, and whether its participant has taken it.
    std::chrono::steady_clock::time_point turnSince;
    bool turnTaken = false;
    bool closed = false;
};

class dmxController_Internals;
#endif

class dmxController : public HardwareDeviceController {
public:
    // The universe as sent: byte n is slot n, byte 0 the start code (0).
    uint8_t DMX512Buffer[512] = {};
    // How long the turn may sit with a fixture that does not take it before it is passed on (a
    // continuous command held up by its caller); read by init.
    int turnHoldLimit_MS = 1000;
#ifndef SWIG
    // Made by init: the turn-taking lock and the lock that guards the universe and the wire.
    std::shared_ptr<dmxController_Internals> internals_dmx;
#endif

    std::string className() override;
    ~dmxController() override;
    bool init() override;
    bool issueCommand(CommandStatus* status) override;
    // RGB packages (and derived) call SetColorRGB, HSL packages SetColorHSL; anything else is false.
    virtual bool SetLighting(int deviceNumber, DeviceCommandPackage* package);
    // Return false here; an interface driver writes them. deviceNumber is the device's apiDeviceId.
    virtual bool SetColorHSL(int deviceNumber, float h, float s, float l);
    virtual bool SetColorRGB(int deviceNumber, float r, float g, float b);
    virtual bool SetDMXPersonality(int deviceNumber, int personality);
    static std::string staticClassName();

#ifndef SWIG
    // The universe as it stands, read under the lock that guards writing it.
    std::array<uint8_t, 512> universe();
    // The turn-taking lock of the current init (null before it).
    std::shared_ptr<DistrubutedMutex> turnLock();
    // A fraction as a slot value: clamped to [0, 1], times 255, truncated.
    static uint8_t slotValue(float fraction);
    // Why the device cannot take six slots ("" when it can): unknown, not a DMX fixture, or a base
    // address outside 1 to 506.
    std::string slotProblem(int deviceNumber);

protected:
    // Writes six slot values at the device's base address and sends the universe with `send`, both
    // under the universe lock, so no other write or message goes between. False, with nothing
    // written, for a device that cannot take them or when one of `inputs` is not finite;
    // otherwise send's result.
    bool writeSixSlots(int deviceNumber, std::initializer_list<float> inputs, const std::array<uint8_t, 6>& slots,
                       const std::function<bool()>& send);
    // Holds the universe and the wire for a whole exchange with the interface.
    std::unique_lock<std::mutex> lockUniverse();
    // Ends every running command with the turn-taking lock closed first (for destructors).
    void endFixtureCommands();

private:
    // Guards DMX512Buffer and every message to the interface; shared by copies.
    std::shared_ptr<std::mutex> universeMutex = std::make_shared<std::mutex>();
#endif
};

} // namespace Kelvara
