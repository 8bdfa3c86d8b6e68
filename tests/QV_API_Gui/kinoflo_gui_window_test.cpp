// The Kino Flo panel in the real control window, opened from the Devices menu, driving the
// simulated DMX USB PRO: two lights at their own addresses, their sliders reaching their own
// slots of the universe, a refused name. Each state is a screenshot named after the panel.
#include <gtest/gtest.h>

#include <cstring>

#include "QV_API_Gui/KinoFloGui.h"
#include "QV_API_Hardware/dmx_controller/EntTecController.h"
#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"
#include "support/SimulatedDmxWidget.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"
#include "tests/QV_API_Gui/PanelWindowTest.h"

using namespace Kelvara;

namespace {

class KinoFloWindow : public qvtest::PanelWindowTest<KinoFloControllerGui> {
protected:
    void SetUp() override
    {
        d2xx::setD2xxBackend(widget);
        ports.set({"/dev/tty.usbserial-DMX"});
        // Room for a connected light's every row.
        openPanel("New KinoFlo", 1200, 1060);
    }
    void TearDown() override
    {
        PanelWindowTest::TearDown();
        d2xx::setD2xxBackend(nullptr);
    }
    // The light's tab selected, its address set and Connect pressed.
    void connectLight(const std::string& name, int address)
    {
        ASSERT_TRUE(click(name));
        for (const auto& light : panel->lights)
            if (light->friendlyName == name)
                light->dmxAddr = address;
        ASSERT_TRUE(click("Connect##light"));
    }
    // Frames until the last universe holds `value` at `slot`.
    bool slotHolds(int slot, uint8_t value)
    {
        return framesUntil([&] {
            const auto universes = widget->universes();
            return !universes.empty() && universes.back()[slot] == value;
        });
    }

    std::shared_ptr<qvtest::SimulatedDmxWidget> widget = std::make_shared<qvtest::SimulatedDmxWidget>();
    qvtest::PortList ports;
};

TEST_F(KinoFloWindow, TwoLightsDriveTheirOwnSlotsOfTheUniverse)
{
    const std::string saved = Access::objects(gui)->savedText();
    EXPECT_NE(saved.find("\"polymorphic_name\": \"Kelvara::KinoFloControllerGui\""), std::string::npos) << saved;
    shot("kinoflo_not_connected");
    ASSERT_TRUE(click("Connect"));
    ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
    shot("kinoflo_connected");
    ASSERT_TRUE(click("Add Light"));
    ASSERT_TRUE(click("Add Light"));
    shot("kinoflo_two_lights_not_connected");

    connectLight("KinoFlo 1", 1);
    connectLight("KinoFlo 2", 20);
    auto first = panel->lights.at(0), second = panel->lights.at(1);
    ASSERT_TRUE(first->device && second->device) << first->error << second->error;

    // The second light's dimmer, a third of the way along its row.
    const auto dimmer = waitForItem("Dimmer", label());
    ASSERT_TRUE(click("Dimmer", "", (dimmer.maxX - dimmer.minX) / 3));
    EXPECT_GT(second->dmcct[0], 0.1f);
    EXPECT_TRUE(slotHolds(20, EntTecController::slotValue(second->dmcct[0])));
    // The first light's colour temperature, at its slot after the dimmer.
    ASSERT_TRUE(click("KinoFlo 1"));
    const auto cct = waitForItem("CCT", label());
    ASSERT_TRUE(click("CCT", "", (cct.maxX - cct.minX) / 2));
    EXPECT_GT(first->dmcct[2], 0.1f);
    EXPECT_TRUE(slotHolds(2, EntTecController::slotValue(first->dmcct[2])));
    // Neither wrote the other's slots.
    EXPECT_EQ(widget->universes().back()[1], 0);
    EXPECT_EQ(widget->universes().back()[21], EntTecController::slotValue(0.0f));
    shot("kinoflo_two_lights_running");
}

TEST_F(KinoFloWindow, ARefusedNameIsShownInRed)
{
    ASSERT_TRUE(click("Connect"));
    ASSERT_TRUE(click("Add Light"));
    ASSERT_TRUE(click("KinoFlo 1"));
    auto light = panel->lights.at(0);
    std::strcpy(light->nameBuffer, "key/fill");
    ASSERT_TRUE(click("Connect##light"));
    EXPECT_EQ(light->device, nullptr);
    const std::string refusal = "\"key/fill\": a light's name cannot hold '/', '+' or '#'";
    EXPECT_EQ(light->error, refusal);
    EXPECT_TRUE(Access::item(gui, refusal, label()));
    shot("kinoflo_name_refused");
}

} // namespace
