// Long-session benches for every family that opens a real port (or socket) against a simulator:
// the simulated device, a controller on it with its devices, registered in a control system, and
// the one short command a script would send between connecting and disconnecting. Shared by the
// reconnect test, which checks descriptors and threads, and the benchmark, which reports memory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QV_API/ControlSystem.h"
#include "QV_API/DeviceController.h"
#include "support/ResidentMemory.h"

namespace qvtest {

class ReconnectSession {
public:
    virtual ~ReconnectSession() = default;
    virtual Kelvara::DeviceController& controller() = 0;
    // One short command on the connected controller; false (and why) when it did not succeed.
    // A family whose shortest command takes a second or more sends none.
    virtual bool command(std::string& why) = 0;
    // The simulator forgets what it recorded, so a long run measures what the library keeps.
    virtual void forgetRecords() = 0;
    // The device answers nothing from now on, so init fails at its first exchange; false for a
    // family whose init asks the device nothing.
    virtual bool fallSilent() = 0;
};

struct ReconnectFamily {
    const char* name;
    // Sets up the simulator and the controller, registered in the given system.
    std::function<std::unique_ptr<ReconnectSession>(Kelvara::ControlSystem&)> make;
    // The least one init takes by design (a drain that waits for the port to fall silent), so a
    // run can size its number of cycles; 0 for a family without such a wait.
    int minimumInit_ms = 0;
};

// How many cycles of `family` fit in `budget_ms` by its minimum init time, at most `most`.
int cyclesWithin(const ReconnectFamily& family, int budget_ms, int most);

// Zaber stages, lifting column, spectral sensor, low-light sensor, Pellix puck, DMX (Enttec), LED
// light box and ULC2, in that order.
const std::vector<ReconnectFamily>& reconnectFamilies();

// `cycles` times as a script does it: initializeController, the session's command when
// `withCommand`, disconnect(true). False, and why, at the first cycle that went otherwise.
bool reconnectCycles(Kelvara::ControlSystem& system, ReconnectSession& session, int cycles, bool withCommand,
                     std::string& why);

// `cycles` inits that must fail ("Failed To Initialize"), each followed by registering the
// controller again, as a script retrying a device that does not answer. False, and why, at the
// first that went otherwise.
bool failedInitCycles(Kelvara::ControlSystem& system, ReconnectSession& session, int cycles, std::string& why);

} // namespace qvtest
