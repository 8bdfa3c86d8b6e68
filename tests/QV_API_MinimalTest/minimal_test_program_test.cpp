// The console test program: run as a process, and run in-process with controllers that refuse
// the command, fail it on the way or fail to initialise.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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
    // Standard error is merged in, so callers can search one text for messages from both streams.
    // On expiry timeout exits with 124, which callers see as an ordinary non-zero exit.
    FILE* pipe = popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
    // With -1 as wait status WIFEXITED is false, so callers stop at their first assertion.
    if (!pipe)
        return -1;
    char buffer[4096];
    // Reads to end of file before pclose, so the child cannot block on a full pipe while it is
    // being waited for.
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    return pclose(pipe);
}

// Text of every file in `folder` whose name starts with `prefix`.
std::string filesText(const std::filesystem::path& folder, const std::string& prefix)
{
    std::string text;
    // With the error_code overload a missing folder gives no entries and so an empty text, where
    // the other overload would throw.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            std::ifstream in(entry.path());
            text.append(std::istreambuf_iterator<char>(in), {});
        }
    return text;
}

TEST(MinimalTestProgram, RunsToTheEndAndLogsItsFirstMessageToTheFiles)
{
    // HOME points to a fresh folder named after the process id, so log files of earlier or
    // parallel runs cannot satisfy the checks below.
    const auto home = std::filesystem::path(testing::TempDir()) / ("minimal-test-home-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::string output;
    // The variable is set through env because timeout expects a program name as its next argument,
    // not a shell assignment.
    const int status = runProgram("env HOME=" + home.string() + " " + programPath, output);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;

    std::istringstream lines(output);
    std::string line;
    // Keeps only the last line that starts with '[', so unbracketed output after it does not
    // matter, but another log line after the finishing message fails the test.
    std::string lastLogLine;
    while (std::getline(lines, line))
        if (!line.empty() && line.front() == '[')
            lastLogLine = line;
    EXPECT_NE(lastLogLine.find("Minimal Test App isFinished"), std::string::npos) << output;
    EXPECT_NE(output.find("Starting Minimal Test..."), std::string::npos) << output;

    const auto logs = home / "Library/Application Support/Brantel-Tolvane/QV_API_Logs";
    for (const char* file : {"QV_API_LOG_General.", "QV_API_LOG_Combined."}) {
        const std::string text = filesText(logs, file);
        EXPECT_NE(text.find("Starting Minimal Test..."), std::string::npos) << file << "\n" << text;
        EXPECT_NE(text.find("Minimal Test App isFinished"), std::string::npos) << file << "\n" << text;
    }
    std::filesystem::remove_all(home);
}

// Refuses at once: the status is marked failed and no longer busy before false is returned, and no
// command loop is started.
class RefusingController : public DummyController {
public:
    bool issueCommand(CommandStatus* status) override
    {
        status->failed = true;
        status->busy = false;
        return false;
    }
};

// The movement starts, then the device reports a fault a few passes in.
class FailingMoveController : public DummyController {
public:
    // The counter lives in the mutable lambda, so each command starts again at 0: calls one to
    // four return Continue, and the fifth, where ++pass gives 5, returns Failed. The command is
    // therefore accepted first and fails later, unlike in RefusingController.
    bool issueCommand(CommandStatus* status) override
    {
        DeviceInfo* device = getDeviceInfoFromDeviceId(status->deviceApiId());
        return device->runCommandLoop(status, [pass = 0]() mutable {
            return ++pass < 5 ? PassResult::Continue : PassResult::Failed;
        });
    }
};

// Fails before any command can be issued; the text given here is what the third failure case
// searches for in the log.
class FailingController : public DummyController {
public:
    bool init() override { throwLoggerError(getLogger(), "simulated hardware missing"); }
};

// Each instantiation is a plain function with the same signature, so the case table can hold it as
// a function pointer. The run is bounded, so a failure that leaves a wait hanging ends the process
// with a message.
template <typename Controller>
int runWith()
{
    return QV_BOUNDED(runMinimalTest([](ControlSystem* system) {
        std::shared_ptr<DummyController> controller = std::make_shared<Controller>();
        // The system gets only a raw pointer; returning the shared_ptr passes ownership to
        // runMinimalTest, as the controller would otherwise be destroyed when this lambda ends.
        system->addDeviceController(controller.get());
        return controller;
    }));
}

struct FailureCase {
    const char* name;
    int (*run)();
    const char* logged; // what names the failure in the log
};

// GoogleTest finds this overload through the argument's type and prints the case name instead of
// the struct's raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

const FailureCase failureCases[] = {
    {"RefusedCommand", runWith<RefusingController>, "Minimal Test command dummy_moving_device_commandId_0 was refused"},
    {"MovementFailsOnTheWay", runWith<FailingMoveController>, "Minimal Test command dummy_moving_device_commandId_0 failed"},
    {"LibraryErrorAfterItIsLogged", runWith<FailingController>, "simulated hardware missing"},
};

class MinimalTestFailure : public testing::TestWithParam<FailureCase> {};

// A non-zero result alone could come from some other fault, so the log must also name the expected
// cause and must not contain the finishing message.
TEST_P(MinimalTestFailure, EndsWithAnError)
{
    const FailureCase& c = GetParam();
    EXPECT_NE(c.run(), 0);
    EXPECT_TRUE(logged(c.logged));
    EXPECT_FALSE(logged("Minimal Test App isFinished"));
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, MinimalTestFailure, testing::ValuesIn(failureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A library without its resource package cannot start, and no logger exists yet to report it.
TEST(MinimalTestProgram, FailedStartUpIsNamedAndEndsWithAnError)
{
    const auto folder =
        std::filesystem::path(testing::TempDir()) / ("minimal-test-without-package-" + std::to_string(::getpid()));
    // copy_file reports an error when its target exists, so leftovers under the same name have to
    // go first.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(QV_TEST_BINARY_DIR "/lib/libQV_API_Library_NATIVE.so",
                               folder / "libQV_API_Library_NATIVE.so");
    std::string output;
    const int status = runProgram("env LD_LIBRARY_PATH=" + folder.string() + " " + programPath, output);
    // Removed before the assertions, so a failed one does not leave the folder behind.
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    // A run cut off by timeout would pass this check too; the two searches in the output below
    // tell a reported start-up error from a hang.
    EXPECT_NE(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("Minimal Test stopped by an error:"), std::string::npos) << output;
    EXPECT_NE(output.find("resources.pak"), std::string::npos) << output;
}

} // namespace
