/*
 * Sets up GLFW, window and context in the constructor and takes them down in reverse order in the
 * destructor.
 */
#include "QV_API_Gui/OffscreenGlContext.h"

#include <GLFW/glfw3.h>

#include <stdexcept>

namespace Kelvara {

OffscreenGlContext::OffscreenGlContext()
{
    if (!glfwInit())
        throw std::runtime_error("GLFW could not be initialised (no display?)");
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* w = glfwCreateWindow(64, 64, "offscreen", nullptr, nullptr);
    // Hints outlast the call, so without this reset later windows would be hidden too.
    glfwDefaultWindowHints();
    if (!w) {
        // No destructor runs after a throwing constructor, so GLFW is shut down here.
        glfwTerminate();
        throw std::runtime_error("No OpenGL 3.3 core context could be created.");
    }
    glfwMakeContextCurrent(w);
    window = w;
}

OffscreenGlContext::~OffscreenGlContext()
{
    glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(static_cast<GLFWwindow*>(window));
    glfwTerminate();
}

} // namespace Kelvara
