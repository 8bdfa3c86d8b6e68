#include "QV_API_Gui/Clipboard.h"

#include <imgui.h>

#include <mutex>
#include <stdexcept>

namespace Kelvara {

namespace {

// Through the interface library: the control window hands its clipboard calls to GLFW, a
// context without a window keeps the text in memory.
class InterfaceClipboard : public Clipboard {
public:
    void setText(const std::string& text) override
    {
        requireContext();
        ImGui::SetClipboardText(text.c_str());
    }
    std::string text() override
    {
        requireContext();
        const char* text = ImGui::GetClipboardText();
        return text ? text : "";
    }

private:
    static void requireContext()
    {
        if (!ImGui::GetCurrentContext())
            throw std::runtime_error("The clipboard is reached only while the control window is open.");
    }
};

std::mutex mutex;
std::shared_ptr<Clipboard> replaced;

// Held for the call, so a replacement taken back meanwhile stays alive until it has answered.
std::shared_ptr<Clipboard> current()
{
    static const auto system = std::make_shared<InterfaceClipboard>();
    std::lock_guard lock(mutex);
    return replaced ? replaced : system;
}

} // namespace

void copyToClipboard(const std::string& text) { current()->setText(text); }
std::string clipboardText() { return current()->text(); }

void setClipboard(std::shared_ptr<Clipboard> replacement)
{
    std::lock_guard lock(mutex);
    replaced = std::move(replacement);
}

} // namespace Kelvara
