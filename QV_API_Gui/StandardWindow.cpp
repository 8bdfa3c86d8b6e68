#include "QV_API_Gui/StandardWindow.h"

#include "QV_API_Gui/ImGuiCompat.h"

namespace Kelvara {

std::string StandardWindow::className() { return "StandardWindow"; }
StandardWindow::~StandardWindow() = default;
void StandardWindow::PreGui(const std::string& label)
{
    // Without a dock space, a new window opens inside the main window's work area.
    if (guiFirstRun) {
        GuiCompat::placeNewWindow(label);
        guiFirstRun = false;
    }
}
void StandardWindow::Initialize() {}
void StandardWindow::UnInitialize() {}

std::string HardwareGui::className() { return "HardwareGui"; }

} // namespace Kelvara
