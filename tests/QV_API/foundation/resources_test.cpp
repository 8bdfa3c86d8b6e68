// The resource package reader on small AES-256 packages made here with libzip.
#include "QV_API/GenericUtilities/ZipResourceManager.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

using GenericUtilities::ZipResourceManager;
namespace fs = std::filesystem;

namespace {

// Used both for packing and for reading. The wrong password further down has the same length, so
// it is refused for its content, not its size.
const std::string password = "0123456789abcdef0123456789abcdef";

// gtest makes a new fixture object for each test, so every test reads a package written just for
// it, and none depends on what another left behind.
class ResourcePackage : public testing::Test {
protected:
    // The pid keeps test processes that run at the same time out of each other's folder. Declared
    // before package, whose initializer uses it.
    fs::path folder = fs::temp_directory_path() / ("qv_pak_" + std::to_string(::getpid()));
    fs::path package = folder / "resources.pak";

    void SetUp() override
    {
        fs::create_directories(folder);
        // The contents have to outlive zip_close: libzip keeps only pointers to them and reads the
        // bytes when the archive is closed.
        std::vector<std::pair<std::string, std::string>> entries = {
            {"testText.txt", "package test entry"},
            {"empty.bin", ""},
            {"Fonts/big.bin", std::string(200000, 'f')}, // deflated
        };
        int error = 0;
        // ZIP_TRUNCATE starts from an empty archive even if a package of that name is still there.
        zip_t* archive = zip_open(package.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_NE(archive, nullptr) << error;
        for (const auto& [name, content] : entries) {
            // The final 0 tells libzip not to free the buffer, which belongs to the entries
            // vector.
            zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
            const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
            ASSERT_GE(index, 0);
            // Encryption is set entry by entry in a zip archive, so it has to be done inside the
            // loop.
            ASSERT_EQ(zip_file_set_encryption(archive, index, ZIP_EM_AES_256, password.c_str()), 0);
        }
        // Compression, encryption and writing happen here, so errors in them show up only in this
        // result.
        ASSERT_EQ(zip_close(archive), 0);
    }
    void TearDown() override { fs::remove_all(folder); }

    // Turns the outcome into text so that one comparison covers every case; an action that does
    // not throw shows up as "no error". Exceptions of other types pass through.
    static std::string errorOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }
};

} // namespace

TEST_F(ResourcePackage, ReadsEntriesOnceAndKeepsThem)
{
    ZipResourceManager manager;
    EXPECT_TRUE(manager.OpenZipFile(package.string(), password));
    uint64_t size = 0;
    const uint8_t* first = manager.AccessResource("testText.txt", size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), size), "package test entry");

    // A cached entry is not opened again: not even a wrong password now stops it.
    manager.password = "wrong";
    uint64_t again = 0;
    // The same pointer, not just equal bytes: the data handed out first stays where it is, and the
    // size is filled in for a cached entry too.
    EXPECT_EQ(manager.AccessResource("testText.txt", again), first);
    EXPECT_EQ(again, size);
    EXPECT_EQ(manager.resourceCache.size(), 1u);
}

TEST_F(ResourcePackage, EntrySizes)
{
    ZipResourceManager manager;
    manager.OpenZipFile(package.string(), password);
    // Starts at 99 so that a size left unwritten for the empty entry would be noticed.
    uint64_t size = 99;
    manager.AccessResource("empty.bin", size);
    EXPECT_EQ(size, 0u);
    const uint8_t* big = manager.AccessResource("Fonts/big.bin", size);
    // Fatal on purpose: the next line reads size bytes from the pointer.
    ASSERT_EQ(size, 200000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(big), size), std::string(200000, 'f'));
}

TEST_F(ResourcePackage, Errors)
{
    struct Case {
        const char* what;
        std::function<void()> action;
        std::string message;
    };
    const std::string missing = (folder / "absent.pak").string();
    const std::vector<Case> cases = {
        {"missing package", [&] { ZipResourceManager().OpenZipFile(missing, password); },
         "Error opening zip file: " + missing + ", libzip error code: " + std::to_string(ZIP_ER_NOENT)},
        {"not a package", [&] {
             // The temporary stream closes at the end of this statement, so the text is on disk
             // before the package is opened.
             std::ofstream(folder / "text.pak") << "plain text";
             ZipResourceManager().OpenZipFile((folder / "text.pak").string(), password);
         },
         "Error opening zip file: " + (folder / "text.pak").string() + ", libzip error code: " + std::to_string(ZIP_ER_NOZIP)},
        {"wrong password", [&] {
             ZipResourceManager manager;
             // Opening succeeds even with the wrong password; the expected message is the one from
             // reading an entry, where decryption first needs it.
             manager.OpenZipFile(package.string(), "fedcba9876543210fedcba9876543210");
             uint64_t size;
             manager.AccessResource("testText.txt", size);
         },
         "error opening file in zip: testText.txt, libzip error: " + std::to_string(ZIP_ER_WRONGPASSWD)},
        {"missing entry", [&] {
             ZipResourceManager manager;
             manager.OpenZipFile(package.string(), password);
             uint64_t size;
             manager.AccessResource("nothing.txt", size);
         },
         "error opening file in zip: nothing.txt, libzip error: " + std::to_string(ZIP_ER_NOENT)},
        {"never opened", [&] {
             ZipResourceManager manager;
             // Left unset, since the call has to throw before there is a size to report.
             uint64_t size;
             manager.AccessResource("testText.txt", size);
         },
         "error opening file in zip: testText.txt, libzip error: " + std::to_string(ZIP_ER_INVAL)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(c.action), c.message) << c.what;
}
