// The console test program: run as a process, and run in-process with controllers that refuse
// the command or fail to initialise.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "QV_API/CommandStatus.h"
#include "QV_API/ControlSingleton.h"
#include "QV_API_Hardware/serial/LogBuffer.h"
#include "QV_API/ControlSystem.h"
#include "QV_API_Hardware/dummy_controller/DummyController.h"
#include "QV_API_MinimalTest/MinimalTest.h"
#include "support/BoundedWait.h"

using namespace std::chrono_literals;
using qvtest::logged;
using namespace Kelvara;

namespace {

TEST(MinimalTestProgram, RunsToTheEnd)
{
    const std::string command = "timeout 30 " QV_TEST_BINARY_DIR "/QV_API_MinimalTest/QV_API_MinimalTest 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;

    std::istringstream lines(output);
    std::string line;
    std::string lastLogLine;
    while (std::getline(lines, line))
        if (!line.empty() && line.front() == '[')
            lastLogLine = line;
    EXPECT_NE(lastLogLine.find("Minimal Test App isFinished"), std::string::npos) << output;
    EXPECT_NE(output.find("Starting Minimal Test..."), std::string::npos) << output;
}

class RefusingController : public DummyController {
public:
    bool issueCommand(CommandStatus* status) override
    {
        status->failed = true;
        status->busy = false;
        return false;
    }
};

class FailingController : public DummyController {
public:
    bool init() override { throwLoggerError(getLogger(), "simulated hardware missing"); }
};

template <typename Controller>
int runWith()
{
    return QV_BOUNDED(runMinimalTest([](ControlSystem* system) {
        std::shared_ptr<DummyController> controller = std::make_shared<Controller>();
        system->addDeviceController(controller.get());
        return controller;
    }));
}

TEST(MinimalTestProgram, RefusedCommandEndsWithAnError)
{
    EXPECT_NE(runWith<RefusingController>(), 0);
    EXPECT_TRUE(logged("Minimal Test command dummy_moving_device_commandId_0 was refused"));
    EXPECT_FALSE(logged("Minimal Test App isFinished"));
}

TEST(MinimalTestProgram, LibraryErrorEndsWithAnErrorAfterItIsLogged)
{
    EXPECT_NE(runWith<FailingController>(), 0);
    EXPECT_TRUE(logged("simulated hardware missing"));
}

} // namespace
