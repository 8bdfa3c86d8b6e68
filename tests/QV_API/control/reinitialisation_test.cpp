// A controller initialised again and again, and one whose init keeps failing, keep no open file
// per attempt: each attempt numbers the controller anew, and the logger of the number it leaves
// behind lets its log file go.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/dummy_controller/DummyController.h"
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"
#include "support/BoundedWait.h"
#include "support/ResidentMemory.h"

using namespace Kelvara;

namespace {

constexpr const char* missingPort = "/nonexistent/tty.usbserial-REINIT";

// A dummy controller initialised and disconnected `cycles` times, and a light box on a port that
// does not exist initialised `failures` times; false (and a message) at the first attempt that
// went otherwise.
bool cycle(ControlSystem& system, DummyController& dummy, LedLightBoxController& box, int cycles, int failures)
{
    for (int i = 0; i < cycles; ++i) {
        system.initializeController(&dummy);
        if (!dummy.isConnected()) {
            std::fprintf(stderr, "init %d of the dummy did not connect\n", i);
            return false;
        }
        dummy.disconnect(true);
    }
    for (int i = 0; i < failures; ++i) {
        system.addDeviceController(&box);
        try {
            system.initializeController(&box);
            std::fprintf(stderr, "init %d of the light box succeeded\n", i);
            return false;
        } catch (const std::runtime_error& error) {
            // A descriptor limit shows here as a log file that cannot be opened.
            if (std::string(error.what()).rfind("Failed To Initialize", 0) != 0) {
                std::fprintf(stderr, "init %d of the light box: %s\n", i, error.what());
                return false;
            }
        }
    }
    return true;
}

class Reinitialisation : public ::testing::Test {
protected:
    void SetUp() override
    {
        dummy.addDeviceInfo(&dummyDevice);
        system.addDeviceController(&dummy);
        box.port = missingPort;
        box.addDeviceInfo(&boxDevice);
        // Thousands of lines a run: the console is spared, the files and the buffer are not.
        system.muteConsole();
    }

    ControlSystem system;
    DummyController dummy;
    DummyDeviceInfo dummyDevice;
    LedLightBoxController box;
    LedLightBoxDevice_Standard_LED_Box_Single_Info boxDevice;
};

TEST_F(Reinitialisation, ThousandCyclesAndHundredsOfFailedInitsKeepNoDescriptor)
{
    // The first round opens what stays for the run (the files of the loggers in use).
    ASSERT_TRUE(QV_BOUNDED(cycle(system, dummy, box, 2, 2)));
    const int before = qvtest::openDescriptors();
    ASSERT_TRUE(qvtest::bounded([&] { return cycle(system, dummy, box, 1000, 300); }, "the cycles", __FILE__, __LINE__,
                                qvtest::scaledForThisRun(std::chrono::seconds(200))));
    EXPECT_LE(qvtest::openDescriptors(), before + 5);
    // The loggers in use keep logging to their files.
    EXPECT_TRUE(spdlog::get(dummy.loggerName()));
    EXPECT_TRUE(spdlog::get(box.loggerName()));
    EXPECT_FALSE(spdlog::get("DummyController_0"));
}

// Under a 256-descriptor limit a controller is initialised far more often than it has
// descriptors: each attempt would once have kept one.
TEST_F(Reinitialisation, KeepsInitialisingUnderALowDescriptorLimit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 256;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                std::exit(2);
            std::exit(cycle(system, dummy, box, 600, 300) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
