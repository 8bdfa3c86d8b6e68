// A device panel of one class in the real control window: the window fixture with the panel kept
// as its own type.
#pragma once

#include <memory>
#include <string>

#include "tests/QV_API_Gui/WindowTestSupport.h"

namespace qvtest {

template <typename Panel> class PanelWindowTest : public ControlWindowTest {
protected:
    // Opens the window at width x height, then one panel from the Devices menu's `menuItem`.
    void openPanel(const std::string& menuItem, int width, int height)
    {
        panel = ControlWindowTest::openPanel<Panel>(menuItem, width, height);
        ASSERT_TRUE(panel);
    }

    std::shared_ptr<Panel> panel;
};

} // namespace qvtest
