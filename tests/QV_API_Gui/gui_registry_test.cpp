// The window registry, its saved file, the layout file filter, the colour slot map and the font
// ranges: logic that needs no display.
#include <gtest/gtest.h>
#include <imgui/imgui.h> // colour slot constants only

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/GuiLayoutFile.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/GuiTheme.h"
#include "tests/QV_API_Gui/GuiTestSupport.h"

using namespace Kelvara;
using qvtest::logMessagesContaining;

namespace {

// A file that cannot be opened gives an empty string, because the stream's state is not checked.
// Binary mode keeps the bytes as they are, so a caller can compare the result with the exact text
// it wrote.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The parent folder is made first, since an output stream creates no folders. The stream is a
// temporary, so it is flushed and closed at the end of its statement, before the code under test
// opens the file. Existing content is replaced.
void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The constructor registers the three window classes, and the constant below runs it during static
// initialisation, before the test bodies. Saved records carry the class name with its namespace in
// front, as in "Kelvara::PlainTestWindow" for the first one.
struct Registered {
    Registered()
    {
        ControlInterfaceObjects::registerWindowClass<qvtest::PlainTestWindow>("PlainTestWindow");
        ControlInterfaceObjects::registerWindowClass<qvtest::OtherPlainTestWindow>("OtherPlainTestWindow");
        ControlInterfaceObjects::registerWindowClass<qvtest::DeviceTestWindow>("DeviceTestWindow");
    }
};
const Registered registered;

// The window is numbered inside createNewGui, so numbers follow the order of the calls. The name
// is set afterwards and replaces whatever creation put there.
template <typename T> std::shared_ptr<T> named(ControlInterfaceObjects& objects, const std::string& name)
{
    auto window = objects.createNewGui<T>();
    window->friendlyName = name;
    return window;
}

} // namespace

TEST(RegistryFile, LayoutOfRecordsFollowsTheArchiveScheme)
{
    ControlInterfaceObjects objects;
    named<qvtest::PlainTestWindow>(objects, "First")->presetFile = "A_Preset_A.xml";
    named<qvtest::DeviceTestWindow>(objects, "Device")->presetSelIdx = 2;
    named<qvtest::PlainTestWindow>(objects, "Second")->guiFirstRun = false;
    // This window uses up number 3 although it gets no record. The expected records therefore jump
    // from uniqueGUIId 2 to 4, while nextGUIId is still 5.
    named<qvtest::OtherPlainTestWindow>(objects, "Hidden")->persist = false;
    named<qvtest::DeviceTestWindow>(objects, "Device two");

    // An id with the high bit set marks something written for the first time: 2147483649 is class
    // 1 together with its name, and a later record of that class has just polymorphic_id 1. The
    // class version likewise stands with the first object of a type and is left out after that.
    // Pointer ids all have the high bit, as the four saved windows are distinct objects.
    const auto expected = nlohmann::ordered_json::parse(R"({
        "value0": {"cereal_class_version": 0, "guiFirstRun": true, "nextGUIId": 5},
        "value1": 5,
        "value2": {"polymorphic_id": 2147483649, "polymorphic_name": "Kelvara::PlainTestWindow",
                   "ptr_wrapper": {"id": 2147483649, "data": {"cereal_class_version": 0,
                       "friendlyName": "First", "uniqueGUIId": 0, "presetFile": "A_Preset_A.xml",
                       "presetSelIdx": 0, "guiFirstRun": true}}},
        "value3": {"polymorphic_id": 2147483650, "polymorphic_name": "Kelvara::DeviceTestWindow",
                   "ptr_wrapper": {"id": 2147483650, "data": {"cereal_class_version": 0,
                       "value0": {"cereal_class_version": 0, "value0": {"cereal_class_version": 0,
                           "friendlyName": "Device", "uniqueGUIId": 1, "presetFile": "",
                           "presetSelIdx": 2, "guiFirstRun": true}}}}},
        "value4": {"polymorphic_id": 1,
                   "ptr_wrapper": {"id": 2147483651, "data": {
                       "friendlyName": "Second", "uniqueGUIId": 2, "presetFile": "",
                       "presetSelIdx": 0, "guiFirstRun": false}}},
        "value5": {"polymorphic_id": 2,
                   "ptr_wrapper": {"id": 2147483652, "data": {
                       "value0": {"value0": {
                           "friendlyName": "Device two", "uniqueGUIId": 4, "presetFile": "",
                           "presetSelIdx": 0, "guiFirstRun": true}}}}}
    })");
    const std::string text = objects.savedText();
    // ordered_json compares the keys of an object in their order, so a field that moved fails here
    // as well as one that changed.
    EXPECT_EQ(nlohmann::ordered_json::parse(text), expected) << text;
    // Parsing ignores white space, so the indentation of four spaces has to be checked on the raw
    // text.
    EXPECT_NE(text.find("\n    \"value0\": {\n        \"cereal_class_version\": 0,"), std::string::npos) << text;
}

TEST(RegistryFile, SavedAtTheEndAndOnlyTheCounterComesBack)
{
    {
        // The registry writes its file when it is destroyed at the end of this block. The five
        // windows take the numbers 0 to 4, which leaves the counter at 5.
        ControlInterfaceObjects objects;
        for (int i = 0; i < 5; ++i)
            named<qvtest::PlainTestWindow>(objects, "W");
        // The flag starts as true, so reading back false shows that the value came from the file.
        objects.guiFirstRun = false;
    }
    const auto path = ControlInterfaceObjects::savedFilePath();
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

    ControlInterfaceObjects next;
    next.doLoad();
    // The saved windows are not reopened from their records, yet numbering goes on at 5 instead of
    // starting again at 0.
    EXPECT_TRUE(next.windows.empty());
    EXPECT_EQ(next.nextGUIId, 5);
    EXPECT_FALSE(next.guiFirstRun);
    EXPECT_EQ(next.createNewGui<qvtest::PlainTestWindow>()->uniqueGUIId, 5);
}

TEST(RegistryFile, UnreadableFileKeepsDefaultsIsReportedOnceAndIsNotOverwritten)
{
    // In order: no JSON, an empty file, an array in place of the object, a counter of the wrong
    // type, a missing "value1" and a missing closing brace. The last three hold a readable
    // guiFirstRun of false before the error, so the check for true below shows that nothing half
    // read is kept.
    const std::vector<std::string> unreadable = {
        "this is not JSON",
        "",
        "[]",
        R"({"value0": {"guiFirstRun": false, "nextGUIId": "seven"}, "value1": 0})",
        R"({"value0": {"guiFirstRun": false, "nextGUIId": 7}})",
        R"({"value0": {"cereal_class_version": 0, "guiFirstRun": false, "nextGUIId": 7}, "value1": 0)",
    };
    const auto path = ControlInterfaceObjects::savedFilePath();
    for (const std::string& text : unreadable) {
        SCOPED_TRACE(text);
        writeFile(path, text);
        // Earlier passes have left the same warning in the log, so the test counts how many this
        // pass adds.
        const size_t before = logMessagesContaining("consider deleting the file").size();
        {
            ControlInterfaceObjects objects;
            objects.doLoad();
            EXPECT_EQ(objects.nextGUIId, 0);
            EXPECT_TRUE(objects.guiFirstRun);
            const auto warnings = logMessagesContaining("consider deleting the file");
            ASSERT_EQ(warnings.size(), before + 1);
            EXPECT_EQ(warnings.back(), "Unable to Load " + path.string() + ", consider deleting the file.");
            // With a window created, the registry differs from the defaults when it is destroyed,
            // and still the unreadable file must keep its text.
            objects.createNewGui<qvtest::PlainTestWindow>();
        }
        EXPECT_EQ(readFile(path), text);
    }
}

TEST(RegistryFile, SavedIdCounterIsCheckedBeforeUse)
{
    // The saved value is wider than the 32-bit counter, so a number that does not fit, such as 1
    // << 40, can be written to the file.
    struct Case {
        int64_t saved;
        int32_t expected;
    };
    // Values from 0 up to and including nextGUIIdLimit are taken as they are. A negative one, or
    // one past the limit, becomes 0. The rest of the file still counts: guiFirstRun is read as
    // false in each case, unlike with an unreadable file.
    const Case cases[] = {
        {0, 0}, {5, 5}, {ControlInterfaceObjects::nextGUIIdLimit, ControlInterfaceObjects::nextGUIIdLimit},
        {-1, 0}, {INT32_MIN, 0}, {int64_t(ControlInterfaceObjects::nextGUIIdLimit) + 1, 0}, {INT32_MAX, 0},
        {int64_t(1) << 40, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved);
        writeFile(ControlInterfaceObjects::savedFilePath(),
                  R"({"value0": {"cereal_class_version": 0, "guiFirstRun": false, "nextGUIId": )" + std::to_string(c.saved)
                      + R"(}, "value1": 0})");
        ControlInterfaceObjects objects;
        objects.doLoad();
        EXPECT_EQ(objects.nextGUIId, c.expected);
        EXPECT_FALSE(objects.guiFirstRun);
    }
}

namespace {
// What a window could see of its surroundings while Initialize ran. It is copied out because the
// id changes right after, and createNewGui returns the window too late for the test to look.
struct BindingSeen {
    int id;
    ControlInterfaceObjects* owner;
    ControlSystem* controlSystem;
};
std::vector<BindingSeen> bindingsSeen;

class ProbeDeviceWindow : public HardwareGui {
public:
    void Initialize() override { bindingsSeen.push_back({uniqueGUIId, owner, controlSystem}); }
    void Gui(const std::string&) override {}
};
} // namespace

TEST(Registry, WindowsAreBoundBeforeTheyAreNumbered)
{
    ControlInterfaceObjects objects;
    // Starting at 7 keeps an assigned number apart from the 0 a window has before it is numbered.
    objects.nextGUIId = 7;
    bindingsSeen.clear();
    auto first = objects.createNewGui<ProbeDeviceWindow>();
    auto second = objects.createNewGui<ProbeDeviceWindow>();
    ASSERT_EQ(bindingsSeen.size(), 2u);
    for (const BindingSeen& seen : bindingsSeen) {
        // Initialize runs with the owner and control system in place but before numbering, so code
        // in an Initialize must not rely on uniqueGUIId.
        EXPECT_EQ(seen.id, 0);
        EXPECT_EQ(seen.owner, &objects);
        EXPECT_EQ(seen.controlSystem, objects.controlSystem.get());
    }
    EXPECT_EQ(first->uniqueGUIId, 7);
    EXPECT_EQ(second->uniqueGUIId, 8);
    EXPECT_EQ(objects.nextGUIId, 9);
    // Two windows may share a name. ImGui takes the identity of a window from the part starting at
    // "###", so "###7" and "###8" keep them apart while both titles read the same.
    first->friendlyName = second->friendlyName = "New Zaber Controller";
    EXPECT_EQ(ControlInterfaceObjects::windowLabel(*first), "New Zaber Controller###7");
    EXPECT_EQ(ControlInterfaceObjects::windowLabel(*second), "New Zaber Controller###8");
    // A plain window gets no control system.
    EXPECT_EQ(objects.createNewGui<qvtest::PlainTestWindow>()->controlSystem, nullptr);
}

TEST(Registry, ImagesAreDecodedOnceAndFailuresReportedOnce)
{
    ControlInterfaceObjects objects;
    const imageAssetEntry first = objects.getImageAsset("product-icon.png");
    ASSERT_TRUE(first.image);
    EXPECT_GT(first.image->width, 0);
    // Four bytes a pixel. The cast comes first so that the whole product is computed as size_t and
    // not as int.
    EXPECT_EQ(first.image->rgba.size(), size_t(first.image->width) * first.image->height * 4);
    // Comparing the pointers, not the pixels, shows that the second call handed out the image
    // already decoded.
    EXPECT_EQ(objects.getImageAsset("product-icon.png").image, first.image);
    EXPECT_EQ(objects.imageAssets.size(), 1u);

    // An entry that is not there, and one that is there but is no image.
    for (const char* entry : {"no-such-image.png", "testText.txt"}) {
        SCOPED_TRACE(entry);
        // Each of the three attempts has to throw, but the log names the entry once, so a failure
        // must be remembered between calls.
        for (int i = 0; i < 3; ++i)
            EXPECT_THROW(objects.getImageAsset(entry), std::runtime_error);
        EXPECT_EQ(logMessagesContaining(entry).size(), 1u);
    }
    // Failed entries are not added to imageAssets, which still holds just the icon.
    EXPECT_EQ(objects.imageAssets.size(), 1u);
}

TEST(LayoutFile, EntriesOfWindowsThatAreGoneAreDropped)
{
    // "Odd###x7" has no number after the marks, and "Main" and "Debug Tools" have no marks at all.
    // Such entries, like the table, do not belong to a numbered window and stay whatever the live
    // set holds.
    const std::string text =
        "[Window][Main]\nPos=0,0\nSize=800,550\nCollapsed=0\n\n"
        "[Window][Console###3]\nPos=20,20\nSize=600,400\nCollapsed=0\n\n"
        "[Window][Old panel###12]\nPos=44,44\nSize=600,400\nCollapsed=0\n\n"
        "[Window][Debug Tools]\nPos=60,60\nSize=300,300\nCollapsed=0\n\n"
        "[Window][Odd###x7]\nPos=1,1\n\n"
        "[Table][0x1234,2]\nColumn 0  Width=40\n\n";
    struct Case {
        std::set<int> live;
        std::vector<std::string> kept;
        std::vector<std::string> dropped;
    };
    // The last case guards against comparing parts of a number: with 1, 2 and 120 live, window 12
    // is still gone. A kept text that spans several lines checks that the body stays with its
    // header.
    const Case cases[] = {
        {{}, {"[Window][Main]", "[Window][Debug Tools]", "[Window][Odd###x7]", "[Table][0x1234,2]"},
         {"Console###3", "Old panel###12"}},
        {{3}, {"[Window][Console###3]\nPos=20,20\nSize=600,400", "[Window][Main]"}, {"Old panel###12"}},
        {{3, 12}, {"Console###3", "Old panel###12", "Column 0  Width=40"}, {}},
        {{1, 2, 120}, {"[Window][Main]"}, {"Console###3", "Old panel###12"}},
    };
    for (const Case& c : cases) {
        const std::string result = GuiLayoutFile::dropGoneWindows(text, c.live);
        for (const auto& k : c.kept)
            EXPECT_NE(result.find(k), std::string::npos) << k << "\n" << result;
        for (const auto& d : c.dropped) {
            EXPECT_EQ(result.find(d), std::string::npos) << d << "\n" << result;
        }
    }
    // An entry's body goes with its header.
    EXPECT_EQ(GuiLayoutFile::dropGoneWindows(text, {}).find("Pos=44,44"), std::string::npos);
}

TEST(LayoutFile, WrittenWholeOrNotAtAll)
{
    // The process id in the folder name keeps test programs running at the same time out of each
    // other's way.
    const auto folder = std::filesystem::temp_directory_path() / ("qv_layout_" + std::to_string(getpid()));
    const auto path = folder / "sub" / "guiLayout.ini";
    ASSERT_TRUE(GuiLayoutFile::write(path, "[Window][Main]\n"));
    EXPECT_EQ(GuiLayoutFile::read(path), std::optional<std::string>("[Window][Main]\n"));
    // One entry in the folder means that no temporary file was left beside the layout.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
    // A folder where the file should be: nothing is written and nothing is left behind.
    std::filesystem::create_directories(folder / "blocked" / "guiLayout.ini");
    EXPECT_FALSE(GuiLayoutFile::write(folder / "blocked" / "guiLayout.ini", "x"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "blocked"), {}), 1);
    std::filesystem::remove_all(folder);
}

TEST(Theme, NewerColourSlotsMapByName)
{
    const std::vector<std::string>& names = colourSlotNames();
    ASSERT_EQ(names.size(), 58u);
    struct Case {
        const char* name;
        int index;
    };
    const Case cases[] = {
        {"Text", ImGuiCol_Text},
        {"WindowBg", ImGuiCol_WindowBg},
        {"TabHovered", ImGuiCol_TabHovered},
        {"TabSelected", ImGuiCol_TabActive},
        {"TabDimmed", ImGuiCol_TabUnfocused},
        {"TabDimmedSelected", ImGuiCol_TabUnfocusedActive},
        {"PlotLines", ImGuiCol_PlotLines},
        {"TextSelectedBg", ImGuiCol_TextSelectedBg},
        {"NavHighlight", ImGuiCol_NavHighlight},
        {"ModalWindowDimBg", ImGuiCol_ModalWindowDimBg},
        {"TabSelectedOverline", -1},
        {"TabDimmedSelectedOverline", -1},
        {"DockingPreview", -1},
        {"DockingEmptyBg", -1},
        {"TextLink", -1},
        {"NoSuchSlot", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(colourSlotIndex(c.name), c.index) << c.name;
    // Every slot of the library in use is reached by exactly one newer name.
    std::vector<int> hits(ImGuiCol_COUNT, 0);
    // A name without a counterpart gives -1 and must be skipped, as it would index before the
    // start of hits. In the result a 0 would be a slot that no name reaches, and a 2 a slot
    // claimed by two names.
    for (const auto& name : names)
        if (int i = colourSlotIndex(name); i >= 0)
            ++hits[i];
    EXPECT_EQ(hits, std::vector<int>(ImGuiCol_COUNT, 1));
}

TEST(Fonts, MergedAtlasCoversTheScriptsOfTheSupportedLanguages)
{
    const auto ranges = controlWindowGlyphRanges();
    // Both ends of a range belong to it, so a range of one character has first equal to last.
    auto covered = [&](unsigned c) {
        for (auto [first, last] : ranges)
            if (c >= first && c <= last)
                return true;
        return false;
    };
    struct Case {
        unsigned codePoint;
        bool expected;
        const char* what;
    };
    const Case cases[] = {
        {'A', true, "Latin"},           {0xE9, true, "Latin-1 e acute"}, {0x416, true, "Cyrillic"},
        {0xE01, true, "Thai"},          {0x1EA1, true, "Vietnamese"},    {0x4E2D, true, "CJK ideograph"},
        {0x3042, true, "Hiragana"},     {0x30A2, true, "Katakana"},      {0xAC00, true, "Hangul"},
        {0xFFFD, true, "replacement"},  {0x627, false, "Arabic"},        {0x905, false, "Devanagari"},
        {0x1F600, false, "emoji"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(covered(c.codePoint), c.expected) << c.what;
    // The end of one range must lie below the start of the next, which demands rising order and no
    // shared character. Ranges that touch, such as one ending at 0xFF and one starting at 0x100,
    // pass.
    for (size_t i = 1; i < ranges.size(); ++i)
        EXPECT_LT(ranges[i - 1].second, ranges[i].first) << "ranges overlap or are out of order";
}

TEST(Registry, ShutDownSavesAndClosesEveryWindowDespiteErrors)
{
    // Declared outside the block because the windows write to it through a plain pointer while the
    // registry is being destroyed.
    std::vector<std::string> journal;
    {
        ControlInterfaceObjects objects;
        for (const char* name : {"first", "failing", "last"}) {
            // Built by hand and not with createNewGui, so that the name and the journal are set
            // before InstantiateGui gets the window.
            auto window = std::make_shared<qvtest::RecordingWindow>();
            window->friendlyName = name;
            window->journal = &journal;
            objects.InstantiateGui(window);
            objects.windows.push_back(window);
            window->uniqueGUIId = objects.nextGUIId++;
        }
        // The failing window is the middle one, so "last: uninit" in the journal proves that
        // closing went on after the error. The exception has to be caught on the way, since one
        // that leaves a destructor ends the program.
        std::static_pointer_cast<qvtest::RecordingWindow>(objects.windows[1])->onUnInitialize =
            [](qvtest::RecordingWindow&) { throw std::runtime_error("disconnect failed"); };
        journal.clear();
    }
    EXPECT_EQ(journal, (std::vector<std::string>{"first: uninit", "failing: uninit", "last: uninit"}));
    EXPECT_NE(readFile(ControlInterfaceObjects::savedFilePath()).find("\"nextGUIId\": 3"), std::string::npos);
    EXPECT_EQ(logMessagesContaining("disconnect failed").size(), 1u);
}
