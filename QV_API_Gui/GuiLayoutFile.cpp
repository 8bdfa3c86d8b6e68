/*
 * Reads and writes the layout text as a whole and removes the sections of windows that are gone.
 * The filter works on text alone and touches no file, so a caller can read, filter and write in
 * turn. Only headers that yield a registry id can be dropped; a header that does not parse as one
 * is kept.
 */
#include "QV_API_Gui/GuiLayoutFile.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Kelvara::GuiLayoutFile {

namespace {

// The registry id of a "[Window][name]" header, when the name ends in "###<digits>".
std::optional<int> registryWindowId(const std::string& header)
{
    static const std::string prefix = "[Window][";
    if (header.compare(0, prefix.size(), prefix) != 0 || header.empty() || header.back() != ']')
        return std::nullopt;
    const std::string name = header.substr(prefix.size(), header.size() - prefix.size() - 1);
    const size_t mark = name.rfind("###");
    if (mark == std::string::npos)
        return std::nullopt;
    const std::string digits = name.substr(mark + 3);
    // Ten digits fit in long long, so stoll cannot overflow; 4294967295 passes here and is turned
    // away by the INT32_MAX check.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long long id = std::stoll(digits);
    if (id > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(id);
}

} // namespace

std::optional<std::string> read(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write(const std::filesystem::path& path, const std::string& text)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    const std::filesystem::path temp = path.string() + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        // A failed open sets the stream's error state, so the check after the flush covers opening
        // as well as writing.
        out << text;
        out.flush();
        if (!out) {
            out.close();
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

std::string dropGoneWindows(const std::string& text, const std::set<int>& liveIds)
{
    std::string result;
    std::istringstream in(text);
    std::string line;
    // A header's verdict holds for the lines up to the next one. With liveIds {3},
    // "[Window][Motor###5]" and its lines are dropped; text before the first header is kept.
    bool keep = true;
    while (std::getline(in, line)) {
        std::string bare = line;
        if (!bare.empty() && bare.back() == '\r')
            bare.pop_back();
        if (!bare.empty() && bare.front() == '[') {
            const auto id = registryWindowId(bare);
            keep = !id || liveIds.count(*id) > 0;
        }
        if (keep) {
            result += line;
            result += '\n';
        }
    }
    return result;
}

} // namespace Kelvara::GuiLayoutFile
