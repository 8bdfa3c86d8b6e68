// The bundle's interface description as a tool on MATLAB's side reads it: the section
// "us_resources" taken out with objcopy, a ZIP holding the manifest and the definition, whose
// Zstandard frame lists the keys and the enumerations.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

inline std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The section's bytes, through objcopy's binary output (allocated sections only) or its
// section dump.
inline std::string extractSection(const std::string& bundle, bool binaryOutput, const std::filesystem::path& dir)
{
    const std::filesystem::path out = dir / (binaryOutput ? "binary.zip" : "dumped.zip");
    const std::string command =
        binaryOutput ? "objcopy -O binary --only-section=us_resources '" + bundle + "' '" + out.string() + "'"
                     : "objcopy --dump-section us_resources='" + out.string() + "' '" + bundle + "' '" + (dir / "copy.so").string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
    return slurp(out);
}

struct ZipEntry {
    std::string name;
    int method;
    std::string data;
};

inline std::vector<ZipEntry> zipEntries(const std::string& bytes)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
        if (source)
            zip_source_free(source);
        throw std::runtime_error("not a ZIP archive");
    }
    std::vector<ZipEntry> entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, zip_uint64_t(i), 0, &st);
        std::string data(st.size, '\0');
        if (zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0)) {
            const zip_int64_t n = zip_fread(file, data.data(), st.size);
            data.resize(n < 0 ? 0 : size_t(n));
            zip_fclose(file);
        }
        entries.push_back({st.name, int(st.comp_method), std::move(data)});
    }
    zip_close(archive);
    return entries;
}

// The content of a Zstandard frame of raw blocks (what the bundle's build writes).
inline std::string rawFrameContent(const std::string& frame)
{
    auto byte = [&](size_t i) { return uint64_t(static_cast<unsigned char>(frame.at(i))); };
    if (frame.size() < 13 || (byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) != 0xFD2FB528u || byte(4) != 0xE0)
        throw std::runtime_error("not a frame of the expected form");
    std::string content;
    for (size_t at = 13;;) {
        const uint64_t header = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16;
        if (((header >> 1) & 3) != 0)
            throw std::runtime_error("not a raw block");
        const size_t n = size_t(header >> 3);
        content.append(frame, at + 3, n);
        at += 3 + n;
        if (header & 1)
            return content;
    }
}

struct Definition {
    std::vector<std::string> keys;
    // Enumeration name -> enumerators (name, value), in declaration order.
    std::map<std::string, std::vector<std::pair<std::string, int64_t>>> enumerations;
};

inline Definition parseDefinition(const std::string& listing)
{
    Definition d;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("enum ", 0) != 0) {
            d.keys.push_back(line);
            continue;
        }
        std::istringstream words(line.substr(5));
        std::string name, item;
        words >> name;
        auto& items = d.enumerations[name];
        while (words >> item) {
            const size_t eq = item.find('=');
            items.emplace_back(item.substr(0, eq), std::stoll(item.substr(eq + 1)));
        }
    }
    return d;
}

inline const ZipEntry& entryNamed(const std::vector<ZipEntry>& entries, const std::string& name)
{
    for (const ZipEntry& e : entries)
        if (e.name == name)
            return e;
    throw std::runtime_error("no entry " + name);
}

// The definition of the bundle at `bundle`, read through objcopy's binary output.
inline Definition bundleDefinition(const std::string& bundle, const std::filesystem::path& dir)
{
    const auto entries = zipEntries(extractSection(bundle, true, dir));
    const std::string& data = entryNamed(entries, "matlabdata/BrantelControlData.xml").data;
    return parseDefinition(rawFrameContent(data.substr(18)));
}

} // namespace qvtest
