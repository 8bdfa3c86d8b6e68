// The bundle's "us_resources" section, taken out with objcopy as a tool on MATLAB's side would
// read it: a ZIP with the manifest, a directory entry and the definition, whose Zstandard frame
// lists the keys the loaded bundle answers.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "QV_API_MATLABPackage/BundleCaller.h"

namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged in binary mode; a file that cannot be opened gives an empty string,
// not an error.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns the inflated content of one entry, with the buffer sized from the uncompressed size that
// zip_stat reports. A missing name gives a nine-character marker, which is neither valid JSON nor
// long enough to pass the definition's size check.
std::string entry(zip_t* archive, const char* name)
{
    zip_stat_t st;
    if (zip_stat(archive, name, 0, &st) != 0)
        return "<missing>";
    zip_file_t* file = zip_fopen(archive, name, 0);
    std::string data(st.size, '\0');
    const zip_int64_t n = zip_fread(file, data.data(), st.size);
    zip_fclose(file);
    // zip_fread returns -1 on failure, which would become a huge size_t if cast directly; a short
    // read trims the string to the bytes delivered.
    data.resize(n < 0 ? 0 : size_t(n));
    return data;
}

TEST(ResourceSection, ManifestAndDefinition)
{
    const fs::path dir = fs::temp_directory_path() / ("qv_us_resources_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path zipPath = dir / "us_resources.zip";
    // Without an output name objcopy rewrites its input in place, so the copy goes to the
    // temporary folder and the bundle under test stays untouched.
    const std::string dump = "objcopy --dump-section us_resources='" + zipPath.string() + "' '" + qvtest::bundlePath() +
                             "' '" + (dir / "copy.so").string() + "'";
    ASSERT_EQ(std::system(dump.c_str()), 0);

    int error = 0;
    zip_t* archive = zip_open(zipPath.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr) << "libzip error " << error;
    // The order counts: the loop below compares entry i of the archive with element i here.
    const std::vector<std::pair<std::string, int>> expected{
        {"matlabdata/manifest.json", ZIP_CM_DEFLATE}, {"matlabdata/", ZIP_CM_STORE}, {"matlabdata/BrantelControlData.xml", ZIP_CM_DEFLATE}};
    ASSERT_EQ(zip_get_num_entries(archive, 0), zip_int64_t(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(archive, i, 0, &st), 0);
        EXPECT_EQ(st.name, expected[i].first);
        EXPECT_EQ(st.comp_method, expected[i].second) << st.name;
    }

    const nlohmann::json manifest = nlohmann::json::parse(entry(archive, "matlabdata/manifest.json"));
    EXPECT_EQ(manifest["MATLAB.clibapi"], 1);
    EXPECT_EQ(manifest["MATLAB.definition"], "BrantelControlData.xml");
    EXPECT_EQ(manifest["bundle.symbolic_name"], "clib.BrantelControl");
    EXPECT_EQ(manifest["mw"]["clib"]["clibapi"], 3);
    EXPECT_EQ(manifest["mw"]["clib"]["definition"], "BrantelControlData.xml");
    EXPECT_EQ(manifest["mw"]["clib"]["format"], "BIN");
    EXPECT_EQ(manifest["mw"]["clib"]["libraries"], nlohmann::json::array({"libQV_API_Library_MATLAB.so"}));

    const std::string definition = entry(archive, "matlabdata/BrantelControlData.xml");
    zip_close(archive);
    // Must stop the test here, since substr(18) below throws on anything shorter than 18 bytes.
    ASSERT_GT(definition.size(), 18u);
    // The explicit length keeps the five trailing NUL bytes; built from the bare literal, the
    // string would end after \x06, at 13 characters.
    EXPECT_EQ(definition.substr(0, 18), std::string("CxxFEAst z9z\x06\x00\x00\x00\x00\x00", 18));

    // The frame decodes with the zstd tool, into the keys the bundle answers.
    if (!fs::exists("/usr/bin/zstd"))
        GTEST_SKIP() << "no zstd tool to check the frame with";
    // The temporary stream closes at the end of this statement, so the frame is fully on disk
    // before zstd opens it.
    std::ofstream(dir / "frame.zst", std::ios::binary) << definition.substr(18);
    ASSERT_EQ(std::system(("zstd -q -d -f '" + (dir / "frame.zst").string() + "' -o '" + (dir / "keys.txt").string() + "'").c_str()), 0);
    std::istringstream keys(slurp(dir / "keys.txt"));
    qvtest::Bundle bundle;
    size_t count = 0;
    for (std::string key; std::getline(keys, key); ++count)
        EXPECT_NE(bundle.find(key.c_str()), nullptr) << key;
    // An empty or truncated key list would pass the loop without a single failed lookup; this
    // lower bound catches it.
    EXPECT_GT(count, 1000u);
    fs::remove_all(dir);
}

} // namespace
