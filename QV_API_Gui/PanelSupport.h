// What the light panels share: their notes and red error lines (recorded for tests), and letting
// a command and its device go. Internal to the library.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Kelvara {

class CommandStatus;
class DeviceInfo;
class StandardWindow;

namespace PanelSupport {

// A window's frame around its content: begun, kept within the main viewport, always ended.
void drawWindow(StandardWindow& window, const std::string& label, const std::function<void()>& content);
// A note, wrapped at the window's edge.
void note(const char* text);
// An error, in red, wrapped at the window's edge.
void errorLine(const std::string& text);
// Stops the command and waits for its end; `status` is cleared first, so a failure leaves no
// dangling status behind.
void stopCommand(CommandStatus*& status);
// Takes the device out of its controller and lets it go, with its statuses, before the packages
// they refer to.
void releaseDevice(std::shared_ptr<DeviceInfo>& device);

} // namespace PanelSupport
} // namespace Kelvara
