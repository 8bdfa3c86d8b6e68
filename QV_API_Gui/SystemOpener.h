// Shows a file, folder or URL with the platform's usual opener ("open" on macOS, "xdg-open"
// elsewhere). The target is passed as one argument to the program, never through a shell.
// Internal to the library.
#pragma once

#include <string>
#include <vector>

namespace Kelvara {

// Starts `arguments[0]` (looked up on PATH) with the rest as its arguments and does not wait for
// it; the child is reaped when it ends. False, with `error` set, when it could not be started.
bool startProgram(const std::vector<std::string>& arguments, std::string& error);

// Opens `target` with the platform's opener; false, with `error` set, when it could not be started.
bool openFileOrUrl(const std::string& target, std::string& error);

} // namespace Kelvara
