// The desktop program that opens the control window and runs its loop until the window closes.
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <thread>

#include "QV_API_Gui/controlGuiInterface.h"

int main(int argc, char** argv)
{
    spdlog::info("Starting GUI Test...");
    {
        Kelvara::controlGuiInterface gui;
        try {
            gui.open(argc, argv);
        } catch (const std::exception& e) {
            // Already logged by the library with its stack trace.
            spdlog::error("The control window could not be opened: {}", e.what());
            return 1;
        }
        for (;;) {
            bool running = false;
            try {
                running = gui.update();
            } catch (const std::exception& e) {
                // A failed frame is logged; the next one draws normally.
                spdlog::error("Control window frame failed: {}", e.what());
                running = true;
            }
            if (!running)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        spdlog::info("Test App isFinished");
    }
    return 0;
}
