// The console test program: run as a process, and run in-process with controllers that refuse
// the command or fail to initialise.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

const std::string programPath = QV_TEST_BINARY_DIR "/QV_API_MinimalTest/QV_API_MinimalTest";

// Runs a shell command (bounded by `timeout`) and gives its wait status and output.
int runProgram(const std::string& command, std::string& output)
{
    FILE* pipe = popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    return pclose(pipe);
}

TEST(MinimalTestProgram, RunsToTheEnd)
{
    std::string output;
    const int status = runProgram(programPath, output);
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

// A library without its resource package cannot start, and no logger exists yet to report it.
TEST(MinimalTestProgram, FailedStartUpIsNamedAndEndsWithAnError)
{
    const auto folder =
        std::filesystem::path(testing::TempDir()) / ("minimal-test-without-package-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(QV_TEST_BINARY_DIR "/lib/libQV_API_Library_NATIVE.so",
                               folder / "libQV_API_Library_NATIVE.so");
    std::string output;
    const int status = runProgram("env LD_LIBRARY_PATH=" + folder.string() + " " + programPath, output);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_NE(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("Minimal Test stopped by an error:"), std::string::npos) << output;
    EXPECT_NE(output.find("resources.pak"), std::string::npos) << output;
}

} // namespace
