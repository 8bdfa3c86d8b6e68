/*
 * Runs a panel for Kino Flo lights on one DMX interface: one tab per light, plus presets that save
 * and restore the set. Drawing a light only reports what was asked; drawLights passes that to act
 * once the tabs are done, and connectLight then binds a device and starts one continuous colour
 * command. Edited values stay in the light until commandPass hands them to that running command.
 * The list of lights is shared by drawing, the command pass and presets, and each light holds the
 * panel's controller, which must be connected before a light can be. A preset is checked in full
 * before the present lights are dropped.
 */
#include "QV_API_Gui/KinoFloGui.h"

#include <cereal/archives/json.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/string.hpp>
#include <imgui.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Gui/ControlInterfaceObjects.h"
#include "QV_API_Gui/ImGuiCompat.h"
#include "QV_API_Gui/PanelSupport.h"
#include "QV_API_Hardware/dmx_controller/EntTecController.h"
#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"

namespace Kelvara {

namespace {

using PanelSupport::errorLine;
using PanelSupport::noteLine;

// The initialiser runs with the program's static initialisation, so the class is registered under
// its name without an explicit call. The bool only gives the lambda a place to run.
const bool registered = [] {
    ControlInterfaceObjects::registerWindowClass<KinoFloControllerGui>("KinoFloControllerGui");
    return true;
}();

// `values` become `wanted` kept to fractions (an infinity at the nearer end); what is not a number keeps
// the value before.
void keepFractions(float (&values)[3], const float (&wanted)[3])
{
    // NaN is tested before the clamp because both comparisons in std::clamp are false for it and
    // it would pass through. Wanted {1.7, NaN, -0.2} over {0.5, 0.5, 0.5} gives {1, 0.5, 0}.
    for (int i = 0; i < 3; ++i)
        if (!std::isnan(wanted[i]))
            values[i] = std::clamp(wanted[i], 0.0f, 1.0f);
}

// Fixes the meaning of dmcct by position: 0 dimmer, 1 green/magenta, 2 colour temperature. The
// sliders in KinoFloLightGui::gui use the same order. Values are passed on unscaled.
void copyValues(const KinoFloLightGui& light, KinoFloDeviceCommand_RGBColor8Bit& package)
{
    package.red = light.rgb[0];
    package.green = light.rgb[1];
    package.blue = light.rgb[2];
    package.dimmer = light.dmcct[0];
    package.greenMagenta = light.dmcct[1];
    package.cct = light.dmcct[2];
}

// Needed for presets, whose parser accepts NaN and infinities as numbers.
bool allFinite(const float (&values)[3])
{
    return std::all_of(std::begin(values), std::end(values), [](float v) { return std::isfinite(v); });
}

// A preset file read member by member, each type checked before it is read, so that what is
// wrong is said in words (the archive's reader only asserts).
namespace json = rapidjson;

// `object` must already be known to be a JSON object, since FindMember asserts otherwise. The
// reference points into the document and is good only while the document lives; `whose` serves the
// message alone.
const json::Value& member(const json::Value& object, const char* name, const std::string& whose)
{
    const auto found = object.FindMember(name);
    if (found == object.MemberEnd())
        throw std::runtime_error(fmt::format("{} has no \"{}\"", whose, name));
    return found->value;
}

int wholeNumber(const json::Value& object, const char* name, const std::string& whose)
{
    const json::Value& value = member(object, name, whose);
    // IsInt also demands that the number fits an int, so 3.5 and 3000000000 are both refused here
    // instead of being cut.
    if (!value.IsInt())
        throw std::runtime_error(fmt::format("\"{}\" of {} is not a whole number", name, whose));
    return value.GetInt();
}

// Three numbers, as the archive writes an array ("value0" to "value2"), or a JSON array of them.
void threeNumbers(const json::Value& object, const char* name, const std::string& whose, float (&out)[3])
{
    const json::Value& value = member(object, name, whose);
    for (int i = 0; i < 3; ++i) {
        // Stays null for a missing "valueN", an array that is too short, or a value that is
        // neither object nor array, so the one test below covers them all. [0.2, 0.4] fails at i =
        // 2; elements after the third are ignored.
        const json::Value* element = nullptr;
        if (value.IsObject()) {
            const std::string key = fmt::format("value{}", i);
            const auto found = value.FindMember(key.c_str());
            element = found == value.MemberEnd() ? nullptr : &found->value;
        } else if (value.IsArray() && json::SizeType(i) < value.Size()) {
            element = &value[json::SizeType(i)];
        }
        if (!element || !element->IsNumber())
            throw std::runtime_error(fmt::format("\"{}\" of {} does not hold three numbers", name, whose));
        // Written as it goes: a failure at the third number leaves the first two changed. Here
        // that does no harm, because the exception discards the light being filled.
        out[i] = float(element->GetDouble());
    }
}

// Expects the layout savePreset writes: the count as the first member, then that many members all
// named "kinoGui". As the names repeat, the members are walked in order and not looked up. The
// lights returned only carry values; they have no controller and no tab id. Throws
// std::runtime_error with a text that completes "Preset not loaded from ...".
std::vector<std::shared_ptr<KinoFloLightGui>> readPreset(const std::string& text, int maxLights)
{
    json::Document document;
    // With the NaN and infinity flag such values do not end the parse as bad JSON; loadPreset
    // refuses them later and can name the light.
    document.Parse<json::kParseFullPrecisionFlag | json::kParseNanAndInfFlag>(text.data(), text.size());
    if (document.HasParseError())
        throw std::runtime_error(fmt::format("it is not JSON ({} at byte {})",
                                             json::GetParseError_En(document.GetParseError()), document.GetErrorOffset()));
    if (!document.IsObject() || document.MemberCount() == 0)
        throw std::runtime_error("it is not a preset: a JSON object that begins with the number of lights");
    // Only the position of the count matters; its member name is not looked at.
    auto at = document.MemberBegin();
    if (!at->value.IsUint64())
        throw std::runtime_error("its first entry, the number of lights, is not a whole number from 0");
    // Kept in 64 bits for the comparison with maxLights, so a huge count cannot wrap round to a
    // small one.
    const uint64_t count = at->value.GetUint64();
    // Refused before any light is made: each connected light runs a thread of its own.
    if (count > uint64_t(maxLights))
        throw std::runtime_error(fmt::format("it holds {} lights; one DMX universe holds {} (six slots each)", count, maxLights));
    ++at;
    std::vector<std::shared_ptr<KinoFloLightGui>> loaded;
    // The end is tested first because the end iterator has no name to read. A count of 3 with two
    // "kinoGui" members stops at i = 2 and says it holds 2 lights, not the 3 it counts. Members
    // beyond the count are ignored.
    for (uint64_t i = 0; i < count; ++i, ++at) {
        // Members named otherwise are not lights: a count beyond what the file holds is refused.
        if (at == document.MemberEnd() || std::strcmp(at->name.GetString(), "kinoGui") != 0)
            throw std::runtime_error(fmt::format("it holds {} lights, not the {} it counts", i, count));
        const json::Value& object = at->value;
        std::string whose = fmt::format("light {}", i + 1);
        if (!object.IsObject())
            throw std::runtime_error(fmt::format("{} is not a light (a JSON object)", whose));
        auto light = std::make_shared<KinoFloLightGui>();
        const json::Value& name = member(object, "friendlyName", whose);
        if (!name.IsString())
            throw std::runtime_error(fmt::format("the name of {} is not a text", whose));
        light->friendlyName.assign(name.GetString(), name.GetStringLength());
        // From here on the messages give the name as well as the position, as in: light 2 ("Key").
        whose = fmt::format("light {} (\"{}\")", i + 1, light->friendlyName);
        light->dmxAddr = wholeNumber(object, "dmxAddr", whose);
        light->guiid = wholeNumber(object, "guiid", whose);
        threeNumbers(object, "rgb", whose, light->rgb);
        threeNumbers(object, "dmcct", whose, light->dmcct);
        loaded.push_back(light);
    }
    return loaded;
}

} // namespace

KinoFloLightGui::~KinoFloLightGui()
{
    // A destructor is noexcept by default, so an exception leaving it would end the program.
    try {
        Disconnect();
    } catch (const std::exception&) {
        // Logged by the core; the light goes regardless.
    }
}

void KinoFloLightGui::initFriendlyNameBuffer()
{
    // strncpy adds no terminator when the source fills the space. Zeroing everything and copying
    // one byte less than the size keeps the buffer terminated; a longer name is cut.
    std::memset(nameBuffer, 0, sizeof nameBuffer);
    std::strncpy(nameBuffer, friendlyName.c_str(), sizeof nameBuffer - 1);
}

// Makes the fixture from the light's name and address and adds it to the control system.
// lightController must be set first, as connectLight does.
void KinoFloLightGui::BindDevice()
{
    auto fixture = std::make_shared<KinoFloDeviceInfo>();
    fixture->alias = friendlyName;
    fixture->DMXBaseAddress = dmxAddr;
    fixture->numChannels = 5;
    ControlSystem* system = lightController->controlSystem;
    if (!system)
        throw std::runtime_error("the DMX interface belongs to no control system");
    // Added after its controller was initialised: numbered by the control system, so no two
    // lights share a number and every command reaches its own fixture.
    system->addLateDevice(lightController.get(), fixture.get());
    // Set last: if anything above throws, `device` stays null and the light still counts as not
    // connected.
    device = fixture;
}

// Starts the continuous command that CommandUpdateRoutine later feeds. BindDevice must have
// succeeded, since `device` is used unchecked.
void KinoFloLightGui::RunCommand()
{
    auto package = std::make_shared<KinoFloDeviceCommand_RGBColor8Bit>();
    package->continuous = true;
    // From the first universe on at the light's values (a preset's, or the ones it had before).
    copyValues(*this, *package);
    // The command is given only a raw pointer to the package, so this member has to keep the
    // package alive while the command runs.
    colorPackage = package;
    // A missing status and a start that is refused end alike, in an exception; connectLight
    // catches it and releases the device bound just before.
    CommandStatus* status = device->addCommandGeneric(package.get());
    if (!status || !status->runASync())
        throw std::runtime_error(PanelSupport::failureReason(status, "the colour command was refused"));
    colorStatus = status;
}

// Draws the tab and returns what was asked without doing it, so the list and the device do not
// change in mid-draw. Name and address can be edited only without a device, colours only with one.
// Remove is drawn last and so overrides a Connect or Disconnect of the same frame.
KinoFloLightGui::Action KinoFloLightGui::gui()
{
    Action action = Action::None;
    if (!device) {
        ImGui::InputText("Name", nameBuffer, sizeof nameBuffer);
        GuiCompat::recordLastItem("Name");
        GuiCompat::InputInteger("DMX Address", &dmxAddr, 1, 100, KinoFloControllerGui::minDmxAddress,
                                KinoFloControllerGui::maxDmxAddress, GuiCompat::numberRow("DMX Address"));
        GuiCompat::recordLastItem("DMX Address");
        GuiCompat::refusalLine(GuiCompat::numberRow("DMX Address"), "DMX Address");
        dmxAddr = std::clamp(dmxAddr, KinoFloControllerGui::minDmxAddress, KinoFloControllerGui::maxDmxAddress);
        if (GuiCompat::Button("Connect##light"))
            action = Action::Connect;
    } else {
        if (GuiCompat::Button("Disconnect##light"))
            action = Action::Disconnect;
        // Edited on copies: a typed value that is not a number leaves the light's value as it was.
        float rgbEdit[3] = {rgb[0], rgb[1], rgb[2]};
        float dmcctEdit[3] = {dmcct[0], dmcct[1], dmcct[2]};
        const ImGuiID rgbRow = GuiCompat::numberRow("RGB");
        GuiCompat::ColorEditFractions3("RGB", rgbEdit, rgbRow);
        GuiCompat::recordLastItem("RGB");
        GuiCompat::refusalLine(rgbRow, "RGB");
        // Walks dmcctEdit in the order of the labels, which has to match the positions copyValues
        // reads.
        int i = 0;
        for (const char* slider : {"Dimmer", "Green/Magenta", "CCT"}) {
            const ImGuiID row = GuiCompat::numberRow(slider);
            GuiCompat::SliderNumber(slider, &dmcctEdit[i++], 0, 1, ImGuiSliderFlags_AlwaysClamp, row);
            GuiCompat::recordLastItem(slider);
            GuiCompat::refusalLine(row, slider);
        }
        keepFractions(rgb, rgbEdit);
        keepFractions(dmcct, dmcctEdit);
    }
    if (!error.empty())
        errorLine(error);
    if (GuiCompat::Button("Remove"))
        action = Action::Remove;
    return action;
}

// Hands the light's present values to the running command. Does nothing until both BindDevice and
// RunCommand have done their part.
void KinoFloLightGui::CommandUpdateRoutine()
{
    if (!device || !colorPackage)
        return;
    // The cast holds because RunCommand stores a package of exactly this type. The update is
    // marked ready only after it has been filled, so a half-written one is not announced.
    auto* update = static_cast<KinoFloDeviceCommand_RGBColor8Bit*>(colorPackage->prepareUpdatePackage());
    copyValues(*this, *update);
    colorPackage->markUpdatePackageReady();
}

// Also runs on lights that were never connected or only half connected, through the destructor and
// connectLight.
void KinoFloLightGui::Disconnect()
{
    // The command is stopped before its device is released, and the package goes last because the
    // command was given a bare pointer to it.
    PanelSupport::stopCommand(colorStatus);
    PanelSupport::releaseDevice(device);
    colorPackage.reset();
}

// These names are the file format: readPreset looks them up by hand, so a change here must be made
// there too. The device and the command are not saved.
template <class Archive> void KinoFloLightGui::serialize(Archive& archive, std::uint32_t)
{
    archive(cereal::make_nvp("friendlyName", friendlyName), cereal::make_nvp("dmxAddr", dmxAddr),
            cereal::make_nvp("guiid", guiid), cereal::make_nvp("rgb", rgb), cereal::make_nvp("dmcct", dmcct));
}

std::string KinoFloControllerGui::className() { return "KinoFloControllerGui"; }

// The members still exist while this body runs, so the lights are stopped before the panel lets
// its controller go.
KinoFloControllerGui::~KinoFloControllerGui() { Disconnect(); }

void KinoFloControllerGui::Initialize()
{
    SingleControllerHardwareGui::Initialize();
    friendlyName = "Kino Flo Controller";
    portLabel = "DMX Interface";
    noPortsText = fmt::format("No {} Detected", interfaceDescription);
    // The one controller of the panel; newLight and connectLight hand this same object to the
    // lights.
    controller = std::make_shared<EntTecController>();
    if (owner && owner->simulateDevices)
        controller->setSimulated(true);
    pollSerialPorts();
}

void KinoFloControllerGui::onConnected() { presetError.clear(); }

std::vector<std::string> KinoFloControllerGui::systemPorts()
{
    // Counted afresh on each call; drawContent uses the number to hint at missing USB permission
    // when no port was found.
    unreadableDevices = 0;
    std::vector<std::string> found;
    for (const d2xx::D2xxDeviceEntry& device : d2xx::currentD2xxBackend()->listDevices()) {
        // An empty description means the device could not be read, so it is counted and not
        // offered. Of the matching interfaces only the first is listed: the result has one entry
        // or none.
        if (device.description.empty())
            ++unreadableDevices;
        else if (device.description == interfaceDescription && found.empty())
            found.push_back(device.serialNumber.empty() ? device.description
                                                        : fmt::format("{} {}", device.description, device.serialNumber));
    }
    return found;
}

std::string KinoFloControllerGui::tabText(const KinoFloLightGui& light)
{
    return fmt::format("{} (DMX {})", light.friendlyName, light.dmxAddr);
}

std::vector<std::string> KinoFloControllerGui::overlapWarnings() const
{
    std::vector<std::string> warnings;
    for (size_t i = 0; i < lights.size(); ++i)
        for (size_t j = i + 1; j < lights.size(); ++j) {
            // Two runs of equal length overlap exactly when their starts are less than that length
            // apart. With six slots, lights at 10 and 15 share slot 15, while 10 and 16 do not
            // touch. Only pairs in which both lights are connected count, and each pair is
            // reported once.
            const KinoFloLightGui &a = *lights[i], &b = *lights[j];
            if (!a.device || !b.device || std::abs(a.dmxAddr - b.dmxAddr) >= fixtureSlots)
                continue;
            warnings.push_back(fmt::format("{} (slots {} to {}) and {} (slots {} to {}) share DMX slots", a.friendlyName,
                                           a.dmxAddr, a.dmxAddr + fixtureSlots - 1, b.friendlyName, b.dmxAddr,
                                           b.dmxAddr + fixtureSlots - 1));
        }
    return warnings;
}

void KinoFloControllerGui::Disconnect()
{
    // Every light is stopped before any is waited for: stopped and awaited one after another while
    // the interface is connected, each would wait for the universe that the light whose turn came
    // next began meanwhile (about 23 ms a light).
    for (const auto& light : lights)
        if (light->colorStatus)
            light->colorStatus->stop();
    // disconnectLight catches what a light throws, so one failing light does not keep the others
    // from being disconnected or the list from being emptied.
    for (const auto& light : lights)
        disconnectLight(*light);
    lights.clear();
}

// Turns a failed disconnection into the light's error text and a log entry, so callers can carry
// on with their own clean-up. An earlier error text is replaced only on failure.
void KinoFloControllerGui::disconnectLight(KinoFloLightGui& light)
{
    try {
        light.Disconnect();
    } catch (const std::exception& e) {
        light.error = fmt::format("{} not disconnected cleanly: {}", light.friendlyName, e.what());
        getLogger()->error("{}", light.error);
    }
}

void KinoFloControllerGui::commandPass()
{
    // Commands stopped by a disconnection are the disconnection's to clean up.
    if (!controller || !controller->isConnected())
        return;
    for (const auto& light : lights) {
        if (!light->device)
            continue;
        // Ended by itself (the fixture refused or the interface failed): the light lets its
        // fixture go, so it can be connected again, and says why.
        if (light->colorStatus && light->colorStatus->isFinished()) {
            // Taken before the fixture, and with it the status, goes.
            const bool failed = light->colorStatus->failed;
            const bool stopped = light->colorStatus->isCancelled();
            const std::string why = PanelSupport::failureReason(light->colorStatus, "no reason was given");
            disconnectLight(*light);
            // A command that was cancelled without failing was ended on purpose and needs no
            // message. A failure gives its reason; an end that nobody asked for is reported as
            // just that. The text replaces one disconnectLight may have left.
            if (failed || !stopped) {
                light->error = failed ? fmt::format("The colour command of {} failed: {}; the light is disconnected",
                                                    light->friendlyName, why)
                                      : fmt::format("The colour command of {} ended; the light is disconnected",
                                                    light->friendlyName);
                getLogger()->error("{}", light->error);
            }
            // The light has no device any more, so there is nothing left to update.
            continue;
        }
        try {
            light->CommandUpdateRoutine();
        } catch (const std::exception& e) {
            // The light stays connected and the next pass tries again; the text shows on its tab.
            light->error = e.what();
        }
    }
}

// Returns the reason a name cannot be used, or an empty string when it can. `light` is the one
// being named, null for a new one; its own name and its own device are no conflict. Devices are
// searched too because BindDevice makes the name the device's alias.
std::string KinoFloControllerGui::nameProblem(const std::string& name, const KinoFloLightGui* light)
{
    if (name.find_first_not_of(" \t") == std::string::npos)
        return "A light needs a name";
    if (name.find_first_of("/+#") != std::string::npos)
        return fmt::format("\"{}\": a light's name cannot hold '/', '+' or '#'", name);
    for (const auto& other : lights)
        if (other.get() != light && other->friendlyName == name)
            return fmt::format("\"{}\" is the name of another light", name);
    if (controlSystem)
        if (DeviceInfo* device = controlSystem->getDeviceFromAlias(name); device && (!light || device != light->device.get()))
            return fmt::format("\"{}\" is the name of another device", name);
    return "";
}

// Makes a light that is not in the list yet; the caller adds it. Tab ids only count up, so a
// removed light's id does not pass to a later one.
std::shared_ptr<KinoFloLightGui> KinoFloControllerGui::newLight()
{
    auto light = std::make_shared<KinoFloLightGui>();
    light->lightController = controller;
    light->tabId = nextTabId++;
    return light;
}

std::shared_ptr<KinoFloLightGui> KinoFloControllerGui::addLight()
{
    if (lights.size() >= size_t(maxLights))
        return nullptr;
    auto light = newLight();
    // After a Remove the count repeats a name still in use: the next free one is taken.
    for (size_t n = lights.size() + 1;; ++n) {
        // With "KinoFlo 1" and "KinoFlo 3" left after a Remove, n starts at 3, finds that name
        // taken and settles on "KinoFlo 4".
        light->friendlyName = fmt::format("KinoFlo {}", n);
        if (nameProblem(light->friendlyName, nullptr).empty())
            break;
    }
    // connectLight reads the name from this buffer and not from friendlyName, so a light without
    // it filled would be refused as nameless.
    light->initFriendlyNameBuffer();
    lights.push_back(light);
    return light;
}

// Returns true when the light has a running command at the end or already had a device; otherwise
// the reason is in light.error.
bool KinoFloControllerGui::connectLight(KinoFloLightGui& light)
{
    light.error.clear();
    if (light.device)
        return true;
    const std::string name(light.nameBuffer, strnlen(light.nameBuffer, sizeof light.nameBuffer));
    std::string problem = nameProblem(name, &light);
    if (problem.empty() && (!controller || !controller->isConnected()))
        problem = "The DMX interface is not connected";
    if (!problem.empty()) {
        light.error = problem;
        getLogger()->error("{}", problem);
        return false;
    }
    // Taken over only after the checks, so a refused name leaves the old one on the tab and in a
    // saved preset.
    light.friendlyName = name;
    light.dmxAddr = std::clamp(light.dmxAddr, minDmxAddress, maxDmxAddress);
    light.lightController = controller;
    try {
        light.BindDevice();
        light.RunCommand();
        presetError.clear();
        return true;
    } catch (const std::exception& e) {
        light.error = fmt::format("{} not connected: {}", name, e.what());
        getLogger()->error("{}", light.error);
    }
    // BindDevice may have succeeded before RunCommand threw. Without this the light would keep its
    // device, and the next attempt would return true at once with no command running.
    disconnectLight(light);
    return false;
}

bool KinoFloControllerGui::savePreset(const std::string& path)
{
    std::ostringstream text;
    {
        // The archive writes the closing brace in its destructor, so `text` is complete only after
        // this scope ends.
        cereal::JSONOutputArchive archive(text);
        // Must come first: readPreset takes the first member as the count.
        archive(static_cast<std::uint64_t>(lights.size()));
        for (const auto& light : lights)
            archive(cereal::make_nvp("kinoGui", *light));
    }
    // Written beside the file and moved over it, so a failed write leaves the old preset whole.
    const std::string partial = path + ".partial";
    std::string why;
    {
        // Cleared so that an error left by an earlier call is not given as the reason for this
        // one.
        errno = 0;
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (out)
            out << text.str();
        // Closing flushes what is still buffered, so a full disk may show only here. The stream is
        // therefore tested after it, and the file is closed before it is renamed.
        out.close();
        if (!out)
            why = errno ? std::strerror(errno) : "the file cannot be written";
    }
    std::error_code ec;
    if (why.empty()) {
        std::filesystem::rename(partial, path, ec);
        if (ec)
            why = ec.message();
    }
    if (why.empty()) {
        presetError.clear();
        getLogger()->info("Preset saved to {}", path);
        return true;
    }
    // `ec` is reused and its result ignored: the reason to report is already in `why`, and the
    // partial file may not exist.
    std::filesystem::remove(partial, ec);
    presetError = fmt::format("Preset not saved to {}: {}", path, why);
    getLogger()->error("{}", presetError);
    return false;
}

// Works in two stages: read and check everything, then replace. Any failure in the first stage
// leaves the present lights running and returns false. True means the preset was taken over, even
// if single lights did not connect; those keep their own error text.
bool KinoFloControllerGui::loadPreset(const std::string& path)
{
    std::vector<std::shared_ptr<KinoFloLightGui>> loaded;
    try {
        errno = 0;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error(errno ? std::strerror(errno) : "the file cannot be opened");
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        loaded = readPreset(text, maxLights);

        // The devices of the lights the preset replaces are no conflict.
        std::set<DeviceInfo*> ours;
        // Lights without a device add a null pointer, which does no harm because the lookup below
        // tests `device` first.
        for (const auto& light : lights)
            ours.insert(light->device.get());
        std::set<std::string> names;
        for (const auto& light : loaded) {
            const std::string& name = light->friendlyName;
            // The name rules of nameProblem, applied here without comparing against the present
            // lights, since those are about to go.
            if (name.find_first_not_of(" \t") == std::string::npos || name.find_first_of("/+#") != std::string::npos)
                throw std::runtime_error(fmt::format("\"{}\" cannot name a light (empty, or '/', '+' or '#' in it)", name));
            // Connecting takes the name from the edit buffer.
            if (name.size() >= sizeof light->nameBuffer)
                throw std::runtime_error(fmt::format("a light's name is longer than {} characters", sizeof light->nameBuffer - 1));
            if (!names.insert(name).second)
                throw std::runtime_error(fmt::format("it names two lights \"{}\"", name));
            if (DeviceInfo* device = controlSystem ? controlSystem->getDeviceFromAlias(name) : nullptr;
                device && !ours.count(device))
                throw std::runtime_error(fmt::format("\"{}\" is the name of another device", name));
            if (!allFinite(light->rgb) || !allFinite(light->dmcct))
                throw std::runtime_error(fmt::format("a colour of \"{}\" is not a number", name));
        }
    } catch (const std::exception& e) {
        presetError = fmt::format("Preset not loaded from {}: {}", path, e.what());
        getLogger()->error("{}", presetError);
        return false;
    }

    presetError.clear();
    // Must come before the new lights connect: it releases the old devices, whose names the preset
    // may use again.
    Disconnect();
    for (const auto& read : loaded) {
        // The lights read from the file only carry values; the ones kept get the controller and a
        // fresh tab id here.
        auto light = newLight();
        light->friendlyName = read->friendlyName;
        light->guiid = read->guiid;
        // Kept within what the fixture and the driver take.
        light->dmxAddr = std::clamp(read->dmxAddr, minDmxAddress, maxDmxAddress);
        // The values were found finite above, so each one is taken, held to 0..1: a 1.2 in the
        // file becomes 1.
        keepFractions(light->rgb, read->rgb);
        keepFractions(light->dmcct, read->dmcct);
        light->initFriendlyNameBuffer();
        // Added before connecting, and the result of connectLight is not used, so a light that
        // fails stays in the list with its error and can be tried again.
        lights.push_back(light);
        connectLight(*light);
    }
    getLogger()->info("Preset loaded from {}: {} lights", path, lights.size());
    return true;
}

WindowExtent KinoFloControllerGui::leastFirstSize()
{
    // Wide enough for the colour editor and its label, tall enough for a connected light's tab.
    const ImGuiStyle& style = ImGui::GetStyle();
    // Measured in font and row heights so that the size follows the font: at a font size of 13 the
    // content is 390 wide, before padding and scrollbar.
    const float width = ImGui::GetFontSize() * 30 + 2 * style.WindowPadding.x + style.ScrollbarSize;
    const float height = 17 * ImGui::GetFrameHeightWithSpacing() + 2 * style.WindowPadding.y;
    return {width, height};
}

void KinoFloControllerGui::Gui(const std::string& label)
{
    PanelSupport::drawWindow(*this, label, [this] { drawContent(); });
}

void KinoFloControllerGui::drawContent()
{
    noteLine("Note: Set Each KinoFlo device to RGB Mode and have each DMX address seperated by 10");
    connectionGui();
    const bool connected = controller && controller->isConnected();
    if (!connected && availablePorts.empty() && unreadableDevices > 0)
        noteLine(fmt::format("{} FTDI device(s) found whose description cannot be read: is there permission to "
                             "open the USB device?",
                             unreadableDevices));
    // Below the buttons it is about, so that it never moves them under the pointer.
    if (!connected) {
        if (!presetError.empty())
            errorLine(presetError);
        return;
    }
    // The buttons only set these flags; the work follows once the row is drawn. If both were set,
    // the load would come first and the save would write the lights just loaded.
    bool load = false, save = false;
    presetsGui(presetName, load, save);
    if (load)
        loadPreset(presetFile);
    if (save)
        savePreset(presetFile);
    if (!presetError.empty())
        errorLine(presetError);
    // Held in a variable so that BeginDisabled and EndDisabled are decided by the same value and
    // stay paired.
    const bool full = lights.size() >= size_t(maxLights);
    if (full)
        ImGui::BeginDisabled();
    const bool add = ImGui::Button("Add Light");
    GuiCompat::recordLastItem("Add Light", false, !full);
    if (full)
        ImGui::EndDisabled();
    if (add)
        addLight();
    drawLights();
    for (const std::string& warning : overlapWarnings())
        errorLine(warning);
}

void KinoFloControllerGui::drawLights()
{
    GuiCompat::SeparatorText("Lights:");
    // Shares ownership of the light whose tab asked for something, and the action waits until the
    // tab bar is closed. Only the selected tab draws its content, so one slot is enough.
    std::shared_ptr<KinoFloLightGui> asking;
    KinoFloLightGui::Action action = KinoFloLightGui::Action::None;
    if (ImGui::BeginTabBar("kinosTab")) {
        for (const auto& light : lights) {
            // Keyed by the hidden id: names may repeat while typed, and a renamed tab stays put.
            const std::string shown = tabText(*light);
            const std::string tab = fmt::format("{}###{}", shown, light->tabId);
            const bool selected = ImGui::BeginTabItem(tab.c_str());
            GuiCompat::recordLastItem(shown.c_str());
            // ImGui wants EndTabItem only after a BeginTabItem that returned true.
            if (!selected)
                continue;
            if (const auto asked = light->gui(); asked != KinoFloLightGui::Action::None) {
                asking = light;
                action = asked;
            }
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    if (asking)
        act(*asking, action);
    // Lights are erased here, outside the loop over the list, where erasing would invalidate the
    // iteration.
    std::erase_if(lights, [](const auto& light) { return light->removeRequested; });
}

void KinoFloControllerGui::act(KinoFloLightGui& light, KinoFloLightGui::Action action)
{
    switch (action) {
    case KinoFloLightGui::Action::Connect:
        connectLight(light);
        break;
    case KinoFloLightGui::Action::Disconnect:
        // Clears the old message first, so that what is shown afterwards can only come from this
        // disconnection.
        light.error.clear();
        disconnectLight(light);
        break;
    case KinoFloLightGui::Action::Remove:
        // The light is marked for removal even if it did not disconnect cleanly; drawLights erases
        // it right after this call.
        disconnectLight(light);
        light.removeRequested = true;
        break;
    case KinoFloLightGui::Action::None:
        break;
    }
}

} // namespace Kelvara
