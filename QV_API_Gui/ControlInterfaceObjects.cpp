/*
 * Keeps the open windows from creation to shutdown and writes a small record of them. A new window
 * is initialised first, then numbered and appended; each gui() call removes closed windows, runs
 * the panels' connection and command passes and then draws what is left. Saving writes the id
 * counter and records of persistent windows, while loading takes back the counter and guiFirstRun
 * and recreates no window. The table of savable classes is process-wide with its own mutex; a
 * class must be registered before a save can include it.
 */
#include "QV_API_Gui/ControlInterfaceObjects.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <imgui.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <stb_image.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "QV_API/ControlSingleton.h"
#include "QV_API/ControlSystem.h"
#include "QV_API/GenericUtilities/GenericUtilities.h"
#include "QV_API/GenericUtilities/ZipResourceManager.h"
#include "QV_API_Gui/ImGuiCompat.h"

namespace Kelvara {

using GenericUtilities::translate_string_with_context;

namespace {

std::mutex savedClassesMutex;
// The local static is built on first use, so classes can register during static initialisation in
// whatever order. Callers hold savedClassesMutex while they use the reference.
std::map<std::type_index, ControlInterfaceObjects::SavedClass>& savedClasses()
{
    static std::map<std::type_index, ControlInterfaceObjects::SavedClass> classes;
    return classes;
}

constexpr uint64_t newEntryBit = 2147483648u; // cereal's mark of an id seen for the first time

// Writes the registry file in cereal's JSON layout: unnamed values are "value<i>" of their
// object, each class's version is written once, the first time the class appears.
class SavedFileWriter {
public:
    nlohmann::ordered_json windowRecord(StandardWindow& window, const ControlInterfaceObjects::SavedClass& savedClass)
    {
        nlohmann::ordered_json record;
        // The id argument is computed before the insertion, so classes are numbered 1, 2, 3 in
        // order of appearance. For class 1 the first record carries 2147483648 + 1 = 2147483649
        // and the name; later ones carry plain 1.
        auto [classIt, firstOfClass] = classIds.try_emplace(savedClass.name, static_cast<uint32_t>(classIds.size() + 1));
        if (firstOfClass) {
            record["polymorphic_id"] = newEntryBit + classIt->second;
            record["polymorphic_name"] = "Kelvara::" + savedClass.name;
        } else {
            record["polymorphic_id"] = classIt->second;
        }
        nlohmann::ordered_json data;
        // Versions are claimed in writing order, outermost part first. The first device window
        // therefore carries three versions, and the first one of a second device class only its
        // own.
        versionOnce(data, savedClass.name);
        if (savedClass.deviceWindow) {
            nlohmann::ordered_json hardwarePart;
            versionOnce(hardwarePart, "HardwareGui");
            nlohmann::ordered_json windowPart;
            versionOnce(windowPart, "StandardWindow");
            framework(windowPart, window);
            hardwarePart["value0"] = std::move(windowPart);
            data["value0"] = std::move(hardwarePart);
        } else {
            framework(data, window);
        }
        record["ptr_wrapper"] = {{"id", newEntryBit + (++pointerCount)}, {"data", std::move(data)}};
        return record;
    }

    void versionOnce(nlohmann::ordered_json& object, const std::string& className)
    {
        if (versioned.insert(className).second)
            object["cereal_class_version"] = 0;
    }

private:
    static void framework(nlohmann::ordered_json& object, const StandardWindow& window)
    {
        object["friendlyName"] = window.friendlyName;
        object["uniqueGUIId"] = window.uniqueGUIId;
        object["presetFile"] = window.presetFile;
        object["presetSelIdx"] = window.presetSelIdx;
        object["guiFirstRun"] = window.guiFirstRun;
    }

    std::map<std::string, uint32_t> classIds;
    std::set<std::string> versioned;
    uint64_t pointerCount = 0;
};

} // namespace

GlTexture::~GlTexture()
{
    if (id != 0)
        glDeleteTextures(1, &id);
}

void ControlInterfaceObjects::registerWindowClass(std::type_index type, SavedClass savedClass)
{
    std::lock_guard lock(savedClassesMutex);
    savedClasses()[type] = std::move(savedClass);
}

ControlInterfaceObjects::ControlInterfaceObjects()
    : controlSystem(std::make_shared<ControlSystem>())
{
}

// Saves while the window list is still full, then closes the windows and drops them. No exception
// may leave a destructor, so the save and each window's closing have their own handlers.
ControlInterfaceObjects::~ControlInterfaceObjects()
{
    try {
        doSave();
    } catch (const std::exception& e) {
        if (auto log = defaultLogger())
            log->error("Unable to save {}: {}", savedFilePath().string(), e.what());
    }
    for (auto& window : windows) {
        // A window's error has been logged on its way out; the others still get theirs.
        try {
            window->UnInitialize();
        } catch (const std::exception& e) {
            if (auto log = defaultLogger())
                log->error("Closing window {} failed: {}", window->friendlyName, e.what());
        } catch (...) {
        }
    }
    // portOwners holds plain pointers to windows, so it is emptied before they go. The windows go
    // while controlSystem still exists, because device windows were given a plain pointer to it.
    portOwners.clear();
    imageAssets.clear();
    windows.clear();
}

std::filesystem::path ControlInterfaceObjects::savedFilePath()
{
    return ControlSingleton::appDataDir() / "ControlInterfaceObjects.json";
}

std::string ControlInterfaceObjects::windowLabel(const StandardWindow& window)
{
    // The interface library takes a window's identity from the part starting at "###", so a
    // renamed window keeps its place: "Motor###3" and "Pump###3" are one window.
    return fmt::format("{}###{}", window.friendlyName, window.uniqueGUIId);
}

std::set<int> ControlInterfaceObjects::liveWindowIds() const
{
    std::set<int> ids;
    for (const auto& window : windows)
        ids.insert(window->uniqueGUIId);
    return ids;
}

// createNewGui calls this before registerWindow: Initialize sees the owner and, for a device
// window, the control system, but no assigned id yet. A window whose Initialize throws does not
// enter the list.
void ControlInterfaceObjects::InstantiateGui(std::shared_ptr<StandardWindow> window)
{
    if (dynamic_cast<HardwareGui*>(window.get()))
        window->controlSystem = controlSystem.get();
    window->owner = this;
    window->Initialize();
}

void ControlInterfaceObjects::registerWindow(std::shared_ptr<StandardWindow> window)
{
    window->uniqueGUIId = nextGUIId;
    // Ids only grow; the counter read back from the file is bounded far below the overflow.
    if (nextGUIId < INT32_MAX)
        ++nextGUIId;
    windows.push_back(std::move(window));
}

void ControlInterfaceObjects::gui()
{
    if (showDebugTools) {
        ImGui::ShowDemoWindow(nullptr);
        debugWindowGui();
    }
    if (showStyleEditor)
        ImGui::ShowStyleEditor(nullptr);

    // Two passes: an UnInitialize of the first may close a window that stands before its owner.
    for (int pass = 0; pass < 2; ++pass) {
        // With A before B, and B closed, pass one keeps A and removes B; if B's UnInitialize
        // closes A, pass two removes A before it is drawn.
        std::vector<std::shared_ptr<StandardWindow>> closed;
        std::vector<std::shared_ptr<StandardWindow>> kept;
        for (auto& window : windows)
            (window->isOpen ? kept : closed).push_back(window);
        if (closed.empty())
            continue;
        // The list is replaced before UnInitialize runs, so code called from there finds the
        // closed windows already gone and may append new ones without disturbing the loop. The
        // local vector keeps the removed windows alive until the pass ends.
        windows = std::move(kept);
        for (auto& window : closed)
            window->UnInitialize();
    }

    // Disconnections seen on other threads and the panels' command bookkeeping are acted on here,
    // also for a collapsed panel.
    for (size_t i = 0; i < windows.size(); ++i)
        if (auto* panel = dynamic_cast<SingleControllerHardwareGui*>(windows[i].get())) {
            panel->connectionPass();
            panel->commandPass();
        }

    // Windows created while drawing are appended and first drawn next frame.
    const size_t count = windows.size();
    // The second bound covers a list that got shorter while drawing. The local shared_ptr keeps
    // the window alive through both calls even if the list is reallocated or cleared.
    for (size_t i = 0; i < count && i < windows.size(); ++i) {
        std::shared_ptr<StandardWindow> window = windows[i];
        const std::string label = windowLabel(*window);
        window->PreGui(label);
        window->Gui(label);
    }
}

void ControlInterfaceObjects::debugWindowGui()
{
    ImGui::Begin("Debug Tools");
    GuiCompat::Checkbox(translate_string_with_context("debug", "Simulated Devices."), &simulateDevices);
    // The first draw takes the current switch as the baseline before the checkbox can change it,
    // so opening this window does not by itself write the setting.
    if (!glDebuggingSeen) {
        glDebuggingSeen = true;
        glDebuggingLastSeen = glDebugging;
    }
    GuiCompat::Checkbox(translate_string_with_context("debug", "OpenGL Debugging"), &glDebugging);
    if (glDebugging != glDebuggingLastSeen) {
        ControlSingleton::GetInstance()->SetAppSetting<bool>("GRAPHICS_DEBUGGING_ENABLED", glDebugging);
        createGetLogger("Graphics")->info("Graphics debugging setting saved: {}", glDebugging);
        glDebuggingLastSeen = glDebugging;
    }
    if (GuiCompat::Button(translate_string_with_context("debug", "Load Test Zip Resource")))
        (void)getImageAsset("product-icon.png");
    if (GuiCompat::Button(translate_string_with_context("debug", "Throw Error")))
        throwLoggerError(defaultLogger(), "Test Error");
    if (GuiCompat::Button(translate_string_with_context("debug", "Throw Caught Error"))) {
        try {
            throwLoggerError(defaultLogger(), "Test Error");
        } catch (const std::exception&) {
        }
    }
    const imageAssetEntry icon = getImageAsset("product-icon.png");
    if (icon.texture)
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(icon.texture->id)), ImVec2(100, 100),
                     ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
    ImGui::End();
}

imageAssetEntry ControlInterfaceObjects::getImageAsset(std::string path)
{
    if (auto cached = imageAssets.find(path); cached != imageAssets.end())
        return cached->second;
    if (auto failed = failedImageAssets.find(path); failed != failedImageAssets.end())
        throw std::runtime_error(failed->second);

    // The code after each call relies on this not returning. The message is passed as an argument,
    // because braces in a path would otherwise be read as format fields.
    auto fail = [&](const std::string& message) {
        failedImageAssets[path] = message;
        throwLoggerError(defaultLogger(), "{}", message);
    };
    auto runtime = ControlSingleton::GetInstance();
    if (!runtime->resourceManager)
        fail(fmt::format("Unable to read {}: the resource package is not open.", path));
    uint64_t size = 0;
    const uint8_t* bytes = nullptr;
    try {
        bytes = runtime->resourceManager->AccessResource(path, size);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    int width = 0, height = 0, channels = 0;
    // The decoder takes an int length, so sizes from INT32_MAX up are refused before the cast. The
    // final 4 forces RGBA whatever the file holds: 64 by 32 pixels give 8192 bytes.
    stbi_uc* pixels = size > 0 && size < static_cast<uint64_t>(INT32_MAX)
        ? stbi_load_from_memory(bytes, static_cast<int>(size), &width, &height, &channels, 4)
        : nullptr;
    if (!pixels)
        fail(fmt::format("Unable to decode image {}.", path));
    auto image = std::make_shared<ImageData>();
    image->width = width;
    image->height = height;
    image->rgba.assign(pixels, pixels + static_cast<size_t>(width) * height * 4);
    stbi_image_free(pixels);

    imageAssetEntry entry;
    entry.image = image;
    // Without uploading, the entry is cached with its pixels and a null texture, and later
    // requests get that same entry.
    if (uploadTextures) {
        auto texture = std::make_shared<GlTexture>();
        texture->width = width;
        texture->height = height;
        glGenTextures(1, &texture->id);
        GLint previous = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        glBindTexture(GL_TEXTURE_2D, texture->id);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // The default minifying filter needs mipmaps; with just level 0 uploaded the texture would
        // be incomplete without this.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, image->rgba.data());
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
        entry.texture = texture;
    }
    imageAssets[path] = entry;
    return entry;
}

std::string ControlInterfaceObjects::savedText()
{
    nlohmann::ordered_json root;
    SavedFileWriter writer;
    nlohmann::ordered_json registry;
    writer.versionOnce(registry, "ControlInterfaceObjects");
    registry["guiFirstRun"] = guiFirstRun;
    registry["nextGUIId"] = nextGUIId;
    root["value0"] = std::move(registry);
    // Counts the skipped windows too: with three windows of registered classes, one of them not
    // persistent, this is 3 while the records are value2 and value3.
    root["value1"] = windows.size();
    std::map<std::type_index, SavedClass> classes;
    {
        std::lock_guard lock(savedClassesMutex);
        classes = savedClasses();
    }
    int index = 2;
    for (auto& window : windows) {
        if (!window->persist)
            continue;
        auto found = classes.find(std::type_index(typeid(*window)));
        if (found == classes.end())
            continue;
        root["value" + std::to_string(index++)] = writer.windowRecord(*window, found->second);
    }
    return root.dump(4);
}

void ControlInterfaceObjects::doSave()
{
    if (savingDisabled)
        return;
    const std::filesystem::path path = savedFilePath();
    if (keepUnreadableFile) {
        if (auto log = defaultLogger())
            log->warn("{} was not read; it is left as it is.", path.string());
        return;
    }
    // Built before the disk is touched: dump throws on text that is not valid UTF-8, and the old
    // file then stays as it was.
    const std::string text = savedText();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // Written beside the file and renamed over it, so a failed write never leaves half a file.
    const std::filesystem::path temp = path.string() + ".tmp" + std::to_string(getpid());
    {
        // The process id in the name keeps two running processes off the same temporary file. The
        // block closes the stream before the rename.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return;
        out << text;
        out.flush();
        if (!out) {
            out.close();
            std::filesystem::remove(temp, ec);
            return;
        }
    }
    std::filesystem::rename(temp, path, ec);
    if (ec)
        std::filesystem::remove(temp, ec);
}

// Belongs before the creation of windows, since it empties the list when a file exists. Without a
// file the members keep their values; window records in the file are parsed but not used.
void ControlInterfaceObjects::doLoad()
{
    const std::filesystem::path path = savedFilePath();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return;
    windows.clear();
    try {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const nlohmann::json root = nlohmann::json::parse(text.str());
        const nlohmann::json& registry = root.at("value0");
        // All three values are fetched before a member is set, so a missing key or a wrong type
        // leaves guiFirstRun and nextGUIId untouched.
        const bool firstRun = registry.at("guiFirstRun").get<bool>();
        const int64_t savedId = registry.at("nextGUIId").get<int64_t>();
        (void)root.at("value1").get<uint64_t>();
        guiFirstRun = firstRun;
        // Read as 64-bit so that 3000000000 is seen as out of range instead of wrapping. Starting
        // at 0 does not mark the file unreadable, so a later save may replace it.
        if (savedId < 0 || savedId > nextGUIIdLimit) {
            defaultLogger()->warn("The saved window id counter {} in {} is out of range; ids start at 0.", savedId,
                                  path.string());
            nextGUIId = 0;
        } else {
            nextGUIId = static_cast<int32_t>(savedId);
        }
    } catch (const std::exception&) {
        keepUnreadableFile = true;
        defaultLogger()->warn("Unable to Load {}, consider deleting the file.", path.string());
    }
}

} // namespace Kelvara
