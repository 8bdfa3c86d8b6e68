// A hidden GLFW window whose OpenGL 3.3 core context is current on the calling thread, for
// drawing the 3D view without the control window (tests and benchmarks). Needs a display.
#pragma once

#include "QV_API/Export.h"

namespace QV_API_EXPORT Kelvara {

class OffscreenGlContext {
public:
    // Throws std::runtime_error when no context can be had.
    OffscreenGlContext();
    ~OffscreenGlContext();
    OffscreenGlContext(const OffscreenGlContext&) = delete;
    OffscreenGlContext& operator=(const OffscreenGlContext&) = delete;

private:
    void* window = nullptr;
};

} // namespace Kelvara
