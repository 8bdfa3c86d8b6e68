// Frames of the control window written as PNG into the build tree, for a person to look at.
#pragma once

#include <cstdint>
#include <string>

#include "QV_API_Gui/ControlInterfaceObjects.h"

namespace qvtest {

// Writes `image` to <build>/screenshots/<name>.png; returns the path ("" when it failed).
std::string writeScreenshot(const Kelvara::ImageData& image, const std::string& name);
// The pixel at (x, y), rows from the top, as 0xRRGGBB.
uint32_t pixelAt(const Kelvara::ImageData& image, int x, int y);

} // namespace qvtest
