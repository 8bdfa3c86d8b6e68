// Base of every controller that drives real hardware. Adds the serial-port watchdog: a thread per
// controller that lists the serial ports every 200 ms and disconnects the controller (on that
// thread) once its port is no longer listed. Disconnecting the controller, from any thread, stops
// the watchdog, and this class's destructor stops it too, so a family needs no stop of its own.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>
#include <vector>

#ifndef SWIG
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

#include "QV_API/DeviceController.h"

namespace QV_API_EXPORT Kelvara {

class HardwareDeviceController : public DeviceController {
public:
    HardwareDeviceController();
    std::string className() override;
    // Stops and joins the watchdog; must not run on the watchdog thread.
    ~HardwareDeviceController() override;
    static std::string staticClassName();

#ifndef SWIG
    // Starts the watchdog for `portStringMatch` in `holder` (the controller's own watchDogThread),
    // stopping and joining a watchdog already there first.
    virtual void setupPortPollingThread(std::shared_ptr<std::thread>& holder, std::string portStringMatch);
    // One watchdog for a controller whose devices each have a port: it disconnects the controller
    // once any of `portStringMatches` is no longer listed.
    void setupPortPollingThreadForPorts(std::shared_ptr<std::thread>& holder, std::vector<std::string> portStringMatches);

protected:
    // Clears watchDogEnabled, wakes the watchdog in `holder`, joins it and empties the holder.
    void stopPortPollingThread(std::shared_ptr<std::thread>& holder);

    std::mutex portPollingMutex;
    std::condition_variable portPollingThreadExit;

private:
    void portPollingLoop(LoggerPtr log, std::vector<std::string> portStringMatches);
#endif
};

} // namespace Kelvara
