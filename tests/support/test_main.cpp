// Test entry: every test process gets a fresh HOME, so the application-data folder, the logs
// and settings of one test never leak into another.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    char templ[] = "/tmp/qv_test_home_XXXXXX";
    const char* home = mkdtemp(templ);
    // Never fall back to the user's own HOME: the tests would write into their settings and logs.
    if (!home || setenv("HOME", home, 1) != 0) {
        std::perror("cannot make a fresh HOME for the test");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Left behind on request, to inspect logs of a failing test.
    if (!std::getenv("QV_TEST_KEEP_HOME")) {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    return rc;
}
