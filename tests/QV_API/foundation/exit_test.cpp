// A process that ends while a device command loops ends cleanly: the exit hook stops and joins
// the command before the runtime goes, and nothing starts the runtime again.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct ExitCase {
    const char* name;
    const char* mode;
};

void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << c.name;
}

const ExitCase exitCases[] = {
    {"ReturnFromMain", "return"},
    {"ExitCalled", "exit"},
    {"ExitCalledOnAnotherThread", "exit-on-other-thread"},
};

class ExitWhileACommandLoops : public testing::TestWithParam<ExitCase> {};

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

// The late thread's fault shows in only some runs, so each case ends several processes.
constexpr int runsPerCase = 5;

TEST_P(ExitWhileACommandLoops, EndsCleanly)
{
    const std::string command = std::string("timeout 40 ") + QV_TEST_EXIT_PROGRAM + " " + GetParam().mode + " 2>&1";
    for (int run = 0; run < runsPerCase; ++run) {
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        const int status = pclose(pipe);

        ASSERT_TRUE(WIFEXITED(status)) << output;
        ASSERT_EQ(WEXITSTATUS(status), 0) << output;
        ASSERT_NE(output.find("exiting while the command loops"), std::string::npos) << output;
        // Neither a second runtime nor a crash of the command thread after the first one went.
        ASSERT_EQ(count(output, "Initializing API ("), 1u) << output;
        ASSERT_EQ(output.find("Interrupt signal"), std::string::npos) << output;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitWhileACommandLoops, testing::ValuesIn(exitCases),
                         [](const auto& info) { return std::string(info.param.name); });
