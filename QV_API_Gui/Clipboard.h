// The clipboard the panels copy their texts to. In the control window it is the window system's
// clipboard (through the interface library, which the window connects to GLFW's); tests put a
// recording clipboard in its place to read back exactly what a panel copied.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

namespace QV_API_EXPORT Kelvara {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual void setText(const std::string& text) = 0;
    virtual std::string text() = 0;
};

// Text to and from the clipboard in use. The window system's is reached only while an interface
// context is current (an error otherwise).
void copyToClipboard(const std::string& text);
std::string clipboardText();
// Puts `replacement` in place of the window system's clipboard; nullptr gives it back.
void setClipboard(std::shared_ptr<Clipboard> replacement);

} // namespace Kelvara
