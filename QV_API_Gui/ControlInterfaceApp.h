// The application behind controlGuiInterface: the GLFW window with its OpenGL 3.3 core context,
// the interface context with its fonts, theme and layout file, the registry, and one frame per
// iteration. Everything runs on the thread that constructs it. Internal to the library.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QV_API/Logging.h"
#include "QV_API_Gui/ControlFrame.h"
#include "QV_API_Gui/ControlInterfaceObjects.h"

struct GLFWwindow;

namespace Kelvara {

class ControlInterfaceApp {
public:
    // Opens the window; throws std::runtime_error and leaves nothing open when it cannot.
    ControlInterfaceApp(int argc, char** argv, bool noUserLoadMode);
    ~ControlInterfaceApp();
    ControlInterfaceApp(const ControlInterfaceApp&) = delete;
    ControlInterfaceApp& operator=(const ControlInterfaceApp&) = delete;

    // Events, then a frame when something changed (input, a running command, new log lines or
    // topic values, a window that asks, a change to the windows) or the idle interval has passed;
    // a frame whose picture is the one on screen is not drawn again. With nothing to do it waits
    // for input up to a tenth of a second before it returns. False when the application is to end.
    bool iterate();
    // A frame with nothing in it on the same context (a yardstick for the real frame).
    void emptyFrame();

    // Injected pointer state that replaces the window system's from the next frame on (tests).
    void injectPointer(float x, float y, bool down);
    void stopInjecting();
    // Wheel steps (vertical) given to the next frame.
    void injectWheel(float steps);
    // Text typed into the focused field, and an interface key held down (with Ctrl when asked),
    // in the next frame only (tests).
    void injectText(const std::string& text);
    void injectKeyPress(int glfwKey, bool ctrl);
    void keyEvent(int key, int action);
    void requestClose();
    // Resizes the window (tests that need more room than the default size gives).
    void resize(int width, int height);
    // The next frame's pixels (RGBA, rows from the top) are kept.
    void captureNextFrame();
    ImageData capturedFrame() const { return captured; }

    // Input or a change of the window itself (size, exposure) was reported: the next update draws.
    void noteInput(bool mustShow = false);
    // Frames built and frames shown since the window opened.
    uint64_t framesBuilt() const;
    uint64_t framesShown() const;

    std::shared_ptr<ControlInterfaceObjects> objects() const { return frame ? frame->objects : nullptr; }
    bool darkTheme() const { return frame && frame->darkTheme; }
    float dpiScaler() const;

private:
    struct WindowSystem;      // glfwInit/glfwTerminate and the window
    struct InterfaceContext;  // the interface context and its back ends

    struct Pacing; // when to build and show a frame (defined in the .cpp)

    void drawEvent();
    bool frameWanted();
    bool commandsRunning() const;
    std::vector<int64_t> watchedState() const;
    void checkStep(const char* text);
    // Hands the injected text and keys to the frame about to start.
    void applyInjectedKeys();
    void saveLayout(const std::set<int>& liveIds);

    bool noUserLoadMode;
    std::unique_ptr<WindowSystem> windowSystem;
    LoggerPtr graphics;
    std::unique_ptr<InterfaceContext> interface;
    std::unique_ptr<ControlFrame> frame;
    std::unique_ptr<Pacing> pacing;
    bool inFrame = false;
    bool exitRequested = false;
    int exitCode = 0;
    std::filesystem::path layoutPath;

    std::optional<ImVec2> injectedPos;
    bool injectedDown = false;
    float injectedWheel = 0;
    std::string injectedText;
    std::vector<std::pair<int, bool>> injectedKeys;
    // Keys the last frame held down for a test, released in the next.
    std::vector<int> injectedKeysHeld;
    bool injectedCtrlHeld = false;
    bool captureRequested = false;
    ImageData captured;
};

} // namespace Kelvara
