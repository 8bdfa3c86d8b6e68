#include "QV_API_Gui/ControlInterfaceApp.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "QV_API/ControlSingleton.h"
#include "QV_API/GenericUtilities/ZipResourceManager.h"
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

} // namespace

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
        window = glfwCreateWindow(800, 600, QV_API_GUI_APPNAME, nullptr, nullptr);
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
    windowSystem = std::make_unique<WindowSystem>();
    GLFWwindow* window = windowSystem->window;
    glfwSetWindowUserPointer(window, this);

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
}

void ControlInterfaceApp::stopInjecting() { injectedPos.reset(); }

void ControlInterfaceApp::keyEvent(int key, int action)
{
    if (frame)
        frame->keyEvent(key, action);
}

void ControlInterfaceApp::requestClose() { glfwSetWindowShouldClose(windowSystem->window, GLFW_TRUE); }

void ControlInterfaceApp::resize(int width, int height) { glfwSetWindowSize(windowSystem->window, width, height); }

void ControlInterfaceApp::captureNextFrame() { captureRequested = true; }

bool ControlInterfaceApp::iterate()
{
    glfwPollEvents();
    if (glfwWindowShouldClose(windowSystem->window))
        return false;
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
    try {
        checkStep("=== FRAME START ===");
        int width = 0, height = 0, fbWidth = 0, fbHeight = 0;
        glfwGetWindowSize(window, &width, &height);
        glfwGetFramebufferSize(window, &fbWidth, &fbHeight);
        checkStep("Clearing framebuffer");
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glViewport(0, 0, fbWidth, fbHeight);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        const float dpi = dpiScaler();

        checkStep("Starting ImGui new frame");
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        if (injectedPos) {
            ImGuiIO& io = ImGui::GetIO();
            io.MousePos = *injectedPos;
            io.MouseDown[0] = injectedDown;
        }
        ImGui::NewFrame();
        checkStep("ImGui frame initialized");

        frame->draw(ImVec2(static_cast<float>(width), static_cast<float>(height)),
                    ImVec2(static_cast<float>(fbWidth), static_cast<float>(fbHeight)), dpi);

        checkStep("Setting OpenGL state for ImGui rendering");
        checkStep("Enabling: Blending, ScissorTest | Disabling: FaceCulling, DepthTest");
        glEnable(GL_BLEND);
        glEnable(GL_SCISSOR_TEST);
        glDisable(GL_CULL_FACE);
        glDisable(GL_DEPTH_TEST);
        checkStep("Drawing ImGui frame");
        ImGui::Render();
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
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
        glfwSwapBuffers(window);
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
