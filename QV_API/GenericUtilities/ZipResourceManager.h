// Read-only access to the password-protected resource package ("resources.pak"). Each entry is
// read once and kept in memory for the life of the manager. Any thread may call it: the window,
// scripts connecting devices and the runtime share one manager.
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct zip;
struct zip_file;

namespace QV_API_EXPORT GenericUtilities {

class ZipResourceManager {
public:
    // One entry read from the package; owns the opened entry until destroyed.
    class ResourceData {
    public:
        zip_file* file = nullptr;
        std::vector<uint8_t> data;
        virtual ~ResourceData();
    };

    std::string password;
    zip* archive = nullptr;
    std::map<std::string, std::shared_ptr<ResourceData>> resourceCache;

    ZipResourceManager() = default;
    ZipResourceManager(const ZipResourceManager&) = delete;
    ZipResourceManager& operator=(const ZipResourceManager&) = delete;
    virtual ~ZipResourceManager();

    // Opens the package read-only; throws std::runtime_error when it cannot (never returns false).
    bool OpenZipFile(const std::string& path, const std::string& password);
    // The whole content of the entry (no terminating zero), cached; valid while the manager lives.
    // Throws std::runtime_error when the entry cannot be opened or read.
    const uint8_t* AccessResource(const std::string& name, uint64_t& size);

private:
    // Guards the cache and the archive: libzip's reads of one archive must not overlap.
    std::mutex accessMutex;
};

} // namespace GenericUtilities
