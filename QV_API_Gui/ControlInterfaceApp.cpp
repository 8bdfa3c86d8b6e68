#include "QV_API_Gui/ControlInterfaceApp.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <unistd.h>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API/DeviceController.h"
#include "QV_API/GenericUtilities/ZipResourceManager.h"
#include "QV_API/NetworkTopicManager.h"
#include "QV_API_Gui/GuiLayoutFile.h"
#include "QV_API_Gui/GuiTesting.h"
#include "QV_API_Gui/GuiTheme.h"
#include "QV_API_Gui/ImGuiCompat.h"

namespace Kelvara {

namespace {

// One interface context is current per process, so one window at a time.
std::atomic<bool> windowAlive{false};

const char* glErrorName(GLenum code)
{
    switch (code) {
    case 0x0500: return "GL_INVALID_ENUM";
    case 0x0501: return "GL_INVALID_VALUE";
    case 0x0502: return "GL_INVALID_OPERATION";
    case 0x0505: return "GL_OUT_OF_MEMORY";
    case 0x0506: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    default: return "Unknown GL Error";
    }
}

struct FontData {
    const char* path;
    uint64_t size = 0;
    const uint8_t* data = nullptr;
};

// Built once and reused by later applications: the atlas keeps a pointer to it.
ImVector<ImWchar>& glyphRanges()
{
    static ImVector<ImWchar> ranges = [] {
        ImFontAtlas atlas; // the library's range tables are static; any atlas hands them out
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(atlas.GetGlyphRangesDefault());
        builder.AddRanges(atlas.GetGlyphRangesChineseFull());
        builder.AddRanges(atlas.GetGlyphRangesJapanese());
        builder.AddRanges(atlas.GetGlyphRangesKorean());
        builder.AddRanges(atlas.GetGlyphRangesCyrillic());
        builder.AddRanges(atlas.GetGlyphRangesThai());
        builder.AddRanges(atlas.GetGlyphRangesVietnamese());
        ImVector<ImWchar> built;
        builder.BuildRanges(&built);
        return built;
    }();
    return ranges;
}

ControlInterfaceApp* appOf(GLFWwindow* window)
{
    return static_cast<ControlInterfaceApp*>(glfwGetWindowUserPointer(window));
}

using Clock = std::chrono::steady_clock;

// With nothing changing, a frame is still built this often (panel state that no counter shows,
// a port lost on a watchdog thread); it is shown only when its picture differs.
constexpr auto idleFrameInterval = std::chrono::seconds(1);
// The longest an idle update waits for input before it looks for other changes and returns.
constexpr auto idleWait = std::chrono::milliseconds(100);
// Frames built after one whose picture changed: the interface settles layout over a frame or two.
constexpr int settleFrames = 2;

// The draw commands of a frame as bytes: equal bytes, equal picture (given the same textures).
void appendDrawData(const ImDrawData* data, std::vector<char>& out)
{
    out.clear();
    auto put = [&](const void* p, size_t n) { out.insert(out.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n); };
    if (!data || !data->Valid)
        return;
    const float display[6] = {data->DisplayPos.x, data->DisplayPos.y, data->DisplaySize.x, data->DisplaySize.y,
                              data->FramebufferScale.x, data->FramebufferScale.y};
    put(display, sizeof display);
    for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        put(list->VtxBuffer.Data, size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert));
        put(list->IdxBuffer.Data, size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // Field by field: the struct's padding is not part of the picture.
            put(&cmd.ClipRect, sizeof cmd.ClipRect);
            put(&cmd.TextureId, sizeof cmd.TextureId);
            put(&cmd.VtxOffset, sizeof cmd.VtxOffset);
            put(&cmd.IdxOffset, sizeof cmd.IdxOffset);
            put(&cmd.ElemCount, sizeof cmd.ElemCount);
        }
    }
}

// The installed callbacks only note that something happened; the interface's back end, which
// chains to those set before it, still receives every event.
void installInputCallbacks(GLFWwindow* window)
{
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) {
        if (auto* app = appOf(w))
            app->noteInput();
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) {
        if (auto* app = appOf(w))
            app->noteInput();
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned) {
        if (auto* app = appOf(w))
            app->noteInput();
    });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) {
        if (auto* app = appOf(w))
            app->noteInput();
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) {
        if (auto* app = appOf(w))
            app->noteInput();
    });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) {
        if (auto* app = appOf(w))
            app->noteInput();
    });
    // Size and exposure: the picture on screen must be drawn again even if it is unchanged.
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) {
        if (auto* app = appOf(w))
            app->noteInput(true);
    });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) {
        if (auto* app = appOf(w))
            app->noteInput(true);
    });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) {
        if (auto* app = appOf(w))
            app->noteInput(true);
    });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int) {
        if (auto* app = appOf(w))
            app->noteInput(true);
    });
}

} // namespace

struct ControlInterfaceApp::Pacing {
    bool input = true;   // an event since the last frame was built
    bool mustShow = true; // the next frame is shown even if its picture is unchanged
    int settle = 0;      // frames still to build after one whose picture changed
    bool interacting = false; // an item was active or text input wanted at the last frame
    bool triggered = false;   // the frame is built for a change (input, a watched state)
    Clock::time_point lastFrame{};
    Clock::duration displayPeriod = std::chrono::microseconds(16667);
    std::vector<char> shown;  // draw commands of the picture on screen
    std::vector<char> built;  // of the frame just built (kept to reuse its memory)
    std::vector<int64_t> watched;
    uint64_t framesBuilt = 0;
    uint64_t framesShown = 0;
};

std::vector<std::pair<unsigned, unsigned>> controlWindowGlyphRanges()
{
    std::vector<std::pair<unsigned, unsigned>> pairs;
    const ImVector<ImWchar>& ranges = glyphRanges();
    for (int i = 0; i + 1 < ranges.Size && ranges[i] != 0; i += 2)
        pairs.emplace_back(ranges[i], ranges[i + 1]);
    return pairs;
}

struct ControlInterfaceApp::WindowSystem {
    GLFWwindow* window = nullptr;
    bool ownsFlag = false;

    WindowSystem()
    {
        bool expected = false;
        if (!windowAlive.compare_exchange_strong(expected, true))
            throw std::runtime_error("A control window is already open in this process; close it first.");
        ownsFlag = true;
        if (!glfwInit()) {
            release();
            throw std::runtime_error("Unable to start the window system (GLFW); is a display available?");
        }
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
        // The interface draws without depth or stencil (the 3D view has its own): clearing a packed
        // depth-stencil buffer's depth alone costs milliseconds a frame under software GL.
        glfwWindowHint(GLFW_DEPTH_BITS, 0);
        glfwWindowHint(GLFW_STENCIL_BITS, 0);
        window = glfwCreateWindow(800, 600, QV_API_GUI_APPNAME, nullptr, nullptr);
        glfwDefaultWindowHints();
        if (!window) {
            glfwTerminate();
            release();
            throw std::runtime_error("Unable to create the control window with an OpenGL 3.3 core context.");
        }
        glfwMakeContextCurrent(window);
    }
    ~WindowSystem()
    {
        glfwDestroyWindow(window);
        glfwTerminate();
        release();
    }
    void release()
    {
        if (ownsFlag)
            windowAlive = false;
        ownsFlag = false;
    }
};

struct ControlInterfaceApp::InterfaceContext {
    ImGuiContext* context = nullptr;
    bool glfwBackend = false;
    bool glBackend = false;

    InterfaceContext() { context = ImGui::CreateContext(); }
    ~InterfaceContext()
    {
        if (glBackend)
            ImGui_ImplOpenGL3_Shutdown();
        if (glfwBackend)
            ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext(context);
    }
};

ControlInterfaceApp::ControlInterfaceApp(int argc, char** argv, bool noUserLoadMode)
    : noUserLoadMode(noUserLoadMode)
{
    (void)argc;
    (void)argv;
    pacing = std::make_unique<Pacing>();
    windowSystem = std::make_unique<WindowSystem>();
    GLFWwindow* window = windowSystem->window;
    glfwSetWindowUserPointer(window, this);
    if (const GLFWvidmode* mode = glfwGetVideoMode(glfwGetPrimaryMonitor()); mode && mode->refreshRate > 0)
        pacing->displayPeriod = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / mode->refreshRate));

    ControlSingleton::GetInstance();
    graphics = createGetLogger("Graphics");
    if (glfwGetCurrentContext()) {
        GLint major = 0, minor = 0, profile = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
        auto text = [](GLenum name) {
            const GLubyte* s = glGetString(name);
            return std::string(s ? reinterpret_cast<const char*>(s) : "");
        };
        graphics->info("Magnum::GL::Context version: {}", major * 100 + minor * 10);
        graphics->info("Magnum::GL::Context rendererString(): {}", text(GL_RENDERER));
        graphics->info("Magnum::GL::Context vendorString(): {}", text(GL_VENDOR));
        graphics->info("Magnum::GL::Context shadingLanguageVersionString(): {}", text(GL_SHADING_LANGUAGE_VERSION));
        graphics->info("Magnum::GL::Context isCoreProfile(): {}", (profile & GL_CONTEXT_CORE_PROFILE_BIT) != 0);
    } else {
        graphics->warn("No current Magnum::GL::Context!");
    }

    interface = std::make_unique<InterfaceContext>();
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();

    const float scale = dpiScaler() * 1.5f;
    const float fontSize = 20.0f;
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false; // the resource package's cache keeps the bytes
    config.OversampleH = 1;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    config.GlyphOffset = ImVec2(0, 0);
    ImVector<ImWchar>& ranges = glyphRanges();
    FontData fonts[] = {
        {"Fonts/GoNotoEuropeAmericas.ttf"}, {"Fonts/GoNotoCJKCore.ttf"}, {"Fonts/GoNotoEastAsia.ttf"},
        {"Fonts/GoNotoSouthAsia.ttf"}, {"Fonts/GoNotoSouthEastAsia.ttf"}, {"Fonts/GoNotoAfricaMiddleEast.ttf"},
        {"Fonts/GoNotoIndosphere.ttf"}, {"Fonts/GoNotoAsiaHistorical.ttf"},
    };
    auto runtime = ControlSingleton::GetInstance();
    if (!runtime->resourceManager)
        throw std::runtime_error("The resource package is not open: the control window's fonts are missing.");
    ImFont* mainFont = nullptr;
    for (size_t i = 0; i < std::size(fonts); ++i) {
        FontData& font = fonts[i];
        font.data = runtime->resourceManager->AccessResource(font.path, font.size);
        config.MergeMode = i > 0;
        ImFont* added = io.Fonts->AddFontFromMemoryTTF(const_cast<uint8_t*>(font.data), static_cast<int>(font.size),
                                                       fontSize * scale, &config, ranges.Data);
        if (!added)
            throw std::runtime_error(std::string("Unable to load the font ") + font.path);
        if (i == 0)
            mainFont = added;
    }
    if (!io.Fonts->Build())
        throw std::runtime_error("Unable to build the control window's font atlas.");

    // Our key handler first: the back end chains to it.
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int, int action, int) {
        if (auto* app = appOf(w))
            app->keyEvent(key, action);
    });
    installInputCallbacks(window);
    interface->glfwBackend = ImGui_ImplGlfw_InitForOpenGL(window, true);
    interface->glBackend = ImGui_ImplOpenGL3_Init("#version 330 core");
    if (!interface->glfwBackend || !interface->glBackend)
        throw std::runtime_error("Unable to start the interface library's window and GL back ends.");
    io.SetClipboardTextFn = [](void*, const char* text) { glfwSetClipboardString(nullptr, text); };
    io.GetClipboardTextFn = [](void*) { return glfwGetClipboardString(nullptr); };

    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    auto objects = std::make_shared<ControlInterfaceObjects>();
    objects->uploadTextures = true;
    frame = std::make_unique<ControlFrame>(objects);
    frame->mainFont = mainFont;
    frame->applyStartupStyle(scale);
    frame->checkStep = [this](const char* text) { checkStep(text); };
    frame->requestExit = [this] {
        exitRequested = true;
        exitCode = 0;
    };

    // The layout file is read and written here rather than by the library, so that entries of
    // windows that are gone are dropped when it is saved.
    layoutPath = ControlSingleton::appDataDir() / "guiLayout.ini";
    io.IniFilename = nullptr;
    if (auto text = GuiLayoutFile::read(layoutPath))
        ImGui::LoadIniSettingsFromMemory(text->c_str(), text->size());

    objects->glDebugging = ControlSingleton::GetInstance()->GetAppSetting<bool>("GRAPHICS_DEBUGGING_ENABLED", false);
    if (objects->glDebugging)
        checkStep("Graphics debugging loaded from settings: 1");
    if (!this->noUserLoadMode)
        objects->doLoad();

    const imageAssetEntry icon = objects->getImageAsset("product-icon.png");
    GLFWimage image{icon.image->width, icon.image->height, icon.image->rgba.data()};
    glfwSetWindowIcon(window, 1, &image);
}

ControlInterfaceApp::~ControlInterfaceApp()
{
    if (frame) {
        const std::set<int> live = frame->objects->liveWindowIds();
        const bool saving = !frame->objects->savingDisabled;
        // The registry saves its file and closes its windows before the interface goes.
        frame.reset();
        if (interface && saving)
            saveLayout(live);
    }
    interface.reset();
    windowSystem.reset();
}

float ControlInterfaceApp::dpiScaler() const
{
    float x = 1, y = 1;
    glfwGetWindowContentScale(windowSystem->window, &x, &y);
    return x > 0 ? x : 1.0f;
}

void ControlInterfaceApp::checkStep(const char* text)
{
    auto objects = frame ? frame->objects : nullptr;
    if (!objects || !objects->glDebugging)
        return;
    auto log = createGetLogger("Graphics");
    log->info("GL_DEBUG: {}", text);
    const GLenum code = glGetError();
    if (code != GL_NO_ERROR)
        log->error("GL_ERROR: {} (0x{:04X}) after: {}", glErrorName(code), code, text);
}

void ControlInterfaceApp::saveLayout(const std::set<int>& liveIds)
{
    size_t size = 0;
    const char* text = ImGui::SaveIniSettingsToMemory(&size);
    GuiLayoutFile::write(layoutPath, GuiLayoutFile::dropGoneWindows(std::string(text, size), liveIds));
    ImGui::GetIO().WantSaveIniSettings = false;
}

void ControlInterfaceApp::injectPointer(float x, float y, bool down)
{
    injectedPos = ImVec2(x, y);
    injectedDown = down;
    noteInput();
}

void ControlInterfaceApp::stopInjecting()
{
    injectedPos.reset();
    noteInput();
}

void ControlInterfaceApp::injectWheel(float steps)
{
    injectedWheel += steps;
    noteInput();
}

void ControlInterfaceApp::injectText(const std::string& text)
{
    injectedText += text;
    noteInput();
}

void ControlInterfaceApp::injectKeyPress(int glfwKey, bool ctrl)
{
    injectedKeys.emplace_back(glfwKey, ctrl);
    noteInput();
}

void ControlInterfaceApp::applyInjectedKeys()
{
    ImGuiIO& io = ImGui::GetIO();
    for (int key : std::exchange(injectedKeysHeld, {}))
        io.KeysDown[key] = false;
    if (std::exchange(injectedCtrlHeld, false))
        io.KeyCtrl = false;
    bool ctrl = false;
    for (auto [key, withCtrl] : std::exchange(injectedKeys, {})) {
        if (key < 0 || key >= IM_ARRAYSIZE(io.KeysDown))
            continue;
        io.KeysDown[key] = true;
        injectedKeysHeld.push_back(key);
        ctrl = ctrl || withCtrl;
    }
    if (ctrl)
        io.KeyCtrl = injectedCtrlHeld = true;
    if (!injectedText.empty())
        io.AddInputCharactersUTF8(std::exchange(injectedText, {}).c_str());
    // A key released in this frame is still news to the next one.
    if (!injectedKeysHeld.empty())
        noteInput();
}

void ControlInterfaceApp::keyEvent(int key, int action)
{
    noteInput();
    if (frame)
        frame->keyEvent(key, action);
}

void ControlInterfaceApp::requestClose() { glfwSetWindowShouldClose(windowSystem->window, GLFW_TRUE); }

void ControlInterfaceApp::resize(int width, int height)
{
    glfwSetWindowSize(windowSystem->window, width, height);
    noteInput(true);
}

void ControlInterfaceApp::captureNextFrame()
{
    captureRequested = true;
    noteInput(true);
}

void ControlInterfaceApp::noteInput(bool mustShow)
{
    pacing->input = true;
    pacing->mustShow = pacing->mustShow || mustShow;
}

uint64_t ControlInterfaceApp::framesBuilt() const { return pacing->framesBuilt; }

uint64_t ControlInterfaceApp::framesShown() const { return pacing->framesShown; }

bool ControlInterfaceApp::commandsRunning() const
{
    auto system = frame ? frame->objects->controlSystem : nullptr;
    if (!system)
        return false;
    for (DeviceController* controller : system->controllers())
        for (DeviceInfo* device : controller->deviceList())
            if (CommandStatus* command = device->activeCommand.load(); command && command->isBusy())
                return true;
    return false;
}

// What windows show that changes without input: log lines, MQTT topics, and the windows
// themselves (opened or closed by code, a panel's connection lost on another thread).
std::vector<int64_t> ControlInterfaceApp::watchedState() const
{
    std::vector<int64_t> state;
    auto runtime = ControlSingleton::GetInstance();
    {
        std::lock_guard lock(runtime->logBufferMutex);
        state.push_back(int64_t(runtime->logMessagesAdded));
    }
    if (auto topics = runtime->topicManager)
        state.push_back(int64_t(topics->contentVersion()));
    const ControlInterfaceObjects& reg = *frame->objects;
    state.insert(state.end(), {int64_t(reg.windows.size()), reg.nextGUIId, reg.showDebugTools, reg.showStyleEditor,
                               reg.simulateDevices, reg.exitRequested});
    for (const auto& window : reg.windows) {
        state.push_back(window->uniqueGUIId);
        state.push_back(window->isOpen);
        if (auto* panel = dynamic_cast<SingleControllerHardwareGui*>(window.get()))
            state.push_back(panel->controller && panel->controller->isConnected());
    }
    return state;
}

bool ControlInterfaceApp::frameWanted()
{
    Pacing& p = *pacing;
    if (p.input || p.mustShow) {
        p.triggered = true;
        return true;
    }
    // Graphics debugging traces every frame: every update draws one.
    if (frame->objects->glDebugging)
        return true;
    const auto now = Clock::now();
    if (now - p.lastFrame < p.displayPeriod)
        return false;
    if (p.settle > 0 || p.interacting || commandsRunning())
        return true;
    if (std::vector<int64_t> state = watchedState(); state != p.watched) {
        p.watched = std::move(state);
        p.triggered = true;
        return true;
    }
    return now - p.lastFrame >= idleFrameInterval;
}

bool ControlInterfaceApp::iterate()
{
    Pacing& p = *pacing;
    glfwPollEvents();
    bool wanted = frameWanted();
    if (!wanted) {
        // Idle: wait here for input, at most idleWait (changes that are not window events, such
        // as log lines or a command started elsewhere, are seen after it), so neither the
        // caller's loop nor this one wakes sixty times a second for nothing.
        const auto idleFrameDue = p.lastFrame + idleFrameInterval;
        const auto until = std::min(Clock::now() + idleWait, idleFrameDue);
        if (const auto now = Clock::now(); until > now) {
            glfwWaitEventsTimeout(std::chrono::duration<double>(until - now).count());
            wanted = frameWanted();
        }
    }
    if (glfwWindowShouldClose(windowSystem->window))
        return false;
    if (wanted)
        drawEvent();
    return !(exitRequested || glfwWindowShouldClose(windowSystem->window));
}

void ControlInterfaceApp::emptyFrame()
{
    glfwPollEvents();
    int fbWidth = 0, fbHeight = 0;
    glfwGetFramebufferSize(windowSystem->window, &fbWidth, &fbHeight);
    glViewport(0, 0, fbWidth, fbHeight);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::Render();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(windowSystem->window);
}

void ControlInterfaceApp::drawEvent()
{
    if (inFrame)
        return;
    inFrame = true;
    GLFWwindow* window = windowSystem->window;
    Pacing& p = *pacing;
    p.input = false;
    p.lastFrame = Clock::now();
    ++p.framesBuilt;
    try {
        checkStep("=== FRAME START ===");
        int width = 0, height = 0, fbWidth = 0, fbHeight = 0;
        glfwGetWindowSize(window, &width, &height);
        glfwGetFramebufferSize(window, &fbWidth, &fbHeight);
        checkStep("Clearing framebuffer");
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glViewport(0, 0, fbWidth, fbHeight);
        glClearColor(0, 0, 0, 1);
        const float dpi = dpiScaler();

        checkStep("Starting ImGui new frame");
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        if (injectedPos) {
            ImGuiIO& io = ImGui::GetIO();
            io.MousePos = *injectedPos;
            io.MouseDown[0] = injectedDown;
        }
        ImGui::GetIO().MouseWheel += std::exchange(injectedWheel, 0.0f);
        applyInjectedKeys();
        ImGui::NewFrame();
        checkStep("ImGui frame initialized");

        frame->draw(ImVec2(static_cast<float>(width), static_cast<float>(height)),
                    ImVec2(static_cast<float>(fbWidth), static_cast<float>(fbHeight)), dpi);

        checkStep("Setting OpenGL state for ImGui rendering");
        checkStep("Enabling: Blending, ScissorTest | Disabling: FaceCulling, DepthTest");
        checkStep("Drawing ImGui frame");
        ImGui::Render();
        // Shown only when the picture differs from the one on screen (or must be drawn again).
        appendDrawData(ImGui::GetDrawData(), p.built);
        const bool changed = p.built != p.shown;
        const bool redraw = takeRedrawRequest();
        const bool show = changed || redraw || p.mustShow || captureRequested || frame->objects->glDebugging;
        // What a change asks for often takes effect a frame later (a scroll, a window's size)
        // without changing this frame's picture: frames follow until the picture holds still.
        if (changed || redraw || std::exchange(p.triggered, false))
            p.settle = settleFrames;
        else if (p.settle > 0)
            --p.settle;
        const ImGuiIO& io = ImGui::GetIO();
        p.interacting = io.WantTextInput || ImGui::IsAnyItemActive();
        if (show) {
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            glEnable(GL_BLEND);
            glEnable(GL_SCISSOR_TEST);
            glDisable(GL_CULL_FACE);
            glDisable(GL_DEPTH_TEST);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        }
        checkStep("ImGui frame drawn, resetting OpenGL state");
        checkStep("Enabling: DepthTest, FaceCulling | Disabling: ScissorTest, Blending");
        glEnable(GL_DEPTH_TEST);
        glEnable(GL_CULL_FACE);
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_BLEND);

        if (ImGui::GetIO().WantSaveIniSettings && !frame->objects->savingDisabled)
            saveLayout(frame->objects->liveWindowIds());
        if (frame->objects->exitRequested) {
            exitRequested = true;
            exitCode = frame->objects->exitCode;
        }
        if (captureRequested) {
            captureRequested = false;
            captured.width = fbWidth;
            captured.height = fbHeight;
            captured.rgba.assign(static_cast<size_t>(fbWidth) * fbHeight * 4, 0);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, fbWidth, fbHeight, GL_RGBA, GL_UNSIGNED_BYTE, captured.rgba.data());
            // GL rows start at the bottom.
            const size_t row = static_cast<size_t>(fbWidth) * 4;
            for (int y = 0; y < fbHeight / 2; ++y)
                std::swap_ranges(captured.rgba.begin() + y * row, captured.rgba.begin() + (y + 1) * row,
                                 captured.rgba.begin() + (fbHeight - 1 - y) * row);
        }
        checkStep("Swapping buffers");
        if (show) {
            glfwSwapBuffers(window);
            std::swap(p.shown, p.built);
            p.mustShow = false;
            ++p.framesShown;
        }
        checkStep("=== FRAME END ===");
    } catch (const std::exception& e) {
        // The next frame must work: close what the error left open and put GL back.
        GuiCompat::recoverAbandonedFrame();
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDisable(GL_SCISSOR_TEST);
        glDisable(GL_BLEND);
        inFrame = false;
        if (dynamic_cast<const std::runtime_error*>(&e))
            throw;
        throw std::runtime_error(e.what());
    }
    inFrame = false;
}

} // namespace Kelvara
