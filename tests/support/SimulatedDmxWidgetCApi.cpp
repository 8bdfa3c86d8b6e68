// A plain C entry to the simulated widget, for the Python tests (loaded with ctypes into the
// process that runs the Python module, so both share one D2XX layer).
#include <algorithm>
#include <memory>

#include "support/SimulatedDmxWidget.h"

namespace {
std::shared_ptr<qvtest::SimulatedDmxWidget>& installed()
{
    static auto* widget = new std::shared_ptr<qvtest::SimulatedDmxWidget>;
    return *widget;
}
} // namespace

extern "C" {

// Installs a fresh simulated widget as the D2XX back end.
__attribute__((visibility("default"))) void qvtest_dmx_widget_install()
{
    installed() = std::make_shared<qvtest::SimulatedDmxWidget>();
    Kelvara::d2xx::setD2xxBackend(installed());
}

__attribute__((visibility("default"))) int qvtest_dmx_widget_universe_count()
{
    return installed() ? int(installed()->universeCount()) : 0;
}

// Copies the last universe received (512 bytes) to `out`; 0 when none has arrived.
__attribute__((visibility("default"))) int qvtest_dmx_widget_last_universe(unsigned char* out)
{
    if (!installed())
        return 0;
    const auto all = installed()->universes();
    if (all.empty())
        return 0;
    std::copy(all.back().begin(), all.back().end(), out);
    return int(all.back().size());
}

} // extern "C"
