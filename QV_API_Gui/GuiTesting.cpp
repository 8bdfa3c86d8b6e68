/*
 * Drives the control window's drawing code one frame at a time without GL and keeps what was drawn
 * for later queries. Pointer, wheel, typed text and pressed keys are only stored until frame()
 * hands them to the interface library. After drawing, frame() copies out the items, vertices and
 * window rectangles that item(), drawnAlpha() and windowRect() read, so these find nothing before
 * the first frame. click() is built from the same parts: look up, point, draw. A requested scope
 * makes the next frame throw from inside it, which exercises the recovery of an abandoned frame.
 */
#include "QV_API_Gui/GuiTesting.h"

#include <GLFW/glfw3.h> // key codes only
#include <imgui.h>
#include <imgui_internal.h>

#include "QV_API_Gui/ControlFrame.h"
#include "QV_API_Gui/ControlInterfaceApp.h"
#include "QV_API_Gui/ImGuiCompat.h"

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

namespace Kelvara {

namespace {

std::vector<GuiItem> recorded()
{
    std::vector<GuiItem> result;
    for (const auto& r : GuiCompat::recordedItems())
        result.push_back({r.window, r.label, r.min.x, r.min.y, r.max.x, r.max.y, r.checked, r.enabled});
    return result;
}

// The first match in recorded order wins, so an item whose label occurs twice needs its window
// named. An empty window matches every window.
std::optional<GuiItem> find(const std::vector<GuiItem>& items, const std::string& label, const std::string& window)
{
    for (const GuiItem& item : items)
        if (item.label == label && (window.empty() || item.window == window))
            return item;
    return std::nullopt;
}

// Opens the scope and throws from inside it; `entered` tells whether the scope was reached.
void throwInsideScope(GuiScope scope, bool& entered)
{
    entered = false;
    // Each case that gets here leaves its scope unclosed, because the throw skips the End, Pop or
    // merge. That is the state recoverAbandonedFrame() has to unwind.
    auto fail = [&] {
        entered = true;
        throw std::runtime_error("error inside a scope");
    };
    switch (scope) {
    case GuiScope::Window:
        ImGui::Begin("Scope Window");
        fail();
        break;
    case GuiScope::Child:
        ImGui::BeginChild("scope child", ImVec2(100, 100), true);
        fail();
        break;
    case GuiScope::TabBar:
        if (ImGui::BeginTabBar("scope tabs") && ImGui::BeginTabItem("scope tab"))
            fail();
        break;
    case GuiScope::Combo: {
        const ImGuiID id = ImGui::GetID("scope combo");
        // BeginCombo returns true only while its popup is open, and no click opens it here. The id
        // must be formed as BeginCombo forms it, from the combo's own id, or a different popup
        // would be opened.
        ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, id));
        if (ImGui::BeginCombo("scope combo", "preview"))
            fail();
        break;
    }
    case GuiScope::Tree:
        if (ImGui::TreeNodeEx("scope tree", ImGuiTreeNodeFlags_DefaultOpen))
            fail();
        break;
    case GuiScope::MenuBar:
        // False when the current window was begun without the menu bar flag; `entered` then stays
        // false and nothing is thrown.
        if (ImGui::BeginMenuBar())
            fail();
        break;
    case GuiScope::Menu:
        if (ImGui::BeginMenuBar()) {
            // Opened inside the menu bar, so that OpenPopup and BeginMenu derive the same id from
            // the same id stack.
            ImGui::OpenPopup("Scope Menu");
            if (ImGui::BeginMenu("Scope Menu"))
                fail();
        }
        break;
    case GuiScope::Popup:
        ImGui::OpenPopup("scope popup");
        if (ImGui::BeginPopup("scope popup"))
            fail();
        break;
    case GuiScope::DrawChannels:
        ImGui::GetWindowDrawList()->ChannelsSplit(2);
        ImGui::GetWindowDrawList()->ChannelsSetCurrent(1);
        fail();
        break;
    case GuiScope::Font:
        ImGui::PushFont(ImGui::GetIO().Fonts->Fonts[0]);
        fail();
        break;
    case GuiScope::Group:
        ImGui::BeginGroup();
        fail();
        break;
    case GuiScope::Table:
        if (ImGui::BeginTable("scope table", 2)) {
            ImGui::TableNextColumn();
            fail();
        }
        break;
    case GuiScope::StyleStack:
        // One entry on each of four separate stacks: colour, style variable, id and item width.
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 0, 0, 1));
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.5f);
        ImGui::PushID("scope id");
        ImGui::PushItemWidth(50);
        fail();
        break;
    }
}

std::optional<GuiWindowState> windowStateOf(const std::string& label)
{
    const ImGuiWindow* w = ImGui::FindWindowByName(label.c_str());
    // The library keeps windows that are no longer drawn, so finding the name is not enough.
    if (!w || !w->WasActive)
        return std::nullopt;
    GuiWindowState state;
    state.rect = {w->Name, w->Name, w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y};
    state.contentWidth = std::max(w->ContentSizeIdeal.x, w->ContentSize.x);
    state.contentHeight = std::max(w->ContentSizeIdeal.y, w->ContentSize.y);
    state.scrollbarX = w->ScrollbarX;
    state.scrollbarY = w->ScrollbarY;
    state.scrollX = w->Scroll.x;
    state.scrollY = w->Scroll.y;
    return state;
}

} // namespace

std::vector<GuiItem> controlGuiInterfaceAccess::itemsOf(controlGuiInterface& gui, const std::string& window)
{
    if (!isOpen(gui))
        throw std::runtime_error("The control window is not open.");
    std::vector<GuiItem> items;
    // Child regions are named "parent/child": asking for "Main" takes "Main" and "Main/list" but
    // not "Main2". Unlike in find(), an empty name does not match every window.
    for (const GuiItem& item : recorded())
        if (item.window == window || item.window.rfind(window + "/", 0) == 0)
            items.push_back(item);
    return items;
}

std::optional<GuiWindowState> controlGuiInterfaceAccess::window(controlGuiInterface& gui, const std::string& label)
{
    if (!isOpen(gui))
        throw std::runtime_error("The control window is not open.");
    return windowStateOf(label);
}

// The pointer position and button persist from frame to frame; wheel, typed, pressed and
// pendingScope are used up by the next frame.
struct GuiFrameHarness::State {
    ImGuiContext* context = nullptr;
    std::unique_ptr<ControlFrame> frame;
    ImVec2 size;
    // The library's convention for no pointer, so nothing is hovered until pointer() is called.
    ImVec2 pointerPos{-FLT_MAX, -FLT_MAX};
    bool pointerDown = false;
    float wheel = 0;
    std::optional<GuiScope> pendingScope;
    bool entered = false;
    bool exit = false;
    std::vector<GuiItem> items;
    std::string typed;
    std::vector<int> pressed;
    // Every vertex the last frame drew: position and alpha.
    std::vector<std::pair<ImVec2, float>> vertices;
    std::map<std::string, GuiItem> windows;
    std::chrono::microseconds frameGap{16000};
    std::chrono::steady_clock::time_point lastFrameEnd;
};

GuiFrameHarness::GuiFrameHarness(float width, float height)
    : state(std::make_unique<State>())
{
    if (ImGui::GetCurrentContext())
        throw std::runtime_error("An interface context is already current in this process.");
    state->context = ImGui::CreateContext();
    state->size = ImVec2(width, height);
    ImGuiIO& io = ImGui::GetIO();
    // The library neither loads nor writes a layout file, so window positions do not carry over
    // from an earlier run.
    io.IniFilename = nullptr;
    io.DisplaySize = state->size;
    // As the GLFW back end maps them.
    io.KeyMap[ImGuiKey_Tab] = GLFW_KEY_TAB;
    // press() stores GLFW codes and frame() uses them as indices into KeysDown; this map lets the
    // library find its named keys there. A key without an entry here is still marked down, but has
    // no named function.
    io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    io.KeyMap[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    io.KeyMap[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->AddFontDefault();
    // Called for its effect: it builds the font atlas, which NewFrame needs. The pixels themselves
    // are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    state->frame = std::make_unique<ControlFrame>(std::make_shared<ControlInterfaceObjects>());
    state->frame->applyStartupStyle(1.0f);
    // Holds a pointer to the harness, which stays valid because the harness cannot be copied and
    // owns the frame.
    state->frame->requestExit = [this] { state->exit = true; };
}

GuiFrameHarness::~GuiFrameHarness()
{
    if (ImGui::GetCurrentContext() == state->context && state->context->WithinFrameScope)
        GuiCompat::recoverAbandonedFrame();
    // The frame goes first, while the context it drew with still exists.
    state->frame.reset();
    ImGui::DestroyContext(state->context);
}

void GuiFrameHarness::setFrameGap(std::chrono::microseconds gap) { state->frameGap = gap; }

void GuiFrameHarness::frame()
{
    // Time spent between calls counts towards the gap: with 16 ms, a frame that ended at 100 ms
    // lets the next start at 116 ms, and a call at 120 ms does not wait.
    std::this_thread::sleep_until(state->lastFrameEnd + state->frameGap);
    struct NoteEnd {
        State& state;
        // A destructor notes the end, so a frame that throws is paced like any other.
        ~NoteEnd() { state.lastFrameEnd = std::chrono::steady_clock::now(); }
    } noteEnd{*state};
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = state->size;
    // A fixed step, whatever time has really passed, so the library's own timers advance equally
    // in each frame.
    io.DeltaTime = 1.0f / 60.0f;
    io.MousePos = state->pointerPos;
    io.MouseDown[0] = state->pointerDown;
    io.MouseWheel = std::exchange(state->wheel, 0.0f);
    // Clearing all keys first releases those of the previous frame, which limits press() to one
    // frame. Codes outside the array, such as -1 for an unknown key, are ignored.
    for (bool& down : io.KeysDown)
        down = false;
    for (int key : state->pressed)
        if (key >= 0 && key < IM_ARRAYSIZE(io.KeysDown))
            io.KeysDown[key] = true;
    state->pressed.clear();
    if (!state->typed.empty())
        io.AddInputCharactersUTF8(state->typed.c_str());
    state->typed.clear();
    if (auto scope = state->pendingScope) {
        // Cleared before drawing, so the request is spent even though the frame throws; the frame
        // after it removes the hook again.
        state->pendingScope.reset();
        state->frame->contentHook = [this, scope] { throwInsideScope(*scope, state->entered); };
    } else {
        state->frame->contentHook = nullptr;
    }
    // Input has to be in place by now, since NewFrame reads it.
    ImGui::NewFrame();
    try {
        state->frame->draw(state->size, state->size, 1.0f);
        ImGui::Render();
        // Must follow Render(), which makes the draw data available.
        keepDrawing();
        if (state->frame->objects->exitRequested)
            state->exit = true;
    } catch (...) {
        // Recovery comes before the rethrow, so the caller can go on with another frame. The items
        // are refreshed, but the vertices and window rectangles remain those of the last frame
        // that completed.
        GuiCompat::recoverAbandonedFrame();
        state->items = recorded();
        throw;
    }
    state->items = recorded();
}

void GuiFrameHarness::keepDrawing()
{
    state->vertices.clear();
    state->windows.clear();
    const ImDrawData* data = ImGui::GetDrawData();
    // Alpha is unpacked from the vertex colour to 0..1: 255 gives 1.0 and 128 about 0.5.
    for (int l = 0; data && l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            state->vertices.emplace_back(v.pos, ((v.col >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f);
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
        if (window->Active)
            state->windows[window->Name] = {window->Name, window->Name, window->Pos.x, window->Pos.y,
                                            window->Pos.x + window->Size.x, window->Pos.y + window->Size.y};
}

float GuiFrameHarness::drawnAlpha(const GuiItem& item) const
{
    // Only vertices count, edges included: a large background whose corners lie outside the item
    // adds nothing, while another window's vertices within the rectangle do. Alphas of 0.3 and 0.6
    // give 0.6.
    float alpha = -1;
    for (const auto& [pos, a] : state->vertices)
        if (pos.x >= item.minX && pos.x <= item.maxX && pos.y >= item.minY && pos.y <= item.maxY)
            alpha = std::max(alpha, a);
    return alpha;
}

std::optional<GuiItem> GuiFrameHarness::windowRect(const std::string& window) const
{
    // Needs the full name as drawn, such as "Motor###5". windowState() looks up by the library's
    // hash instead, which starts afresh at "###", so there "Other###5" finds the same window.
    auto found = state->windows.find(window);
    if (found == state->windows.end())
        return std::nullopt;
    return found->second;
}

std::optional<GuiWindowState> GuiFrameHarness::windowState(const std::string& window) const
{
    return windowStateOf(window);
}

void GuiFrameHarness::pointer(float x, float y, bool down)
{
    state->pointerPos = ImVec2(x, y);
    state->pointerDown = down;
}

void GuiFrameHarness::wheel(float steps) { state->wheel += steps; }
// Goes to the control frame at once, whereas press() waits for the next frame and reaches the
// interface library.
void GuiFrameHarness::key(int glfwKey, int glfwAction) { state->frame->keyEvent(glfwKey, glfwAction); }
void GuiFrameHarness::type(const std::string& text) { state->typed += text; }
void GuiFrameHarness::press(int glfwKey) { state->pressed.push_back(glfwKey); }

bool GuiFrameHarness::click(const std::string& label, const std::string& window)
{
    // Looks in the last frame's items, so the item must already have been drawn. A click takes
    // three frames: hover, press, release; the library sees a click only as a change between
    // frames. If the item is gone after the hover, nothing is pressed.
    auto target = item(label, window);
    if (!target)
        return false;
    // Hover first: an item may move once its window has settled.
    pointer(target->centreX(), target->centreY(), false);
    frame();
    target = item(label, window);
    if (!target)
        return false;
    pointer(target->centreX(), target->centreY(), true);
    frame();
    pointer(target->centreX(), target->centreY(), false);
    frame();
    return true;
}

std::optional<GuiItem> GuiFrameHarness::item(const std::string& label, const std::string& window) const
{
    return find(state->items, label, window);
}

std::vector<GuiItem> GuiFrameHarness::items() const { return state->items; }
void GuiFrameHarness::throwInside(GuiScope scope) { state->pendingScope = scope; }
// Keeps its value through ordinary frames, until a hook runs again.
bool GuiFrameHarness::scopeEntered() const { return state->entered; }
bool GuiFrameHarness::withinFrame() const { return state->context->WithinFrameScope; }
bool GuiFrameHarness::darkTheme() const { return state->frame->darkTheme; }
bool GuiFrameHarness::exitRequested() const { return state->exit; }
void GuiFrameHarness::useLogo(const std::string& path) { state->frame->logoPath = path; }
ControlInterfaceObjects& GuiFrameHarness::objects() { return *state->frame->objects; }

} // namespace Kelvara
