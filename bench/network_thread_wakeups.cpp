// Wake-ups per second of the runtime's network thread with no broker connected (the kernel's
// context-switch count of the thread named "qv-network" over a few seconds of wall time).
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "QV_API/ControlSingleton.h"
#include "support/BoundedWait.h"
#include "support/ThreadWakeups.h"

int main()
{
    auto runtime = Kelvara::ControlSingleton::GetInstance();
    // The thread names itself once it runs, which may be after the runtime has started it.
    std::optional<long> tid;
    qvtest::waitUntil([&] { return (tid = qvtest::threadIdNamed("qv-network")).has_value(); });
    if (!tid) {
        std::printf("no network thread found\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double seconds = 3;
    const auto before = qvtest::contextSwitches(*tid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = qvtest::contextSwitches(*tid);
    if (!before || !after)
        return 1;
    std::printf("network thread wake-ups without a broker: %.1f per second (goal 0)\n", double(*after - *before) / seconds);
    runtime->Cleanup();
    return 0;
}
