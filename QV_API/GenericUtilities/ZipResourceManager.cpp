/*
 * Reads entries of an encrypted zip archive through libzip and serves them from memory by name.
 * OpenZipFile installs an archive and its password, after which AccessResource returns cached
 * bytes or opens, measures and reads the entry. Both hold the same mutex, and the returned
 * pointers lead into the cached vectors.
 */
#include "QV_API/GenericUtilities/ZipResourceManager.h"

#include <zip.h>

#include <fmt/format.h>

#include <stdexcept>

namespace GenericUtilities {

ZipResourceManager::ResourceData::~ResourceData()
{
    if (file)
        zip_fclose(file);
}

ZipResourceManager::~ZipResourceManager()
{
    // Entries before the archive they belong to.
    resourceCache.clear();
    if (archive)
        zip_discard(archive);
}

bool ZipResourceManager::OpenZipFile(const std::string& path, const std::string& pass)
{
    int error = 0;
    // Opening comes before the lock and the swap, so a failure leaves the current archive and
    // cache in use.
    zip_t* opened = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!opened)
        throw std::runtime_error(fmt::format("Error opening zip file: {}, libzip error code: {}", path, error));
    std::lock_guard lock(accessMutex);
    if (archive)
        zip_discard(archive);
    // The cache is keyed by name alone, so entries of the previous archive would otherwise be
    // served for the new one.
    resourceCache.clear();
    archive = opened;
    password = pass;
    return true;
}

const uint8_t* ZipResourceManager::AccessResource(const std::string& name, uint64_t& size)
{
    std::lock_guard lock(accessMutex);
    if (auto cached = resourceCache.find(name); cached != resourceCache.end()) {
        size = cached->second->data.size();
        return cached->second->data.data();
    }
    zip_file_t* entry = archive ? zip_fopen_encrypted(archive, name.c_str(), 0, password.c_str()) : nullptr;
    if (!entry) {
        const int code = archive ? zip_error_code_zip(zip_get_error(archive)) : ZIP_ER_INVAL;
        throw std::runtime_error(fmt::format("error opening file in zip: {}, libzip error: {}", name, code));
    }
    auto resource = std::make_shared<ResourceData>();
    // Ownership passes here, so each throw below also closes the entry.
    resource->file = entry;

    zip_stat_t stat;
    zip_stat_init(&stat);
    // The size field means something only when its valid flag is set.
    if (zip_stat(archive, name.c_str(), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        throw std::runtime_error(fmt::format("error reading zip file {}. (libzip)", name));
    resource->data.resize(stat.size);

    uint64_t done = 0;
    // zip_fread may deliver less than asked, so reading goes on until the full size is reached; an
    // empty entry skips the loop.
    while (done < stat.size) {
        const zip_int64_t n = zip_fread(entry, resource->data.data() + done, stat.size - done);
        if (n <= 0)
            break;
        done += static_cast<uint64_t>(n);
    }
    if (done < stat.size)
        throw std::runtime_error(fmt::format("error reading zip file {}. (libzip)", name)); // entry closed with `resource`

    // Only a complete read is cached, so a failed entry is tried again on the next call.
    resourceCache.emplace(name, resource);
    size = resource->data.size();
    return resource->data.data();
}

} // namespace GenericUtilities
