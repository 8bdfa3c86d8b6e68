// The state every window of the control window shares: its own ControlSystem, the open windows in
// creation order with their ids, the debug switches, the image cache, the exit request and the
// serial ports' owners. Creates windows, runs the per-frame pass and keeps the small saved state
// in "ControlInterfaceObjects.json". Only the GUI thread touches it.
#pragma once

#include "QV_API/Export.h"

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "QV_API_Gui/StandardWindow.h"

namespace QV_API_EXPORT Kelvara {

class ControlSystem;

// A GL texture name, deleted with the last owner (on the thread of the GL context).
struct GlTexture {
    unsigned int id = 0;
    int width = 0;
    int height = 0;
    GlTexture() = default;
    GlTexture(const GlTexture&) = delete;
    GlTexture& operator=(const GlTexture&) = delete;
    ~GlTexture();
};

// Decoded pixels, 8-bit RGBA, rows from the top.
struct ImageData {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
};

struct imageAssetEntry {
    std::shared_ptr<GlTexture> texture; // null without a current GL context
    std::shared_ptr<ImageData> image;
};

class ControlInterfaceObjects {
public:
    std::shared_ptr<ControlSystem> controlSystem;
    std::vector<std::shared_ptr<StandardWindow>> windows;
    int32_t nextGUIId = 0;
    bool showDebugTools = false;
    bool showStyleEditor = false;
    bool simulateDevices = false;
    bool glDebugging = false;
    std::map<std::string, imageAssetEntry> imageAssets;
    bool exitRequested = false;
    int32_t exitCode = 0;
    std::map<std::string, HardwareGui*> portOwners;
    bool guiFirstRun = true;
    // Set before the caches are deleted: neither the registry file nor the layout file is written
    // again by this process.
    bool savingDisabled = false;
    // Images are uploaded as GL textures only while the application's GL context is current.
    bool uploadTextures = false;

    // How a window class is written to the registry file: its name after "Kelvara::", and whether
    // it is a device window (its fields nested in its HardwareGui and StandardWindow parts).
    struct SavedClass {
        std::string name;
        bool deviceWindow = false;
    };
    // Every window class that can be saved is registered once under its name; a window of an
    // unregistered class is counted but not written.
    static void registerWindowClass(std::type_index type, SavedClass savedClass);
    template <typename T> static void registerWindowClass(const std::string& name)
    {
        registerWindowClass(std::type_index(typeid(T)), SavedClass{name, std::is_base_of_v<HardwareGui, T>});
    }

    ControlInterfaceObjects();
    virtual ~ControlInterfaceObjects();
    ControlInterfaceObjects(const ControlInterfaceObjects&) = delete;
    ControlInterfaceObjects& operator=(const ControlInterfaceObjects&) = delete;

    // The per-frame pass, inside the application's main window.
    void gui();
    void debugWindowGui();

    template <typename T> std::shared_ptr<T> createNewGui()
    {
        auto window = std::make_shared<T>();
        InstantiateGui(window);
        registerWindow(window);
        return window;
    }
    void InstantiateGui(std::shared_ptr<StandardWindow> window);

    // The cached image of a resource-package entry, decoded and uploaded once. An entry that
    // cannot be read or decoded throws; the failure is logged once and remembered, so a request
    // repeated every frame throws the same error without logging it again.
    imageAssetEntry getImageAsset(std::string path);

    void doLoad();
    void doSave();

    // "ControlInterfaceObjects.json" in the application-data folder.
    static std::filesystem::path savedFilePath();
    // The file's text for the current state (what doSave writes).
    std::string savedText();
    // Ids of the windows in `windows`.
    std::set<int> liveWindowIds() const;
    // "{friendlyName}###{uniqueGUIId}", the label the window is drawn and keyed under.
    static std::string windowLabel(const StandardWindow& window);

    // The saved id counter is trusted only in [0, nextGUIIdLimit].
    static constexpr int32_t nextGUIIdLimit = INT32_MAX - 65536;

private:
    void registerWindow(std::shared_ptr<StandardWindow> window);
    // The saved file that could not be read is kept for the user, never overwritten unread.
    bool keepUnreadableFile = false;
    bool glDebuggingSeen = false;
    bool glDebuggingLastSeen = false;
    std::map<std::string, std::string> failedImageAssets;
};

} // namespace Kelvara
