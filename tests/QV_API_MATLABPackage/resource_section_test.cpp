// The bundle's "us_resources" section, taken out with objcopy as a tool on MATLAB's side would
// read it (its binary output and its section dump): a ZIP with the manifest, a directory entry and
// the definition, whose Zstandard frame lists the keys the loaded bundle answers and the
// enumerations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "QV_API_MATLABPackage/BundleCaller.h"
#include "tests/QV_API_MATLABPackage/Definition.h"

namespace {

namespace fs = std::filesystem;
using namespace qvtest;

TEST(ResourceSection, ManifestAndDefinition)
{
    const fs::path dir = fs::temp_directory_path() / ("qv_us_resources_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Both ways of taking a section out give the same archive: the section is allocated.
    const std::string dumped = extractSection(bundlePath(), false, dir);
    const std::string binary = extractSection(bundlePath(), true, dir);
    ASSERT_GT(binary.size(), 0u) << "objcopy -O binary --only-section gave nothing";
    EXPECT_EQ(binary, dumped);

    const std::vector<ZipEntry> entries = zipEntries(binary);
    const std::vector<std::pair<std::string, int>> expected{
        {"matlabdata/manifest.json", ZIP_CM_DEFLATE}, {"matlabdata/", ZIP_CM_STORE}, {"matlabdata/BrantelControlData.xml", ZIP_CM_DEFLATE}};
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i].first);
        EXPECT_EQ(entries[i].method, expected[i].second) << entries[i].name;
    }

    const nlohmann::json manifest = nlohmann::json::parse(entryNamed(entries, "matlabdata/manifest.json").data);
    EXPECT_EQ(manifest["MATLAB.clibapi"], 1);
    EXPECT_EQ(manifest["MATLAB.definition"], "BrantelControlData.xml");
    EXPECT_EQ(manifest["bundle.symbolic_name"], "clib.BrantelControl");
    EXPECT_EQ(manifest["mw"]["clib"]["clibapi"], 3);
    EXPECT_EQ(manifest["mw"]["clib"]["definition"], "BrantelControlData.xml");
    EXPECT_EQ(manifest["mw"]["clib"]["format"], "BIN");
    EXPECT_EQ(manifest["mw"]["clib"]["libraries"], nlohmann::json::array({"libQV_API_Library_MATLAB.so"}));

    const std::string definition = entryNamed(entries, "matlabdata/BrantelControlData.xml").data;
    ASSERT_GT(definition.size(), 18u);
    EXPECT_EQ(definition.substr(0, 18), std::string("CxxFEAst z9z\x06\x00\x00\x00\x00\x00", 18));

    // The frame decodes with the zstd tool, into the keys the bundle answers and the enumerations.
    if (!fs::exists("/usr/bin/zstd"))
        GTEST_SKIP() << "no zstd tool to check the frame with";
    std::ofstream(dir / "frame.zst", std::ios::binary) << definition.substr(18);
    ASSERT_EQ(std::system(("zstd -q -d -f '" + (dir / "frame.zst").string() + "' -o '" + (dir / "keys.txt").string() + "'").c_str()), 0);
    const Definition parsed = parseDefinition(slurp(dir / "keys.txt"));
    Bundle bundle;
    for (const std::string& key : parsed.keys)
        EXPECT_NE(bundle.find(key.c_str()), nullptr) << key;
    EXPECT_GT(parsed.keys.size(), 1000u);

    // The enumerations the headers declare, the DMX and RDM values among them.
    for (const char* name : {"Kelvara::KinoFlo_Personalities", "Kelvara::ExoLightDriveMode", "Kelvara::ExoLightTriggerType",
                             "Kelvara::PellixPuck_LEDPatterns", "Kelvara::MovementCommandPackage::Units", "Kelvara::DMXCodes",
                             "Kelvara::RDMCommandClassCommands", "Kelvara::RDM_UIDS", "Kelvara::RDM_SUB_CODES", "Kelvara::RDM_PIDS"})
        EXPECT_FALSE(parsed.enumerations.count(name) == 0 || parsed.enumerations.at(name).empty()) << name;
    using Items = std::vector<std::pair<std::string, int64_t>>;
    EXPECT_EQ(parsed.enumerations.at("Kelvara::RDM_UIDS"),
              (Items{{"RDM_BROADCAST_ALL_DEVICES_ID", 0xFFFFFFFFFFFFll}, {"RDM_SUB_DEVICE_ALL_CALL", 0xFFFF}}));
    EXPECT_EQ(parsed.enumerations.at("Kelvara::DMXCodes"), (Items{{"DMX_START_CODE", 0}}));
    EXPECT_EQ(parsed.enumerations.at("Kelvara::MovementCommandPackage::Units"), (Items{{"Units_Millimeters", 0}, {"Units_Degrees", 1}}));
    fs::remove_all(dir);
}

} // namespace
