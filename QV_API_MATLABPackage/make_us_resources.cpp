// Writes the bundle's interface description: the ZIP that goes into its "us_resources" section,
// with the manifest and the definition (a header, then one Zstandard frame holding the key table,
// one key per line; MATLAB's own serialised form is not available here).
//
// usage: make_us_resources <out.zip>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QV_API_MATLABPackage/KeyTable.h"

namespace qv::matlab {
const Registry& fullRegistry();
}

namespace {

void putLE(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((value >> (8 * i)) & 0xFF));
}

// A Zstandard frame of raw (stored) blocks: single segment, 8-byte content size, no checksum.
std::string zstdRawFrame(const std::string& content)
{
    std::string frame;
    putLE(frame, 0xFD2FB528u, 4);
    frame.push_back(char(0xE0)); // content size in 8 bytes, single segment
    putLE(frame, content.size(), 8);
    constexpr size_t maxBlock = 128 * 1024;
    size_t at = 0;
    do {
        const size_t n = std::min(maxBlock, content.size() - at);
        const bool last = at + n == content.size();
        putLE(frame, (uint32_t(n) << 3) | (0u << 1) | (last ? 1u : 0u), 3);
        frame.append(content, at, n);
        at += n;
    } while (at < content.size());
    return frame;
}

bool addEntry(zip_t* archive, const char* name, const std::string& data)
{
    zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
    if (!source)
        return false;
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(source);
        return false;
    }
    return zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 9) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <out.zip>\n", argv[0]);
        return 2;
    }
    std::vector<std::string> keys;
    for (const auto& [key, kind] : qv::matlab::fullRegistry().order)
        keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::string listing;
    for (const std::string& key : keys)
        listing += key + "\n";

    // The library this platform builds (.so here, .dylib on the system's own platform).
    nlohmann::ordered_json manifest = {
        {"MATLAB.clibapi", 1},
        {"MATLAB.definition", "BrantelControlData.xml"},
        {"bundle.symbolic_name", "clib.BrantelControl"},
        {"mw",
         {{"clib",
           {{"clibapi", 3}, {"definition", "BrantelControlData.xml"}, {"format", "BIN"}, {"libraries", {"libQV_API_Library_MATLAB.so"}}}}}}};
    const std::string manifestText = manifest.dump();
    std::string definition = "CxxFEAst z9z";
    definition.append("\x06\x00\x00\x00\x00\x00", 6);
    definition += zstdRawFrame(listing);

    int error = 0;
    zip_t* archive = zip_open(argv[1], ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) {
        std::fprintf(stderr, "cannot create %s (libzip error %d)\n", argv[1], error);
        return 1;
    }
    const bool ok = addEntry(archive, "matlabdata/manifest.json", manifestText) && zip_dir_add(archive, "matlabdata", 0) >= 0 &&
                    addEntry(archive, "matlabdata/BrantelControlData.xml", definition);
    if (!ok || zip_close(archive) != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[1], zip_strerror(archive));
        zip_discard(archive);
        return 1;
    }
    return 0;
}
