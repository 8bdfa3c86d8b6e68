// The Kino Flo panel in the real control window, opened from the Devices menu, driving the
// simulated DMX USB PRO found over USB (no serial port listed): two lights at their own addresses,
// their sliders reaching their own slots of the universe, a refused name, lights that share slots,
// presets refused in words and the preset buttons that keep their place. Each state is a
// screenshot named after the panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "QV_API_Gui/KinoFloGui.h"
#include "QV_API_Hardware/dmx_controller/EntTecController.h"
#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"
#include "support/SimulatedDmxWidget.h"
#include "QV_API/ControlSingleton.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"
#include "tests/QV_API_Gui/KinoFloPresets.h"
#include "tests/QV_API_Gui/NumberFieldTable.h"
#include "tests/QV_API_Gui/PanelWindowTest.h"

using namespace Kelvara;

namespace {

class KinoFloWindow : public qvtest::PanelWindowTest<KinoFloControllerGui> {
protected:
    void SetUp() override
    {
        d2xx::setD2xxBackend(widget);
        // The interface is found over USB by its description: the system lists no serial port.
        ports.set({});
        // Room for a connected light's every row.
        openPanel("New KinoFlo", 1200, 1060);
    }
    void TearDown() override
    {
        PanelWindowTest::TearDown();
        d2xx::setD2xxBackend(nullptr);
    }
    std::shared_ptr<KinoFloLightGui> light(const std::string& name)
    {
        for (const auto& l : panel->lights)
            if (l->friendlyName == name)
                return l;
        return nullptr;
    }
    // A light's tab, which reads its name and DMX address.
    bool clickTab(const std::string& name) { return light(name) && click(KinoFloControllerGui::tabText(*light(name))); }
    // The light's tab selected, its address typed and Connect pressed.
    void connectLight(const std::string& name, int address)
    {
        ASSERT_TRUE(clickTab(name));
        ASSERT_TRUE(typeInto("DMX Address", std::to_string(address)));
        ASSERT_EQ(light(name)->dmxAddr, address);
        ASSERT_TRUE(click("Connect##light"));
        ASSERT_TRUE(light(name)->device) << light(name)->error;
    }
    void connectInterface()
    {
        ASSERT_TRUE(click("Connect"));
        ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
    }
    std::filesystem::path presetPath() const { return ControlSingleton::appDataDir() / "KinoFlo_Preset_A.xml"; }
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
    ASSERT_TRUE(clickTab("KinoFlo 1"));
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
    ASSERT_TRUE(clickTab("KinoFlo 1"));
    auto refused = panel->lights.at(0);
    ASSERT_TRUE(typeInto("Name", "key/fill"));
    ASSERT_TRUE(click("Connect##light"));
    EXPECT_EQ(refused->device, nullptr);
    const std::string refusal = "\"key/fill\": a light's name cannot hold '/', '+' or '#'";
    EXPECT_EQ(refused->error, refusal);
    EXPECT_TRUE(Access::item(gui, refusal, label()));
    shot("kinoflo_name_refused");
}

// Where the system lists no serial port (the kernel's FTDI serial driver unbound), the interface
// is still found over USB by its description and connects; unplugged it is not offered, and an
// FTDI device whose description cannot be read is said.
TEST_F(KinoFloWindow, TheInterfaceIsFoundOverUsbWithoutASerialPort)
{
    EXPECT_EQ(panel->availablePorts, (std::vector<std::string>{"DMX USB PRO EN000001"}));
    EXPECT_TRUE(shows("DMX Interface"));
    connectInterface();
    EXPECT_EQ(panel->statusText, "Connected to DMX USB PRO EN000001");
    ASSERT_TRUE(click("Disconnect"));

    widget->setDevices({});
    ASSERT_TRUE(click("Refresh"));
    EXPECT_TRUE(shows("No DMX USB PRO Detected"));
    EXPECT_FALSE(shows("Connect"));
    widget->setDevices({{"", "", false}});
    ASSERT_TRUE(click("Refresh"));
    EXPECT_TRUE(shows("1 FTDI device(s) found whose description cannot be read: is there permission to open the USB "
                      "device?"));
    shot("kinoflo_no_interface");

    widget->setDevices({{"FT232R USB UART", "A1", false}, {"DMX USB PRO", "EN000002", true}});
    ASSERT_TRUE(click("Refresh"));
    EXPECT_EQ(panel->availablePorts, (std::vector<std::string>{"DMX USB PRO EN000002"}));
    connectInterface();
}

// Each tab reads its light's name and address; two connected lights that share slots are warned
// about in red until one of them moves.
TEST_F(KinoFloWindow, TabsShowNameAndAddressAndSharedSlotsAreWarnedInRed)
{
    connectInterface();
    ASSERT_TRUE(click("Add Light"));
    ASSERT_TRUE(click("Add Light"));
    EXPECT_TRUE(shows("KinoFlo 1 (DMX 10)"));
    EXPECT_TRUE(shows("KinoFlo 2 (DMX 10)"));
    connectLight("KinoFlo 1", 10);
    connectLight("KinoFlo 2", 13);
    EXPECT_TRUE(shows("KinoFlo 2 (DMX 13)"));
    const std::string warning = "KinoFlo 1 (slots 10 to 15) and KinoFlo 2 (slots 13 to 18) share DMX slots";
    EXPECT_EQ(panel->overlapWarnings(), (std::vector<std::string>{warning}));
    EXPECT_TRUE(shows(warning));
    shot("kinoflo_shared_slots");

    ASSERT_TRUE(click("Disconnect##light"));
    EXPECT_FALSE(shows(warning));
    connectLight("KinoFlo 2", 16);
    EXPECT_TRUE(panel->overlapWarnings().empty());
    EXPECT_FALSE(shows(warning));
}

// Save and Load are both always there, Load greyed while there is nothing to load, and neither
// moves when the first preset is saved or an error is shown. A preset of more lights than one
// universe holds is refused before any light is made, a malformed one says what is wrong in words,
// and the red line goes at the next success.
TEST_F(KinoFloWindow, PresetButtonsKeepTheirPlaceAndPresetsAreRefusedInWords)
{
    std::filesystem::remove(presetPath());
    connectInterface();
    const GuiItem load = waitForItem("Load", label()), save = waitForItem("Save", label());
    EXPECT_FALSE(load.enabled);
    EXPECT_TRUE(save.enabled);
    auto samePlace = [&](const GuiItem& before) {
        const GuiItem now = waitForItem(before.label, label());
        EXPECT_FLOAT_EQ(now.minX, before.minX) << before.label;
        EXPECT_FLOAT_EQ(now.minY, before.minY) << before.label;
    };
    ASSERT_TRUE(click("Save"));
    ASSERT_TRUE(std::filesystem::exists(presetPath())) << panel->presetError;
    EXPECT_TRUE(waitForItem("Load", label()).enabled);
    samePlace(load);
    samePlace(save);

    std::vector<std::string> many(1000, qvtest::lightText("x"));
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = qvtest::lightText("light " + std::to_string(i), std::to_string(1 + i % 500));
    std::ofstream(presetPath()) << qvtest::presetText("1000", many);
    const auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
    };
    const auto threadsBefore = threads();
    ASSERT_TRUE(click("Load"));
    const std::string prefix = "Preset not loaded from " + presetPath().string() + ": ";
    EXPECT_EQ(panel->presetError, prefix + "it holds 1000 lights; one DMX universe holds 84 (six slots each)");
    EXPECT_TRUE(panel->lights.empty());
    EXPECT_LE(threads(), threadsBefore);
    EXPECT_TRUE(shows(panel->presetError));
    samePlace(load);
    samePlace(save);
    shot("kinoflo_preset_refused");

    std::ofstream(presetPath(), std::ios::trunc) << R"({"value0": 1, "kinoGui": {"friendlyName": "key", "dmxAddr": 10}})";
    ASSERT_TRUE(click("Load"));
    EXPECT_EQ(panel->presetError, prefix + "light 1 (\"key\") has no \"guiid\"");
    EXPECT_EQ(panel->presetError.find("rapidjson"), std::string::npos);

    const std::string refusal = panel->presetError;
    ASSERT_TRUE(click("Save"));
    EXPECT_TRUE(panel->presetError.empty());
    EXPECT_FALSE(shows(refusal));
}

// As many lights as a universe holds, each waiting its turn for the line (about 23 ms a universe),
// go together: a preset loaded over them and the interface's Disconnect each hold the window up
// for a moment, not for a universe per light (about 2 s), and the window draws on.
TEST_F(KinoFloWindow, AUniverseOfLightsDisconnectsWithoutHoldingTheWindowUp)
{
    const int count = KinoFloControllerGui::maxLights, slots = KinoFloControllerGui::fixtureSlots;
    const int first = KinoFloControllerGui::minDmxAddress, last = first + (count - 1) * slots;
    std::vector<std::string> lights;
    for (int i = 0; i < count; ++i)
        lights.push_back(qvtest::lightText("light " + std::to_string(i), std::to_string(first + i * slots)));
    std::ofstream(presetPath(), std::ios::trunc) << qvtest::presetText(std::to_string(count), lights);
    // A universe holds the line as long as on DMX512.
    widget->setWireTime(std::chrono::microseconds(22700));
    connectInterface();
    auto allRunning = [&] {
        return panel->lights.size() == size_t(count)
            && std::all_of(panel->lights.begin(), panel->lights.end(),
                           [](const auto& l) { return l->colorStatus && l->colorStatus->isBusy(); });
    };
    // The last light has written its slots: every light waits for its turn again.
    auto everyLightWritten = [&] {
        const auto universes = widget->universes();
        return !universes.empty()
            && std::any_of(&universes.back()[last], &universes.back()[last] + slots, [](auto v) { return v != 0; });
    };
    // Well above the few universes the stops take, well below one universe per light.
    const auto bound = qvtest::scaledForThisRun(std::chrono::milliseconds(1000));
    for (const char* what : {"Load", "Disconnect"}) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(click("Load"));
        ASSERT_TRUE(allRunning()) << panel->presetError;
        ASSERT_TRUE(framesUntil(everyLightWritten));
        gui.takeLongestUpdate();
        ASSERT_TRUE(click(what));
        const auto longest = gui.takeLongestUpdate();
        EXPECT_LT(longest, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    }
    EXPECT_FALSE(panel->controller->isConnected());
    EXPECT_TRUE(panel->lights.empty());
}

class KinoFloNumberFields : public qvtest::NumberFieldTable<KinoFloWindow> {};

// A light's address before it connects, then its colour's three fields and its three sliders.
TEST_F(KinoFloNumberFields, ALightsFieldsTakeEveryEntry)
{
    connectInterface();
    ASSERT_TRUE(click("Add Light"));
    ASSERT_TRUE(clickTab("KinoFlo 1"));
    auto light = panel->lights.at(0);
    auto fixed = [](float v) { return [v] { return v; }; };
    typeEveryEntry({"DMX Address", "DMX Address", "", "DMX Address", false, true, [light] { return float(light->dmxAddr); },
                    fixed(KinoFloControllerGui::minDmxAddress), fixed(KinoFloControllerGui::maxDmxAddress)});
    ASSERT_TRUE(click("Connect##light"));
    ASSERT_TRUE(light->device) << light->error;
    for (int i = 0; i < 3; ++i) {
        const std::string part = "RGB##" + std::to_string(i);
        typeEveryEntry({part, part, "", "RGB", true, false, [light, i] { return light->rgb[i]; }, fixed(0), fixed(1)});
    }
    int i = 0;
    for (const char* slider : {"Dimmer", "Green/Magenta", "CCT"}) {
        typeEveryEntry({slider, slider, "", slider, true, false, [light, i] { return light->dmcct[i]; }, fixed(0), fixed(1)});
        ++i;
    }
    ASSERT_TRUE(typeIntoByCtrlClick("CCT", ""));
    EXPECT_TRUE(shows("CCT: not a number; the value is kept"));
    refusalInEveryLanguage(untranslated("CCT"), "kinoflo_number_refused");
}

} // namespace
