// The settings store: small typed settings in "settings.json", read and rewritten whole on
// every access. A file that cannot be read or parsed is kept beside it under another name and
// a fresh one is started, so one bad file never blocks later settings.
#include "QV_API/ControlSingleton.h"

#include <json/json.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace Kelvara {

namespace {

// Missing means no settings file stands in the way, so a write may create one. Unusable from
// readSettings means a bad file is still in place, and GetAppSetting and SetAppSetting then skip
// the write that would replace it.
enum class SettingsFile { Missing, Parsed, Unusable };

LoggerPtr settingsLogger()
{
    return createGetLogger("Settings");
}

// "settings.json.unreadable-<local time>", numbered when that name is taken already.
std::filesystem::path unreadableName(const std::filesystem::path& path)
{
    // The stamp has one-second resolution, so a second bad file within the same second finds its
    // name taken. The loop then tries the stamp followed by -2, then -3, until a name is free. An
    // error from exists() counts as "not there" and ends the loop.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    auto name = path;
    name += std::string(".unreadable-") + stamp;
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(name, ec); ++n) {
        name = path;
        name += fmt::format(".unreadable-{}-{}", stamp, n);
    }
    return name;
}

// Moves a file that cannot be used out of the way. False when it has to stay where it is.
bool keepAside(const std::filesystem::path& path)
{
    const auto kept = unreadableName(path);
    std::error_code ec;
    // The error_code overload reports a failed rename through the return value instead of an
    // exception, so a caller asking for a setting still gets its default.
    std::filesystem::rename(path, kept, ec);
    if (ec) {
        settingsLogger()->warn("settings.json could not be kept aside as {}: {}; settings are not stored",
                               kept.filename().string(), ec.message());
        return false;
    }
    settingsLogger()->info("Unreadable settings.json kept as {}; a fresh settings.json is started",
                           kept.filename().string());
    return true;
}

// Touches root only on success: the text is parsed into a local value and moved over at the end,
// so after a failure the caller's root is still what it was.
SettingsFile parseSettings(const std::filesystem::path& path, Json::Value& root)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        settingsLogger()->warn("Failed to open settings.json for reading");
        return SettingsFile::Unusable;
    }
    Json::CharReaderBuilder builder;
    // Comments found in the file stay attached to the parsed values, so the rewrite in
    // saveSettings can put them out again.
    builder["collectComments"] = true;
    Json::Value parsed;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &parsed, &errors)) {
        settingsLogger()->warn("Failed to parse settings.json: {}", errors);
        return SettingsFile::Unusable;
    }
    // Valid JSON such as [1, 2] or 5 also ends up here. Looking up a setting by name needs an
    // object, so such a file is treated like one that does not parse.
    if (!parsed.isObject()) {
        settingsLogger()->warn("Failed to parse settings.json: {}", "the top-level value is not an object");
        return SettingsFile::Unusable;
    }
    root = std::move(parsed);
    return SettingsFile::Parsed;
}

// Leaves root as an object whatever happens: filled when the result is Parsed, empty otherwise.
// Reading can change the disk, because a bad file is renamed here, and once that has worked the
// result is Missing rather than Unusable.
SettingsFile readSettings(const std::filesystem::path& path, Json::Value& root)
{
    root = Json::Value(Json::objectValue);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return SettingsFile::Missing;
    const SettingsFile file = parseSettings(path, root);
    if (file != SettingsFile::Unusable)
        return file;
    // Nothing of the user's is lost, and the next write starts a fresh file.
    return keepAside(path) ? SettingsFile::Missing : SettingsFile::Unusable;
}

// Tells whether a stored value can be read as T without conversion of kind. There is no general
// body, so a new setting type needs its own specialisation here and in as().
template <typename T> bool holds(const Json::Value& value);
template <> bool holds<bool>(const Json::Value& value) { return value.isBool(); }
template <> bool holds<int>(const Json::Value& value)
{
    // isInt() alone also accepts a real with a whole value, such as 3.0, so the type is checked
    // first. isInt() then turns away integers that do not fit an int, for which asInt() would
    // throw.
    return (value.type() == Json::intValue || value.type() == Json::uintValue) && value.isInt();
}
// Integers count as numeric, so a 5 written without a decimal point is still a valid float or
// double setting.
template <> bool holds<float>(const Json::Value& value) { return value.isNumeric(); }
template <> bool holds<double>(const Json::Value& value) { return value.isNumeric(); }
template <> bool holds<std::string>(const Json::Value& value) { return value.isString(); }

// Call only after holds<T>() has agreed; the jsoncpp conversions throw on values they cannot
// convert.
template <typename T> T as(const Json::Value& value);
template <> bool as<bool>(const Json::Value& value) { return value.asBool(); }
template <> int as<int>(const Json::Value& value) { return value.asInt(); }
template <> float as<float>(const Json::Value& value) { return value.asFloat(); }
template <> double as<double>(const Json::Value& value) { return value.asDouble(); }
template <> std::string as<std::string>(const Json::Value& value) { return value.asString(); }

std::atomic<unsigned> tempFileCounter{0};

} // namespace

std::filesystem::path ControlSingleton::getSettingsFilePath()
{
    return appDataDir() / "settings.json";
}

// Takes no lock and drops the status, so a missing file and an unusable one both come back as an
// empty object.
Json::Value ControlSingleton::loadSettings()
{
    Json::Value root;
    readSettings(getSettingsFilePath(), root);
    return root;
}

// Replaces the whole file with value, so the caller must pass every setting that is to survive. It
// takes no lock itself; GetAppSetting and SetAppSetting call it with settingsMutex held. Open,
// write and rename failures are logged and not reported to the caller, but a folder that cannot be
// created throws.
void ControlSingleton::saveSettings(const Json::Value& value)
{
    const auto path = getSettingsFilePath();
    std::filesystem::create_directories(path.parent_path());
    // Written beside the file and renamed over it, so a failed write never damages the old one.
    auto temp = path;
    // Process id and counter keep two processes, or two saves in one process, from writing to the
    // same temporary file. Process 1234 uses .tmp1234.0 first, then .tmp1234.1.
    temp += fmt::format(".tmp{}.{}", ::getpid(), tempFileCounter++);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
        settingsLogger()->warn("Failed to open settings.json for writing");
        return;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    writer->write(value, &out);
    // Closing flushes the buffer, so a full disk may show only now. The stream has to be tested
    // after this and before the rename, or a cut-off file could replace the good one.
    out.close();
    std::error_code ec;
    if (!out)
        ec = std::make_error_code(std::errc::io_error);
    else
        std::filesystem::rename(temp, path, ec);
    if (ec) {
        settingsLogger()->warn("Failed to write settings.json: {}", ec.message());
        std::filesystem::remove(temp, ec);
    }
}

// A read that may also write: when the key is absent or holds another type, the default is stored
// and returned. If "speed" holds the text "7", asking for an int with default 3 stores 3 over it
// and returns 3.
template <typename T> T ControlSingleton::GetAppSetting(const std::string& key, T defaultValue)
{
    // Held from the read to the rewrite. Otherwise two calls could start from the same content,
    // and the later save would drop the key the earlier one added.
    std::lock_guard lock(settingsMutex);
    Json::Value root;
    const SettingsFile file = readSettings(getSettingsFilePath(), root);
    if (file == SettingsFile::Unusable)
        return defaultValue;
    // The const operator[] is chosen on purpose: the non-const one would insert a null member for
    // a missing key, and isMember() below would then find it.
    const Json::Value& stored = static_cast<const Json::Value&>(root)[key];
    if (root.isMember(key) && holds<T>(stored))
        return as<T>(stored);
    root[key] = defaultValue;
    saveSettings(root);
    return defaultValue;
}

// Reads the file again before changing one key, so the other settings are carried over into the
// rewrite. The type stored before is not checked and may change.
template <typename T> void ControlSingleton::SetAppSetting(const std::string& key, T value)
{
    std::lock_guard lock(settingsMutex);
    Json::Value root;
    if (readSettings(getSettingsFilePath(), root) == SettingsFile::Unusable) {
        settingsLogger()->warn("Setting {} not stored: settings.json is kept as it is", key);
        return;
    }
    root[key] = value;
    saveSettings(root);
}

// The template bodies are visible only in this source file, so other files can link only to the
// types instantiated here. A further type needs both lines here besides its holds() and as().
template bool ControlSingleton::GetAppSetting<bool>(const std::string&, bool);
template int ControlSingleton::GetAppSetting<int>(const std::string&, int);
template float ControlSingleton::GetAppSetting<float>(const std::string&, float);
template double ControlSingleton::GetAppSetting<double>(const std::string&, double);
template std::string ControlSingleton::GetAppSetting<std::string>(const std::string&, std::string);
template void ControlSingleton::SetAppSetting<bool>(const std::string&, bool);
template void ControlSingleton::SetAppSetting<int>(const std::string&, int);
template void ControlSingleton::SetAppSetting<float>(const std::string&, float);
template void ControlSingleton::SetAppSetting<double>(const std::string&, double);
template void ControlSingleton::SetAppSetting<std::string>(const std::string&, std::string);

} // namespace Kelvara
