#include "QV_API_Gui/StandardWindow.h"

namespace Kelvara {

std::string StandardWindow::className() { return "StandardWindow"; }
StandardWindow::~StandardWindow() = default;
void StandardWindow::PreGui(const std::string&) {}
void StandardWindow::Initialize() {}
void StandardWindow::UnInitialize() {}

std::string HardwareGui::className() { return "HardwareGui"; }

} // namespace Kelvara
