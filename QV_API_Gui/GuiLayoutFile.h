// "guiLayout.ini": the interface library's window positions and sizes, kept by the application
// so that entries of windows that no longer exist do not pile up run after run.
#pragma once

#include "QV_API/Export.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace QV_API_EXPORT Kelvara {
namespace GuiLayoutFile {

std::optional<std::string> read(const std::filesystem::path& path);
// Through a temporary file renamed over `path`; false when it could not be written.
bool write(const std::filesystem::path& path, const std::string& text);
// Drops the [Window] sections of registry windows ("###<id>" names) whose id is not in
// `liveIds`; every other section stays as it is.
std::string dropGoneWindows(const std::string& text, const std::set<int>& liveIds);

} // namespace GuiLayoutFile
} // namespace Kelvara
