// String helpers, byte order and the console silencer.
#include "QV_API/GenericUtilities/GenericUtilities.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace GenericUtilities;
namespace fs = std::filesystem;

TEST(SplitString, Pieces)
{
    struct Case {
        std::string text, delimiter;
        std::vector<std::string> pieces;
    };
    // Each delimiter found separates two pieces, even empty ones: "a b  c" has three spaces and
    // gives four pieces. Empty text gives one empty piece, and an empty delimiter leaves the text
    // whole.
    const Case cases[] = {
        {"a b  c", " ", {"a", "b", "", "c"}},
        {"", " ", {""}},
        {"abc", " ", {"abc"}},
        {"a ", " ", {"a", ""}},
        {"1, 2, 3", ", ", {"1", "2", "3"}},
        {"a b", "", {"a b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitstring(c.text, c.delimiter), c.pieces) << '"' << c.text << "\" at \"" << c.delimiter << '"';
}

TEST(RemoveCharacters, KeepsTheRestInOrder)
{
    // The two commas in a row matter: a loop that erased one and then stepped past the next
    // character would leave the second in place.
    std::string text = "1,234,5,,6";
    removeCharactersFromString(text, ',');
    EXPECT_EQ(text, "123456");
}

TEST(ByteSwap, ReversesTheFourBytes)
{
    // 1.0f has the bits 3F800000, which a little-endian machine stores as 00 00 80 3F. After the
    // swap memory holds 3F 80 00 00, and the bytes are compared directly because the swapped
    // number itself means little.
    const float one = byteswap_float4(1.0f);
    unsigned char bytes[4];
    std::memcpy(bytes, &one, 4);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 4), (std::vector<unsigned char>{0x3F, 0x80, 0x00, 0x00}));
    // Swapping twice must give back the starting value.
    for (float v : {1.0f, -2.5f, 3.1415926f, 0.0f})
        EXPECT_EQ(byteswap_float4(byteswap_float4(v)), v);
}

namespace {

// Device and inode together identify a file, whatever path or descriptor leads to it. If either
// lookup fails the answer is false.
bool sameFile(int fd, const char* path)
{
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Points standard output and standard error at files for one test, so what reaches them can be read.
class Console : public testing::Test {
protected:
    fs::path out = fs::temp_directory_path() / ("qv_out_" + std::to_string(::getpid()));
    fs::path err = fs::temp_directory_path() / ("qv_err_" + std::to_string(::getpid()));
    int savedOut = -1, savedErr = -1;

    void SetUp() override
    {
        // Text already buffered belongs to the real console and has to go out before the
        // descriptors change.
        std::fflush(nullptr);
        savedOut = ::dup(STDOUT_FILENO);
        savedErr = ::dup(STDERR_FILENO);
        redirect(out, STDOUT_FILENO);
        redirect(err, STDERR_FILENO);
    }
    void TearDown() override
    {
        // Silencing ends first, so a test that stopped early leaves no level behind. The flushes
        // come before the descriptors are restored, otherwise leftover test output would reach the
        // real console.
        ConsoleSilencer::ClearAll();
        std::cout.flush();
        std::fflush(nullptr);
        ::dup2(savedOut, STDOUT_FILENO);
        ::dup2(savedErr, STDERR_FILENO);
        ::close(savedOut);
        ::close(savedErr);
        fs::remove(out);
        fs::remove(err);
    }
    static void redirect(const fs::path& file, int fd)
    {
        // After the duplication the target descriptor keeps the file open by itself, so this one
        // can be closed.
        const int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(f, fd);
        ::close(f);
    }
    static std::string read(const fs::path& file)
    {
        // Both the C++ and the C buffers are emptied first, as the file holds only what has been
        // flushed.
        std::cout.flush();
        std::fflush(nullptr);
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

} // namespace

TEST_F(Console, LevelsNestAndBufferedOutputLandsWhereItWasMeant)
{
    // Neither text is flushed here, so both may still be buffered when silencing starts. Push must
    // write them out first, or they would end up in /dev/null.
    std::printf("before ");
    std::cout << "c++before ";
    ConsoleSilencer::Push();
    EXPECT_TRUE(sameFile(STDOUT_FILENO, "/dev/null"));
    EXPECT_TRUE(sameFile(STDERR_FILENO, "/dev/null"));
    std::printf("hidden ");
    std::cout << "c++hidden ";
    std::fprintf(stderr, "hidden error ");
    // One of the two levels is taken back, so the output must stay hidden at depth 1.
    ConsoleSilencer::Push();
    ConsoleSilencer::Pop();
    EXPECT_EQ(ConsoleSilencer::GetSilenceDepth(), 1u);
    EXPECT_TRUE(sameFile(STDOUT_FILENO, "/dev/null"));
    std::printf("still hidden ");
    // "still hidden" may still be buffered here, so it has to be flushed before the descriptors
    // are restored, or it would show up in the file.
    ConsoleSilencer::ClearAll();
    EXPECT_EQ(ConsoleSilencer::GetSilenceDepth(), 0u);
    EXPECT_TRUE(sameFile(STDOUT_FILENO, out.c_str()));
    std::printf("after");
    EXPECT_EQ(read(out), "before c++before after");
    EXPECT_EQ(read(err), "");
}

TEST_F(Console, PopWithNothingPushedDoesNothing)
{
    ConsoleSilencer::Pop();
    EXPECT_EQ(ConsoleSilencer::GetSilenceDepth(), 0u);
    EXPECT_TRUE(sameFile(STDOUT_FILENO, out.c_str()));
}

TEST_F(Console, FailedDuplicateRedirectsNothing)
{
    // No descriptor free below the limit: every dup fails.
    rlimit old {};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    // Descriptors must be numbered below the limit, and 0 to 2 are taken. Only the soft limit is
    // lowered, so it can be raised again afterwards.
    tight.rlim_cur = 3;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    ConsoleSilencer::Push();
    ::setrlimit(RLIMIT_NOFILE, &old);

    // The failed push still counts as a level, so the matching Pop below stays balanced and must
    // leave the untouched output alone.
    EXPECT_EQ(ConsoleSilencer::GetSilenceDepth(), 1u);
    EXPECT_TRUE(sameFile(STDOUT_FILENO, out.c_str()));
    std::printf("visible");
    ConsoleSilencer::Pop();
    EXPECT_TRUE(sameFile(STDOUT_FILENO, out.c_str()));
    EXPECT_EQ(read(out), "visible");
}
