// The Kino Flo panel on frames without GL, driving the simulated DMX USB PRO: lights added,
// named, addressed, connected and removed, each fixture numbered by the control system so every
// light reaches its own slots, and presets saved, loaded and refused. The lights' commands run
// while the panel feeds them, so this test also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/KinoFloGui.h"
#include "QV_API_Hardware/dmx_controller/EntTecController.h"
#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"
#include "QV_API_Hardware/dummy_controller/DummyController.h"
#include "support/BoundedWait.h"
#include "support/SimulatedDmxWidget.h"
#include "tests/QV_API_Gui/FieldTyping.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"
#include "tests/QV_API_Gui/KinoFloPresets.h"

using namespace std::chrono_literals;
using namespace Kelvara;
using qvtest::lightText;
using qvtest::presetText;

namespace {

using Slots = std::array<uint8_t, 6>;

// Carries the panel tests from start to end: SetUp puts a simulated widget behind the USB driver
// and opens the panel, the helpers work it by the texts it shows, and TearDown closes it. The
// helpers build on one another: connect() comes before addLights(), as the button appears only on
// a connected interface, and connectLight() needs an added light. What arrives at the fixtures is
// read from the universes the widget received. The helpers use ASSERT, which ends the helper and
// not the calling test, so tests check the result themselves where they depend on it.
class KinoFloPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed before the panel exists, so whatever the panel looks up or opens already goes
        // to the simulation.
        d2xx::setD2xxBackend(widget);
        // The widget is reached over USB by its description: no serial port is listed.
        ports.set({});
        gui.frame();
        panel = gui.objects().createNewGui<KinoFloControllerGui>();
        gui.frame();
        gui.frame();
    }
    void TearDown() override
    {
        // The frame after the flag is cleared drops the panel. The backend is taken away only
        // after that, since the lights' commands may use the widget until they have ended.
        panel->isOpen = false;
        QV_BOUNDED(gui.frame());
        d2xx::setD2xxBackend(nullptr);
    }
    std::string label() const { return ControlInterfaceObjects::windowLabel(*panel); }
    bool click(const std::string& item) { return gui.click(item, label()); }
    bool shows(const std::string& item) { return gui.item(item, label()).has_value(); }
    // A light's tab, which reads its name and DMX address.
    bool clickTab(const std::string& name) { return light(name) && click(KinoFloControllerGui::tabText(*light(name))); }
    bool showsTab(const KinoFloLightGui& l) { return shows(KinoFloControllerGui::tabText(l)); }
    void connect()
    {
        gui.frame();
        ASSERT_TRUE(click("Connect"));
        ASSERT_TRUE(panel->controller->isConnected()) << panel->statusText;
        // The lights' controls are drawn only by a frame that begins connected.
        gui.frame();
    }
    void addLights(int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(click("Add Light"));
        gui.frame();
    }
    // Replaces the text of a field of the selected light with `text` and presses Enter.
    void retype(const std::string& field, const std::string& text)
    {
        const auto item = gui.item(field, label());
        ASSERT_TRUE(item) << field;
        qvtest::retype(gui, *item, 0.3f * (item->maxX - item->minX), text);
    }
    // Selects the light's tab, sets its address and connects it.
    void connectLight(const std::string& name, const std::string& address = "")
    {
        ASSERT_TRUE(clickTab(name));
        if (!address.empty())
            retype("DMX Address", address);
        // The ending after ## is part of the button's identity and tells the light's Connect from
        // the interface's.
        ASSERT_TRUE(click("Connect##light"));
        gui.frame();
    }
    // The first light of that name, or null. The shared pointer keeps a light alive after the
    // panel has dropped it, which lets tests look at what became of it.
    std::shared_ptr<KinoFloLightGui> light(const std::string& name)
    {
        for (const auto& l : panel->lights)
            if (l->friendlyName == name)
                return l;
        return nullptr;
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> result;
        for (const auto& l : panel->lights)
            result.push_back(l->friendlyName);
        return result;
    }
    // Frames until the last universe sent holds `expected` at each base address.
    bool universeHolds(const std::vector<std::pair<int, Slots>>& expected)
    {
        return qvtest::waitUntil([&] {
            gui.frame();
            const auto universes = widget->universes();
            if (universes.empty())
                return false;
            for (const auto& [address, slots] : expected)
                if (!std::equal(slots.begin(), slots.end(), universes.back().begin() + address))
                    return false;
            return true;
        });
    }
    std::filesystem::path presetPath() const { return ControlSingleton::appDataDir() / "KinoFlo_Preset_A.xml"; }

    // Shared with the driver layer: the fixture keeps its own hold on the widget to read the
    // universes from it.
    std::shared_ptr<qvtest::SimulatedDmxWidget> widget = std::make_shared<qvtest::SimulatedDmxWidget>();
    qvtest::PortList ports;
    GuiFrameHarness gui;
    std::shared_ptr<KinoFloControllerGui> panel;
};

TEST_F(KinoFloPanel, TwoAddedLightsAreTwoTabsAndTwoDevicesEachWritingItsOwnSlots)
{
    EXPECT_EQ(panel->friendlyName, "Kino Flo Controller");
    EXPECT_EQ(panel->className(), "KinoFloControllerGui");
    EXPECT_TRUE(shows("Note: Set Each KinoFlo device to RGB Mode and have each DMX address seperated by 10"));
    // Lights can be added only once the interface is connected.
    EXPECT_FALSE(shows("Add Light"));
    connect();
    addLights(2);
    EXPECT_EQ(names(), (std::vector<std::string>{"KinoFlo 1", "KinoFlo 2"}));
    EXPECT_EQ(KinoFloControllerGui::tabText(*panel->lights.front()), "KinoFlo 1 (DMX 10)");
    for (const auto& l : panel->lights) {
        EXPECT_TRUE(showsTab(*l));
        EXPECT_EQ(l->device, nullptr);
        // Every new light starts at address 10, so both show the same address until one is typed.
        // No device exists before the light's own Connect.
        EXPECT_EQ(l->dmxAddr, 10);
        EXPECT_EQ(std::set<float>(std::begin(l->rgb), std::end(l->rgb)), std::set<float>{0});
    }

    connectLight("KinoFlo 1", "1");
    connectLight("KinoFlo 2", "20");
    auto first = light("KinoFlo 1"), second = light("KinoFlo 2");
    ASSERT_TRUE(first->device && second->device) << first->error << second->error;
    // Both are fixtures of one controller; equal numbers would send the two lights' commands to
    // the same slots.
    EXPECT_NE(first->device->apiDeviceId, second->device->apiDeviceId);
    EXPECT_GE(first->device->apiDeviceId, 0);
    EXPECT_EQ(panel->controlSystem->getDeviceFromAlias("KinoFlo 2"), second->device.get());
    // The colour command does not finish after one value: it stays busy and keeps passing on what
    // the panel feeds it.
    EXPECT_TRUE(first->colorStatus->isBusy() && second->colorStatus->isBusy());

    // The values reach each light's own fixture: dimmer, cct, green/magenta, red, green, blue.
    first->rgb[0] = 1.0f;
    first->dmcct[0] = 0.5f;
    second->rgb[2] = 1.0f;
    second->dmcct[2] = 0.2f;
    EXPECT_TRUE(universeHolds({{1, Slots{127, 0, 0, 255, 0, 0}}, {20, Slots{0, 51, 0, 0, 0, 255}}}));

    // The selected light's slider drives its fixture too.
    const auto dimmer = gui.item("Dimmer", label());
    ASSERT_TRUE(dimmer);
    gui.pointer(dimmer->minX + 5, dimmer->centreY(), true);
    gui.frame();
    gui.pointer(dimmer->minX + 5, dimmer->centreY(), false);
    gui.frame();
    // The value depends on the slider's width, so the expected slot is computed from what the
    // slider really set. The other slots must stay as they were.
    const uint8_t level = EntTecController::slotValue(second->dmcct[0]);
    EXPECT_LT(second->dmcct[0], 0.1f);
    EXPECT_TRUE(universeHolds({{20, Slots{level, 51, 0, 0, 0, 255}}}));

    // The interface's Disconnect drops every light and ends their commands.
    ASSERT_TRUE(click("Disconnect"));
    EXPECT_TRUE(panel->lights.empty());
    // Seen through the test's own pointer: the dropped light must have let go of its command and
    // device, as neither may outlive the connection.
    EXPECT_TRUE(first->colorStatus == nullptr && first->device == nullptr);
}

TEST_F(KinoFloPanel, ALightDisconnectedKeepsItsTabAndConnectsAgainAsANewDevice)
{
    connect();
    addLights(1);
    connectLight("KinoFlo 1", "30");
    auto l = light("KinoFlo 1");
    ASSERT_TRUE(l->device) << l->error;
    // Remembered to show below that connecting again gives a higher number and does not reuse this
    // one.
    const int number = l->device->apiDeviceId;
    ASSERT_TRUE(click("Disconnect##light"));
    EXPECT_EQ(l->device, nullptr);
    EXPECT_EQ(panel->lights.size(), 1u);
    gui.frame();
    EXPECT_TRUE(shows("DMX Address"));
    ASSERT_TRUE(click("Connect##light"));
    ASSERT_TRUE(l->device) << l->error;
    EXPECT_GT(l->device->apiDeviceId, number);
    // The address typed before the disconnect is still in force, although nothing was typed for
    // the second Connect.
    EXPECT_EQ(static_cast<KinoFloDeviceInfo*>(l->device.get())->DMXBaseAddress, 30);
}

// A case of removing and adding: how many lights to begin with, which to take away in that order,
// and the names in the panel's order afterwards.
struct RemoveCase {
    const char* name;
    int added;
    std::vector<std::string> removed;
    std::vector<std::string> expected; // after one more Add Light
};
// Failure messages then show the case's name instead of the bytes of the struct. The other case
// types do the same.
void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class KinoFloRemove : public KinoFloPanel, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(KinoFloRemove, RemoveThenAddKeepsNamesAndAliasesUnique)
{
    const RemoveCase& c = GetParam();
    connect();
    addLights(c.added);
    // Connected, so the names are aliases in the control system too.
    int address = 1;
    for (const std::string& name : names()) {
        connectLight(name, std::to_string(address));
        // Steps of ten (1, 11, 21) keep the six slots of each light apart from the next.
        address += 10;
    }
    for (const std::string& name : c.removed) {
        ASSERT_TRUE(clickTab(name));
        ASSERT_TRUE(click("Remove"));
        EXPECT_EQ(light(name), nullptr);
        // The tab bar lays the remaining tabs out anew over the next frames.
        gui.frame();
        gui.frame();
    }
    addLights(1);
    EXPECT_EQ(names(), c.expected);
    // A new light goes to the end of the list, so the last expected name is the one to connect.
    const std::string added = c.expected.back();
    connectLight(added, std::to_string(address));
    ASSERT_TRUE(light(added)->device) << light(added)->error;
    std::set<int> numbers;
    for (const auto& l : panel->lights) {
        ASSERT_TRUE(l->device) << l->friendlyName;
        EXPECT_EQ(l->device->alias, l->friendlyName);
        // Asked by name, the control system must answer this light's device. A leftover alias of a
        // removed light would give another one.
        EXPECT_EQ(panel->controlSystem->getDeviceFromAlias(l->friendlyName), l->device.get());
        numbers.insert(l->device->apiDeviceId);
    }
    // A set drops duplicates, so equal sizes mean that every device has a number of its own.
    EXPECT_EQ(numbers.size(), panel->lights.size());
}

// The expected names fit a search that starts at the number of lights left plus one and goes up
// past taken names. With 1 and 3 left it starts at 3, which is taken, and gives 4; with only 3
// left it starts at 2, which is free again, although 1 is free as well.
INSTANTIATE_TEST_SUITE_P(
    Gui, KinoFloRemove,
    ::testing::Values(RemoveCase{"Last", 2, {"KinoFlo 2"}, {"KinoFlo 1", "KinoFlo 2"}},
                      RemoveCase{"First", 2, {"KinoFlo 1"}, {"KinoFlo 2", "KinoFlo 3"}},
                      RemoveCase{"Middle", 3, {"KinoFlo 2"}, {"KinoFlo 1", "KinoFlo 3", "KinoFlo 4"}},
                      RemoveCase{"TwoOfThree", 3, {"KinoFlo 1", "KinoFlo 2"}, {"KinoFlo 3", "KinoFlo 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A typed name and the message it should bring; an empty message marks a name that is accepted.
struct NameCase {
    const char* name;
    const char* typed;
    const char* refusal; // "" when the name is taken
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class KinoFloName : public KinoFloPanel, public ::testing::WithParamInterface<NameCase> {};

TEST_P(KinoFloName, ATypedNameIsCheckedBeforeItBecomesAnAlias)
{
    const NameCase& c = GetParam();
    // A device of another controller in the window's control system.
    DummyController other;
    DummyDeviceInfo fill;
    fill.alias = "Fill Light";
    other.addDeviceInfo(&fill);
    panel->controlSystem->addDeviceController(&other);
    panel->controlSystem->initializeController(&other);

    connect();
    addLights(2);
    ASSERT_TRUE(clickTab("KinoFlo 1"));
    retype("Name", c.typed);
    // The tab keeps its name until Connect.
    EXPECT_TRUE(shows("KinoFlo 1 (DMX 10)"));
    ASSERT_TRUE(click("Connect##light"));
    // Found by position, because the name is the very thing that may change here.
    auto l = panel->lights.front();
    if (std::string(c.refusal).empty()) {
        ASSERT_TRUE(l->device) << l->error;
        EXPECT_EQ(l->friendlyName, c.typed);
        EXPECT_EQ(l->device->alias, c.typed);
        gui.frame();
        EXPECT_TRUE(showsTab(*l));
        EXPECT_EQ(KinoFloControllerGui::tabText(*l), std::string(c.typed) + " (DMX 10)");
    } else {
        EXPECT_EQ(l->device, nullptr);
        EXPECT_EQ(l->error, c.refusal);
        // A refusal changes nothing but the message: the light keeps its old name and gets no
        // device.
        EXPECT_EQ(l->friendlyName, "KinoFlo 1");
        gui.frame();
        EXPECT_TRUE(shows(c.refusal));
    }
    // Uninitialized first, so nothing is running on the controller when it is removed.
    QV_BOUNDED(panel->controlSystem->unInitialize());
    panel->controlSystem->removeDeviceController(&other);
}

// The refused characters have a meaning in MQTT topics: '/' separates levels, '+' and '#' are
// wildcards. In AnotherLight the second light is not connected yet, so the clash is found among
// the panel's lights; in AnotherDevice it comes from an alias of a different controller.
INSTANTIATE_TEST_SUITE_P(
    Gui, KinoFloName,
    ::testing::Values(NameCase{"Empty", "", "A light needs a name"},
                      NameCase{"Blank", "   ", "A light needs a name"},
                      NameCase{"Slash", "key/fill", "\"key/fill\": a light's name cannot hold '/', '+' or '#'"},
                      NameCase{"Plus", "key+", "\"key+\": a light's name cannot hold '/', '+' or '#'"},
                      NameCase{"Hash", "key#1", "\"key#1\": a light's name cannot hold '/', '+' or '#'"},
                      NameCase{"AnotherLight", "KinoFlo 2", "\"KinoFlo 2\" is the name of another light"},
                      NameCase{"AnotherDevice", "Fill Light", "\"Fill Light\" is the name of another device"},
                      NameCase{"Taken", "Key Light", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct AddressCase {
    const char* name;
    const char* typed;
    int expected;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class KinoFloAddress : public KinoFloPanel, public ::testing::WithParamInterface<AddressCase> {};

// The typed address is brought into range before the device is made, so light and device agree. A
// value outside is moved to the nearest end instead of being refused.
TEST_P(KinoFloAddress, TheAddressIsKeptWhereSixSlotsFit)
{
    connect();
    addLights(1);
    connectLight("KinoFlo 1", GetParam().typed);
    auto l = light("KinoFlo 1");
    EXPECT_EQ(l->dmxAddr, GetParam().expected);
    ASSERT_TRUE(l->device) << l->error;
    EXPECT_EQ(static_cast<KinoFloDeviceInfo*>(l->device.get())->DMXBaseAddress, GetParam().expected);
    l->rgb[1] = 1.0f;
    // Green is the fifth of the six slots: from base 250, slot 254 holds 255 and its neighbours 0.
    EXPECT_TRUE(universeHolds({{GetParam().expected, Slots{0, 0, 0, 0, 255, 0}}}));
}

// Addresses run from 1, as slot 0 is the start code, up to 506, from where the six slots reach
// 511. So 0 and -5 become 1, and 600 becomes 506.
INSTANTIATE_TEST_SUITE_P(Gui, KinoFloAddress,
                         ::testing::Values(AddressCase{"StartCodeSlot", "0", 1}, AddressCase{"Negative", "-5", 1},
                                           AddressCase{"PastTheLastSix", "600", 506}, AddressCase{"Inside", "250", 250}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KinoFloPanel, APresetSavedAndLoadedBringsBackTheLightsConnected)
{
    connect();
    addLights(2);
    connectLight("KinoFlo 1", "1");
    connectLight("KinoFlo 2", "40");
    auto first = light("KinoFlo 1"), second = light("KinoFlo 2");
    const float firstRgb[3] = {0.2f, 0.4f, 0.6f}, secondDmcct[3] = {1.0f, 0.25f, 0.75f};
    std::copy(std::begin(firstRgb), std::end(firstRgb), first->rgb);
    std::copy(std::begin(secondDmcct), std::end(secondDmcct), second->dmcct);
    // Greyed until there is a preset to load.
    ASSERT_TRUE(shows("Load"));
    // Drawn but disabled, as no preset file exists before the first Save.
    EXPECT_FALSE(gui.item("Load", label())->enabled);
    ASSERT_TRUE(click("Save"));
    ASSERT_TRUE(std::filesystem::exists(presetPath())) << panel->presetError;
    std::stringstream text;
    text << std::ifstream(presetPath()).rdbuf();
    const std::string file = text.str();
    EXPECT_NE(file.find("\"value0\": 2"), std::string::npos) << file;
    // Versioned once, in the first light.
    EXPECT_EQ(file.find("cereal_class_version"), file.rfind("cereal_class_version")) << file;
    EXPECT_NE(file.find("\"kinoGui\""), file.rfind("\"kinoGui\"")) << file;

    // Changed and cut down, then loaded again.
    ASSERT_TRUE(clickTab("KinoFlo 1"));
    ASSERT_TRUE(click("Remove"));
    // One light removed and one value changed: whatever is back after Load can only have come from
    // the file.
    second->dmcct[0] = 0;
    gui.frame();
    ASSERT_TRUE(click("Load"));
    EXPECT_TRUE(panel->presetError.empty()) << panel->presetError;
    ASSERT_EQ(names(), (std::vector<std::string>{"KinoFlo 1", "KinoFlo 2"}));
    // The lights the preset replaced are gone with their commands.
    EXPECT_EQ(second->device, nullptr);
    auto loaded1 = light("KinoFlo 1"), loaded2 = light("KinoFlo 2");
    ASSERT_TRUE(loaded1->device && loaded2->device) << loaded1->error << loaded2->error;
    EXPECT_EQ(loaded1->dmxAddr, 1);
    EXPECT_EQ(loaded2->dmxAddr, 40);
    EXPECT_EQ(std::vector<float>(std::begin(loaded1->rgb), std::end(loaded1->rgb)),
              std::vector<float>(std::begin(firstRgb), std::end(firstRgb)));
    EXPECT_EQ(std::vector<float>(std::begin(loaded2->dmcct), std::end(loaded2->dmcct)),
              std::vector<float>(std::begin(secondDmcct), std::end(secondDmcct)));
    // After Load the lights are connected and sending without another click. The slots follow from
    // the saved values: 0.2, 0.4 and 0.6 give 51, 102 and 153; 0.25 and 0.75 give 63 and 191.
    EXPECT_TRUE(universeHolds({{1, Slots{0, 0, 0, 51, 102, 153}}, {40, Slots{255, 191, 63, 0, 0, 0}}}));
}


struct CorruptCase {
    const char* name;
    std::string text;
    const char* why;
};
void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class KinoFloCorruptPreset : public KinoFloPanel, public ::testing::WithParamInterface<CorruptCase> {};

// A preset is checked in full before anything is replaced: with any of these files the light that
// is running must go on untouched.
TEST_P(KinoFloCorruptPreset, ChangesNothingAndSaysWhy)
{
    connect();
    addLights(1);
    connectLight("KinoFlo 1", "100");
    // A copy of the list of pointers, so the later comparison holds only if the very same light
    // objects are still there in the same order.
    auto before = panel->lights;
    CommandStatus* running = before.front()->colorStatus;
    ASSERT_NE(running, nullptr) << before.front()->error;
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next frame looks for it.
    std::ofstream(presetPath()) << GetParam().text;
    // Load is disabled without a file; this frame lets the panel find the one just written.
    gui.frame();
    ASSERT_TRUE(click("Load"));

    const std::string prefix = "Preset not loaded from " + presetPath().string() + ": ";
    EXPECT_EQ(panel->presetError.rfind(prefix, 0), 0u) << panel->presetError;
    EXPECT_NE(panel->presetError.find(GetParam().why), std::string::npos) << panel->presetError;
    EXPECT_EQ(panel->lights, before);
    // The same command, still busy: stopping the light and starting it again would show as a
    // different status here.
    EXPECT_EQ(before.front()->colorStatus, running);
    EXPECT_TRUE(running->isBusy());
    gui.frame();
    EXPECT_TRUE(shows(panel->presetError));
}

// The cases also fix the order of the checks. A count of 85 with one light present is reported as
// too many, not as a wrong count, and a light whose name is a number is refused for that before
// its absent fields matter. Lights are counted from 1 in the messages.
INSTANTIATE_TEST_SUITE_P(
    Gui, KinoFloCorruptPreset,
    ::testing::Values(
        CorruptCase{"NotJson", "this is no preset", "it is not JSON (Invalid value. at byte 1)"},
        CorruptCase{"NotAnObject", "[1, 2]", "it is not a preset: a JSON object that begins with the number of lights"},
        CorruptCase{"CountBeyondTheLights", presetText("3", {lightText("a"), lightText("b")}),
                    "it holds 2 lights, not the 3 it counts"},
        CorruptCase{"CountNotANumber", presetText("\"two\"", {lightText("a")}),
                    "its first entry, the number of lights, is not a whole number from 0"},
        CorruptCase{"MoreLightsThanAUniverseHolds", presetText("85", {lightText("a")}),
                    "it holds 85 lights; one DMX universe holds 84 (six slots each)"},
        CorruptCase{"LightWithoutColours", presetText("1", {"{\"cereal_class_version\": 0, \"friendlyName\": \"a\", \"dmxAddr\": 10, \"guiid\": 1}"}),
                    "light 1 (\"a\") has no \"rgb\""},
        CorruptCase{"AddressNotAWholeNumber", presetText("1", {lightText("a", "\"ten\"")}),
                    "\"dmxAddr\" of light 1 (\"a\") is not a whole number"},
        CorruptCase{"NameNotAText", presetText("1", {"{\"friendlyName\": 5}"}), "the name of light 1 is not a text"},
        CorruptCase{"LightNotAnObject", presetText("1", {"7"}), "light 1 is not a light (a JSON object)"},
        CorruptCase{"NameForATopic", presetText("1", {lightText("a/b")}), "\"a/b\" cannot name a light"},
        CorruptCase{"TwoLightsOfOneName", presetText("2", {lightText("a"), lightText("a", "20")}),
                    "it names two lights \"a\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Saving goes to a second file first, so a failure there has to leave the earlier preset as it
// was.
TEST_F(KinoFloPanel, APresetThatCannotBeWrittenIsShownAndTheOldOneKept)
{
    connect();
    addLights(1);
    std::ofstream(presetPath()) << presetText("0", {});
    // Where the new file is written first, something that is no file.
    std::filesystem::create_directories(presetPath().string() + ".partial/x");
    ASSERT_TRUE(click("Save"));
    EXPECT_EQ(panel->presetError.rfind("Preset not saved to " + presetPath().string() + ": ", 0), 0u)
        << panel->presetError;
    gui.frame();
    EXPECT_TRUE(shows(panel->presetError));
    std::stringstream text;
    text << std::ifstream(presetPath()).rdbuf();
    // Compared in full, since a preset cut short or partly overwritten would be as bad as a lost
    // one.
    EXPECT_EQ(text.str(), presetText("0", {}));
    EXPECT_EQ(panel->lights.size(), 1u);
}

} // namespace
