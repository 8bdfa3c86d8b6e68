// Start-ups that fail leave nothing half-built behind, and a later call starts again. The library
// is loaded from a folder of this test's own, so the package beside it can be taken away or
// replaced; this program does not link the library.
#include "QV_API/ControlSingleton.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

using Kelvara::ControlSingleton;
namespace fs = std::filesystem;

namespace {

using GetInstanceFn = std::shared_ptr<ControlSingleton> (*)();

// Linux lists one entry per live thread in this folder, and a default-constructed iterator marks
// the end, so the distance is the number of threads.
size_t threadCount()
{
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

class StartUpFailure : public testing::Test {
protected:
    // The process id keeps programs running at the same time out of each other's folders.
    fs::path folder = fs::temp_directory_path() / ("qv_startup_" + std::to_string(::getpid()));
    fs::path package = folder / "resources.pak";
    void* library = nullptr;
    GetInstanceFn getInstance = nullptr;
    // This and the translator pointer hold addresses of the loaded library's own globals, so
    // reading through them shows its state at that moment.
    std::shared_ptr<ControlSingleton>* instancePtr = nullptr;
    void** translator = nullptr;

    void SetUp() override
    {
        // The subfolder must exist before pack() writes the table into it, because opening an
        // output stream does not create folders.
        fs::create_directories(folder / "content" / "internationalization");
        // The copy sits beside resources.pak, the path that the expected "no package" error names.
        const fs::path copy = folder / fs::path(QV_TEST_LIBRARY).filename();
        fs::copy_file(QV_TEST_LIBRARY, copy, fs::copy_options::overwrite_existing);
        // RTLD_NOW resolves the functions at load time, so an unresolved one fails here and not in
        // the middle of a test. RTLD_LOCAL keeps the library's symbols from serving libraries
        // loaded later.
        library = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        // dlsym looks names up as the linker sees them, so the C++ names are given in mangled
        // form. For a function it yields the code's address, for a variable the variable's
        // address.
        getInstance = reinterpret_cast<GetInstanceFn>(::dlsym(library, "_ZN7Kelvara16ControlSingleton11GetInstanceEv"));
        instancePtr = static_cast<std::shared_ptr<ControlSingleton>*>(::dlsym(library, "_ZN7Kelvara16ControlSingleton11instancePtrE"));
        translator = static_cast<void**>(::dlsym(library, "_ZN16GenericUtilities12g_translatorE"));
        ASSERT_TRUE(getInstance && instancePtr && translator);
    }
    void TearDown() override { fs::remove_all(folder); }

    // A package of the given entries, packed by the build's tool with the given password file.
    void pack(const std::string& passwordFile, const std::vector<std::pair<std::string, std::string>>& entries)
    {
        // The tool's arguments are the package, the password file, the content folder, and then
        // the entry names relative to that folder.
        std::string command = std::string(QV_TEST_PACK_TOOL) + " " + package.string() + " " + passwordFile + " " +
            (folder / "content").string();
        for (const auto& [name, content] : entries) {
            // The temporary stream closes at the end of this statement, so the content is on disk
            // before the tool runs.
            std::ofstream(folder / "content" / name) << content;
            command += " " + name;
        }
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Gives the exception's text, or "started" on success, which matches none of the expected
    // errors.
    std::string startError()
    {
        try {
            getInstance();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "started";
    }
};

} // namespace

TEST_F(StartUpFailure, EachFailureLeavesNothingAndTheNextCallStartsAgain)
{
    const std::string table = R"({"locales": []})";
    const fs::path otherPassword = folder / "other_password.txt";
    std::ofstream(otherPassword) << "fedcba9876543210fedcba9876543210";

    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string error; // the start of the error's text
    };
    // Order matters: the first case needs the folder to have no package yet. The third expects
    // testText.txt to be missing although the second packed it, so each packing has to replace the
    // previous package. Code 9 appears for a missing package and for a missing entry, and the
    // words before it tell them apart.
    const std::vector<Case> cases = {
        {"no package", [] {}, "Error opening zip file: " + package.string() + ", libzip error code: 9"},
        {"other password", [&] { pack(otherPassword.string(), {{"testText.txt", "x"}}); },
         "error opening file in zip: testText.txt, libzip error: 27"},
        {"no test entry", [&] { pack(QV_TEST_PASSWORD_FILE, {{"internationalization/internationalization.json", table}}); },
         "error opening file in zip: testText.txt, libzip error: 9"},
        {"table is not JSON", [&] {
             pack(QV_TEST_PASSWORD_FILE, {{"testText.txt", "x"}, {"internationalization/internationalization.json", "{"}});
         },
         "[json.exception.parse_error"},
    };
    // Taken after the library is loaded but before the first start, so only threads left over by a
    // failed start can raise the number.
    const size_t threadsBefore = threadCount();
    for (const auto& c : cases) {
        c.prepare();
        // Only the beginning is compared, as the rest of the text may vary. The second
        // startError() call runs only when the check fails, to fill in the message.
        EXPECT_EQ(startError().rfind(c.error, 0), 0u) << c.what << ": " << startError();
        EXPECT_EQ(*instancePtr, nullptr) << c.what;
        EXPECT_EQ(*translator, nullptr) << c.what;
        EXPECT_EQ(threadCount(), threadsBefore) << c.what;
    }

    // The same loaded library must now start, after four failures in this process.
    pack(QV_TEST_PASSWORD_FILE, {{"testText.txt", "x"}, {"internationalization/internationalization.json", table}});
    auto runtime = getInstance();
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(*instancePtr, runtime);
    EXPECT_EQ(*translator, runtime->translator.get());
    // Other threads may be adding log records, so the buffer is read under its mutex.
    std::lock_guard lock(runtime->logBufferMutex);
    ASSERT_FALSE(runtime->logMessages.empty());
    EXPECT_EQ(runtime->logMessages.front().loggerName, "General");
    EXPECT_EQ(runtime->logMessages.front().message.rfind("Initializing API (", 0), 0u);
}
