/*
 * Builds the device type table by laying the user's JSON entries over the built-in ones and hands
 * it out as a shared read-only snapshot. The call for the current table compares the file's state
 * on disk with the one recorded at the last build, and on a difference parses the file again and
 * swaps in a new snapshot; holders of an older one keep it unchanged. Both sources go through the
 * same parser, which accepts a text whole or not at all. The cached state is shared by callers on
 * different threads under one mutex.
 */
#include "QV_API_Hardware/zaber_controller/ZaberDeviceTypes.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "QV_API/ControlSingleton.h"
#include "QV_API/GenericUtilities/ZipResourceManager.h"
#include "QV_API/Logging.h"

namespace Kelvara {

namespace {

using zaber::motion::AxisType;
namespace fs = std::filesystem;

// What the user's file looked like when it was last read: a file unchanged since is not read (nor
// reported) again.
struct FileState {
    bool exists = false;
    fs::file_time_type modified{};
    uintmax_t size = 0;
    bool operator==(const FileState& o) const { return exists == o.exists && modified == o.modified && size == o.size; }
};

// The error_code overloads keep a missing or unreadable path from throwing. An absent file leaves
// the other fields at their defaults, so two absences in a row compare equal and cause no new
// reading.
FileState stateOf(const std::string& path)
{
    std::error_code ec;
    FileState state;
    state.exists = fs::is_regular_file(path, ec);
    if (state.exists) {
        state.modified = fs::last_write_time(path, ec);
        state.size = fs::file_size(path, ec);
    }
    return state;
}

// Guards the cache variables below; current() holds it while reading the files too, so two callers
// cannot build the table at once.
std::mutex tableMutex;
bool builtInRead = false;
std::vector<ZaberDeviceType> builtIn;
bool userFileSeen = false;
FileState userFileState;
std::shared_ptr<const ZaberDeviceTypes> table;

std::vector<ZaberDeviceType> readBuiltIn()
{
    std::vector<ZaberDeviceType> types;
    std::string why;
    try {
        auto runtime = ControlSingleton::GetInstance();
        if (!runtime->resourceManager)
            throw std::runtime_error("the resource package is not open");
        uint64_t size = 0;
        const uint8_t* bytes = runtime->resourceManager->AccessResource(ZaberDeviceTypes::resourceEntry, size);
        if (ZaberDeviceTypes::parse(std::string(reinterpret_cast<const char*>(bytes), size), types, why))
            return types;
    } catch (const std::exception& e) {
        why = e.what();
    }
    defaultLogger()->error("Built-in Zaber device types ({} in the resource package) not read: {}",
                           ZaberDeviceTypes::resourceEntry, why);
    return {};
}

// The user's entries; empty when there is no file, or when it is bad (reported here).
std::vector<ZaberDeviceType> readUserFile(const std::string& path, const FileState& state)
{
    std::vector<ZaberDeviceType> types;
    if (!state.exists)
        return types;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    // A file that could not be opened has failbit set without eofbit, which is what this test
    // catches.
    if (!in.good() && !in.eof())
        why = "it cannot be read";
    else if (ZaberDeviceTypes::parse(text.str(), types, why))
        return types;
    defaultLogger()->error("Zaber device types file {} ignored: {}", path, why);
    return {};
}

} // namespace

std::string ZaberDeviceTypes::userFilePath() { return (ControlSingleton::appDataDir() / userFileName).string(); }

bool ZaberDeviceTypes::parse(const std::string& text, std::vector<ZaberDeviceType>& out, std::string& error)
{
    out.clear();
    // The last argument turns exceptions off: malformed text comes back as a discarded value.
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        error = "it is not valid JSON";
        return false;
    }
    if (!root.is_object() || !root.contains("types") || !root["types"].is_array()) {
        error = "it has no \"types\" list";
        return false;
    }
    std::set<int> ids;
    size_t index = 0;
    for (const nlohmann::json& entry : root["types"]) {
        // Names the entry by its zero-based index and empties the list, so a caller cannot pick up
        // the entries read before the bad one.
        auto bad = [&](const std::string& what) {
            error = "entry " + std::to_string(index) + ": " + what;
            out.clear();
            return false;
        };
        if (!entry.is_object())
            return bad("not an object");
        const auto id = entry.find("id");
        // The range is tested as long long before the value is narrowed: 2147483648 is refused
        // here instead of wrapping to a negative int.
        if (id == entry.end() || !id->is_number_integer() || id->get<long long>() <= 0 ||
            id->get<long long>() > std::numeric_limits<int>::max())
            return bad("\"id\" must be a positive whole number");
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string())
            return bad("\"name\" must be a text");
        const auto type = entry.find("type");
        if (type == entry.end() || !type->is_string() || (*type != "linear" && *type != "rotary"))
            return bad("\"type\" must be \"linear\" or \"rotary\"");
        const auto size = entry.find("microstep_size");
        if (size == entry.end() || !size->is_number() || !std::isfinite(size->get<double>()) || size->get<double>() <= 0)
            return bad("\"microstep_size\" must be a number above 0");
        ZaberDeviceType t;
        t.id = id->get<int>();
        t.name = name->get<std::string>();
        t.type = *type == "rotary" ? AxisType::ROTARY : AxisType::LINEAR;
        t.resolution = size->get<double>();
        // A repeated id fails the whole text, as neither entry has a claim to win.
        if (!ids.insert(t.id).second)
            return bad("id " + std::to_string(t.id) + " is given twice");
        out.push_back(std::move(t));
        ++index;
    }
    return true;
}

std::shared_ptr<const ZaberDeviceTypes> ZaberDeviceTypes::current()
{
    const std::string path = userFilePath();
    // Taken before the file is read: an edit made between the two leaves an older state on record,
    // so the next call sees a difference and reads again.
    const FileState state = stateOf(path);
    std::lock_guard lock(tableMutex);
    if (!builtInRead) {
        builtIn = readBuiltIn();
        // Set after a failed reading as well, so the failure is logged once and the table then
        // rests on the user's entries.
        builtInRead = true;
    }
    if (table && userFileSeen && state == userFileState)
        return table;
    std::vector<ZaberDeviceType> merged = builtIn;
    for (ZaberDeviceType& entry : readUserFile(path, state)) {
        // Built-in ids 1 and 2 with user ids 2 and 3 give 1, the user's 2, then 3.
        auto same = std::find_if(merged.begin(), merged.end(), [&](const ZaberDeviceType& t) { return t.id == entry.id; });
        if (same != merged.end())
            *same = std::move(entry);
        else
            merged.push_back(std::move(entry));
    }
    userFileSeen = true;
    userFileState = state;
    // A new object, not a change to the old one: entry pointers got from an earlier table stay
    // good while that table is held.
    table = std::make_shared<const ZaberDeviceTypes>(std::move(merged));
    return table;
}

// The pointer leads into this table's own list, so the caller must keep the table alive while
// using it.
const ZaberDeviceType* ZaberDeviceTypes::find(int id) const
{
    for (const ZaberDeviceType& t : entries)
        if (t.id == id)
            return &t;
    return nullptr;
}

} // namespace Kelvara
