#include "QV_API_Hardware/dmx_controller/DMXController.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "QV_API/CommandStatus.h"
#include "QV_API/CommandStatus_Internals.h"

namespace Kelvara {

namespace {
// Six slots from the base address must fit behind the start code.
constexpr int firstSlot = 1;
constexpr int lastBaseAddress = 512 - 6;
// A write waits this long for its turn among the other fixtures' writes.
constexpr auto turnWait = std::chrono::seconds(10);
const char* const noTurn = "no turn on the DMX interface within 10 s";
// Why a lighting command that had its turn failed; the write logged its own cause.
std::string notWritten(DeviceCommandPackage* package) { return fmt::format("{} was not written", package->className()); }
} // namespace

// The rotation is held by shared_ptr because running loops and turn scopes keep their own
// reference, which lets it outlive the controller that created it.
class dmxController_Internals {
public:
    std::shared_ptr<DistrubutedMutex> turns = std::make_shared<DistrubutedMutex>();
};

std::string DMXDeviceInfo::className() { return staticClassName(); }
std::string DMXDeviceInfo::staticClassName() { return "DMXDeviceInfo"; }
DMXDeviceInfo::~DMXDeviceInfo() = default;

std::string DMXDeviceCommandPackage::className() { return staticClassName(); }
std::string DMXDeviceCommandPackage::staticClassName() { return "DMXDeviceCommandPackage"; }
// Gives a new package with default values, not a copy of this one. Each concrete package overrides
// this so that the result has its own type, which the dynamic_casts in issueCommand and
// SetLighting depend on.
std::shared_ptr<DeviceCommandPackage> DMXDeviceCommandPackage::createSharedPtr()
{
    return std::make_shared<DMXDeviceCommandPackage>();
}

std::string DMXDeviceCommandLightingPackage::className() { return staticClassName(); }
std::string DMXDeviceCommandLightingPackage::staticClassName() { return "DMXDeviceCommandLightingPackage"; }
std::shared_ptr<DeviceCommandPackage> DMXDeviceCommandLightingPackage::createSharedPtr()
{
    return std::make_shared<DMXDeviceCommandLightingPackage>();
}

std::string DMXDeviceCommand_RGBColor8Bit::className() { return staticClassName(); }
std::string DMXDeviceCommand_RGBColor8Bit::staticClassName() { return "DMXDeviceCommand_RGBColor8Bit"; }
std::shared_ptr<DeviceCommandPackage> DMXDeviceCommand_RGBColor8Bit::createSharedPtr()
{
    return std::make_shared<DMXDeviceCommand_RGBColor8Bit>();
}
// The inherited fields are visited first, then the colour, so the order stays the same for every
// visitor.
void DMXDeviceCommand_RGBColor8Bit::visitFields(FieldVisitor& v)
{
    DMXDeviceCommandLightingPackage::visitFields(v);
    v.field("red", red);
    v.field("green", green);
    v.field("blue", blue);
}

std::string DMXDeviceCommand_HSLColor8Bit::className() { return staticClassName(); }
std::string DMXDeviceCommand_HSLColor8Bit::staticClassName() { return "DMXDeviceCommand_HSLColor8Bit"; }
std::shared_ptr<DeviceCommandPackage> DMXDeviceCommand_HSLColor8Bit::createSharedPtr()
{
    return std::make_shared<DMXDeviceCommand_HSLColor8Bit>();
}
void DMXDeviceCommand_HSLColor8Bit::visitFields(FieldVisitor& v)
{
    DMXDeviceCommandLightingPackage::visitFields(v);
    v.field("h", h);
    v.field("s", s);
    v.field("l", l);
}

std::string DMXDeviceCommand_SetPersonality::className() { return staticClassName(); }
std::string DMXDeviceCommand_SetPersonality::staticClassName() { return "DMXDeviceCommand_SetPersonality"; }
std::shared_ptr<DeviceCommandPackage> DMXDeviceCommand_SetPersonality::createSharedPtr()
{
    return std::make_shared<DMXDeviceCommand_SetPersonality>();
}
void DMXDeviceCommand_SetPersonality::visitFields(FieldVisitor& v)
{
    DMXDeviceCommandPackage::visitFields(v);
    v.field("personalityIndex", personalityIndex, Field_NotServed);
}

DistrubutedMutex::~DistrubutedMutex() = default;

namespace {
using Clock = std::chrono::steady_clock;

// t + d, or the end of time where that would overflow (a hold limit nobody could reach).
Clock::time_point later(Clock::time_point t, std::chrono::milliseconds d)
{
    if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - t))
        return Clock::time_point::max();
    return t + d;
}
} // namespace

void DistrubutedMutex::AddId(int id)
{
    std::lock_guard lock(mutex);
    // Appended behind everyone: the turn stays where it is, so no waiting Lock needs waking.
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
}

// Waits without a limit and cannot be given up; it returns once the turn is this id's.
void DistrubutedMutex::Lock(int id) { Lock(id, nullptr, std::chrono::milliseconds::max()); }

bool DistrubutedMutex::Lock(int id, const std::function<bool()>& giveUp, std::chrono::milliseconds deadline)
{
    std::unique_lock lock(mutex);
    // Asking again ends being passed over.
    passedOver.erase(std::remove(passedOver.begin(), passedOver.end(), id), passedOver.end());
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
    const auto end = later(Clock::now(), deadline);
    std::condition_variable turnCame;
    bool listed = false;
    auto leave = [&](bool result) {
        if (listed)
            waiting.erase(std::find(waiting.begin(), waiting.end(), std::make_pair(id, &turnCame)));
        return result;
    };
    for (;;) {
        // Nobody has locked since the set was empty: the round starts with the first participant.
        if (turnIndex < 0 && !ids.empty() && !closed) {
            turnIndex = 0;
            restartTurn();
        }
        // Participants being passed over are skipped when the turn comes to them, not before:
        // one that asks again while the turn sits with it takes it.
        bool moved = false;
        for (size_t skipped = 0; skipped < ids.size() && holder() != id && isPassedOver(holder()); ++skipped) {
            turnIndex = (turnIndex + 1) % int(ids.size());
            moved = true;
        }
        if (moved)
            restartTurn();
        if (holder() == id && !closed) {
            turnTaken = true;
            return leave(true);
        }
        if (giveUp && giveUp())
            return leave(false);
        const auto now = Clock::now();
        // A holder that is waiting here asked for its turn and is only slow to wake: never passed over.
        if (!closed && !turnTaken && now - turnSince >= holdLimit && !isWaiting(holder())) {
            const int idle = holder();
            passedOver.push_back(idle);
            if (onPassedOver)
                onPassedOver(idle, holdLimit);
            advanceTurn();
            continue;
        }
        if (now >= end)
            return leave(false);
        if (!listed) {
            waiting.emplace_back(id, &turnCame);
            listed = true;
        }
        // A hand-off to a participant that is not waiting wakes nobody, so every waiter looks
        // again at least once per holdLimit: whoever comes first passes an idle holder on in time.
        const auto lookAgain =
            closed ? Clock::time_point::max() : turnTaken ? later(now, holdLimit) : later(turnSince, holdLimit);
        const auto wake = std::min(end, lookAgain);
        if (wake == Clock::time_point::max())
            turnCame.wait(lock);
        else
            turnCame.wait_until(lock, wake);
    }
}

int DistrubutedMutex::holder() const
{
    return turnIndex >= 0 && size_t(turnIndex) < ids.size() ? ids[size_t(turnIndex)] : -1;
}

bool DistrubutedMutex::isPassedOver(int id) const
{
    return std::find(passedOver.begin(), passedOver.end(), id) != passedOver.end();
}

bool DistrubutedMutex::isWaiting(int id) const
{
    return std::any_of(waiting.begin(), waiting.end(), [id](const auto& entry) { return entry.first == id; });
}

void DistrubutedMutex::advanceTurn()
{
    if (ids.empty()) {
        turnIndex = -1;
        return;
    }
    turnIndex = (turnIndex + 1) % int(ids.size());
    restartTurn();
}

void DistrubutedMutex::restartTurn()
{
    turnSince = Clock::now();
    turnTaken = false;
    // The first participant from the turn on that is not passed over is the one that will write
    // next; only its Lock is woken. Under the mutex: a waiter's condition lives on its stack only
    // while it is listed.
    int next = -1;
    for (size_t i = 0; i < ids.size(); ++i) {
        const int id = ids[(size_t(turnIndex) + i) % ids.size()];
        if (!isPassedOver(id)) {
            next = id;
            break;
        }
    }
    for (auto& [waiter, turnCame] : waiting)
        if (waiter == next)
            turnCame->notify_one();
}

void DistrubutedMutex::Unlock(int id)
{
    std::lock_guard lock(mutex);
    // Only the holder passes the turn on: another caller would let two write at once.
    if (holder() == id)
        advanceTurn();
}

void DistrubutedMutex::RemoveId(int id)
{
    std::lock_guard lock(mutex);
    passedOver.erase(std::remove(passedOver.begin(), passedOver.end(), id), passedOver.end());
    auto found = std::find(ids.begin(), ids.end(), id);
    if (found == ids.end())
        return;
    const int position = int(found - ids.begin());
    ids.erase(found);
    if (ids.empty()) {
        turnIndex = -1;
    } else if (turnIndex > position) {
        --turnIndex; // the holder moved down one place: the turn stays with it
    } else if (turnIndex == position) {
        // The leaver held the turn: its follower, now at the same place (or the first, when the
        // leaver was last), gets it afresh.
        if (turnIndex >= int(ids.size()))
            turnIndex = 0;
        restartTurn();
    }
}

void DistrubutedMutex::wake()
{
    std::lock_guard lock(mutex);
    for (auto& entry : waiting)
        entry.second->notify_one();
}

void DistrubutedMutex::wake(int id)
{
    std::lock_guard lock(mutex);
    for (auto& [waiter, turnCame] : waiting)
        if (waiter == id)
            turnCame->notify_one();
}

void DistrubutedMutex::close()
{
    std::lock_guard lock(mutex);
    closed = true;
}

int DistrubutedMutex::currentTurn()
{
    std::lock_guard lock(mutex);
    return holder();
}

std::vector<int> DistrubutedMutex::participants()
{
    std::lock_guard lock(mutex);
    return ids;
}

namespace {

// A participant's place in the rotation for one scope: registered on entry, its turn handed on
// and the registration withdrawn on every way out, so an error never leaves others waiting.
class TurnScope {
public:
    TurnScope(std::shared_ptr<DistrubutedMutex> turns, int id, bool leaveOnExit)
        : turns(std::move(turns)), id(id), leaveOnExit(leaveOnExit)
    {
        // The parameter of the same name has been moved from and is empty here, so the member must
        // be used.
        this->turns->AddId(id);
    }
    ~TurnScope()
    {
        release();
        if (leaveOnExit)
            turns->RemoveId(id);
    }
    // A copy would hand on the same turn and withdraw the same registration a second time.
    TurnScope(const TurnScope&) = delete;
    TurnScope& operator=(const TurnScope&) = delete;

    bool acquire(const std::function<bool()>& giveUp, std::chrono::milliseconds deadline)
    {
        held = turns->Lock(id, giveUp, deadline);
        return held;
    }
    // May be called repeatedly: held is cleared, so the destructor does nothing more for a turn
    // that was already handed on or never obtained.
    void release()
    {
        if (held)
            turns->Unlock(id);
        held = false;
    }

private:
    std::shared_ptr<DistrubutedMutex> turns;
    int id;
    bool leaveOnExit;
    bool held = false;
};

} // namespace

std::string dmxController::className() { return staticClassName(); }
std::string dmxController::staticClassName() { return "dmxController"; }

dmxController::~dmxController()
{
    // Continuous colour loops call into this controller: they end while it is whole.
    endFixtureCommands();
}

void dmxController::endFixtureCommands()
{
    if (auto turns = turnLock())
        turns->close();
    endDeviceCommands();
}

bool dmxController::init()
{
    const bool ok = DeviceController::init();
    internals_dmx = std::make_shared<dmxController_Internals>();
    DistrubutedMutex& turns = *internals_dmx->turns;
    // A zero or negative limit would pass over every idle holder at once, so the lock's own
    // default is kept instead.
    if (turnHoldLimit_MS > 0) {
        turns.holdLimit = std::chrono::milliseconds(turnHoldLimit_MS);
    } else {
        getLogger()->warn("turnHoldLimit_MS {} is not positive; {} ms is used", turnHoldLimit_MS, turns.holdLimit.count());
    }
    // The logger, not the controller: a loop may still hold the lock while the controller goes.
    turns.onPassedOver = [log = getLogger()](int id, std::chrono::milliseconds limit) {
        log->warn("DMX turn of device {} passed on: it did not take its turn within {} ms (held up); it is skipped "
                  "until it asks again",
                  id, limit.count());
    };
    return ok;
}

// Null until init has run.
std::shared_ptr<DistrubutedMutex> dmxController::turnLock()
{
    return internals_dmx ? internals_dmx->turns : nullptr;
}

std::array<uint8_t, 512> dmxController::universe()
{
    std::lock_guard lock(*universeMutex);
    std::array<uint8_t, 512> copy{};
    std::copy(std::begin(DMX512Buffer), std::end(DMX512Buffer), copy.begin());
    return copy;
}

// The buffer stays locked for as long as the caller keeps the returned object. The mutex is not
// recursive, so the same thread must not call universe or writeSixSlots meanwhile.
std::unique_lock<std::mutex> dmxController::lockUniverse() { return std::unique_lock(*universeMutex); }

// Maps 0 to 1 onto 0 to 255, cutting off the fraction: 0.5 gives 127.5 and so 127, while 1.2 is
// held at 1 and gives 255.
uint8_t dmxController::slotValue(float fraction)
{
    return uint8_t(int(std::clamp(fraction, 0.0f, 1.0f) * 255.0f));
}

// Says why the device cannot be written, or gives an empty string when it can. Callers rely on the
// empty result to mean that the device exists, is a DMXDeviceInfo and has room for six slots.
std::string dmxController::slotProblem(int deviceNumber)
{
    DeviceInfo* info = getDeviceInfoFromDeviceId(deviceNumber);
    if (!info)
        return fmt::format("no device {} on {}", deviceNumber, alias);
    auto* device = dynamic_cast<DMXDeviceInfo*>(info);
    if (!device)
        return fmt::format("{} is not a DMXDeviceInfo", info->alias);
    if (device->DMXBaseAddress < firstSlot || device->DMXBaseAddress > lastBaseAddress)
        return fmt::format("DMX base address {} of {} is outside {} to {}", device->DMXBaseAddress, device->alias,
                           firstSlot, lastBaseAddress);
    return {};
}

// Writes six slots from the device's base address and sends them. The inputs are the values before
// conversion and serve only the finiteness check, as a finished slot byte no longer shows what it
// came from. The send callback runs under universeMutex, so it must not lock the universe again.
bool dmxController::writeSixSlots(int deviceNumber, std::initializer_list<float> inputs,
                                  const std::array<uint8_t, 6>& slots, const std::function<bool()>& send)
{
    const std::string problem = slotProblem(deviceNumber);
    if (!problem.empty()) {
        getLogger()->error("Colour not written: {}", problem);
        return false;
    }
    if (std::any_of(inputs.begin(), inputs.end(), [](float x) { return !std::isfinite(x); })) {
        getLogger()->error("Colour not written: a value is not a finite number");
        return false;
    }
    // No null check is needed, because slotProblem has just confirmed the device and its type.
    const int base = dynamic_cast<DMXDeviceInfo*>(getDeviceInfoFromDeviceId(deviceNumber))->DMXBaseAddress;
    // Held across both the copy and the send, so no other writer holding this mutex can change the
    // buffer in between.
    std::lock_guard lock(*universeMutex);
    std::copy(slots.begin(), slots.end(), DMX512Buffer + base);
    return send();
}

// Picks the colour call by the package's concrete type. Another lighting package gives false,
// which issueCommand turns into a refusal or a failed loop.
bool dmxController::SetLighting(int deviceNumber, DeviceCommandPackage* package)
{
    if (auto* rgb = dynamic_cast<DMXDeviceCommand_RGBColor8Bit*>(package))
        return SetColorRGB(deviceNumber, rgb->red, rgb->green, rgb->blue);
    if (auto* hsl = dynamic_cast<DMXDeviceCommand_HSLColor8Bit*>(package))
        return SetColorHSL(deviceNumber, hsl->h, hsl->s, hsl->l);
    return false;
}

// These versions write nothing and report failure, so a command that ends up here is not taken for
// done.
bool dmxController::SetColorHSL(int, float, float, float) { return false; }
bool dmxController::SetColorRGB(int, float, float, float) { return false; }
bool dmxController::SetDMXPersonality(int, int) { return false; }

bool dmxController::issueCommand(CommandStatus* status)
{
    DeviceCommandPackage* package = status->commandPackage();
    const int id = status->deviceApiId();

    if (dynamic_cast<DMXDeviceCommandLightingPackage*>(package)) {
        const std::string problem = slotProblem(id);
        if (!problem.empty())
            return refuseCommand(status, problem);
        if (!internals_dmx)
            return refuseCommand(status, "the controller has not been initialized");
        std::shared_ptr<DistrubutedMutex> turns = internals_dmx->turns;
        DeviceInfo* device = getDeviceInfoFromDeviceId(id);

        if (package->continuous) {
            auto scope = std::make_shared<std::unique_ptr<TurnScope>>();
            return device->runCommandLoop(
                status,
                [this, status, package, turns, id, scope] {
                    // Joins the rotation at its first pass, so a loop still waiting for its first
                    // release holds up nobody.
                    if (!*scope) {
                        *scope = std::make_unique<TurnScope>(turns, id, true);
                        // A stop wakes this fixture's wait for the turn; the next pre-update step
                        // then ends the loop. Set once for the loop, not once per pass.
                        status->internals->setStopWaker([turns, id] { turns->wake(id); });
                    }
                    // A disconnection stops the fixtures one after another, in the order their
                    // turns come: were turns still handed on, each next fixture would begin a
                    // write before its stop reached it, and every stop would wait for a universe
                    // on the wire. The first fixture to see it closes the lock (a later init makes
                    // a new one).
                    auto closeIfDisconnecting = [this, &turns] {
                        if (!isConnected())
                            turns->close();
                    };
                    const bool mine = (*scope)->acquire([status] { return status->cancelled || !status->busy; },
                                                        std::chrono::duration_cast<std::chrono::milliseconds>(turnWait));
                    if (!mine) {
                        closeIfDisconnecting();
                        if (status->cancelled || !status->busy)
                            return PassResult::Continue;
                        throw std::runtime_error(noTurn);
                    }
                    bool ok = false;
                    try {
                        ok = SetLighting(id, package);
                    } catch (...) {
                        (*scope)->release();
                        throw;
                    }
                    closeIfDisconnecting();
                    (*scope)->release();
                    if (ok)
                        return PassResult::Continue;
                    failCommand(status, notWritten(package));
                    return PassResult::Failed;
                },
                // However the loop ended, it leaves the rotation.
                [scope, status] {
                    status->internals->setStopWaker(nullptr);
                    scope->reset();
                });
        }

        bool ok = false;
        {
            TurnScope scope(turns, id, true);
            if (!scope.acquire([status] { return bool(status->cancelled); },
                               std::chrono::duration_cast<std::chrono::milliseconds>(turnWait)))
                return failCommand(status, noTurn);
            ok = SetLighting(id, package);
        }
        if (!ok)
            return failCommand(status, notWritten(package));
        status->internals->driverCommandFinished();
        return true;
    }

    if (auto* personality = dynamic_cast<DMXDeviceCommand_SetPersonality*>(package)) {
        if (!SetDMXPersonality(id, personality->personalityIndex))
            return failCommand(status, fmt::format("personality {} was not set", personality->personalityIndex));
        status->internals->driverCommandFinished();
        return true;
    }

    return DeviceController::issueCommand(status);
}

} // namespace Kelvara
