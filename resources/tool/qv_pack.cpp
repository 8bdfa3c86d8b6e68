// Builds resources.pak: a zip archive whose entries are AES-256 encrypted with the build's
// password. Usage: qv_pack OUTPUT PASSWORD_FILE SOURCE_ROOT ENTRY...
// An ENTRY of the form NAME=PATH takes a file from outside the source tree (a build-time file of
// the system, such as a font) under the entry name NAME.
// The password is read from a file so it never shows on a command line or in a build log.
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int fail(const std::string& what)
{
    std::cerr << "qv_pack: " << what << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return fail("usage: qv_pack OUTPUT PASSWORD_FILE SOURCE_ROOT ENTRY...");
    const std::string output = argv[1];
    std::ifstream pwFile(argv[2]);
    std::string password;
    std::getline(pwFile, password);
    if (password.empty())
        return fail("empty password file");
    const std::string root = argv[3];

    // Build beside the target and rename, so a failed run never leaves a half-written package.
    const std::string temp = output + ".tmp";
    std::remove(temp.c_str());
    int err = 0;
    zip_t* archive = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!archive)
        return fail("cannot create " + temp + " (libzip error " + std::to_string(err) + ")");

    for (int i = 4; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        const std::string name = eq == std::string::npos ? arg : arg.substr(0, eq);
        const std::string path = eq == std::string::npos ? root + "/" + arg : arg.substr(eq + 1);
        zip_source_t* source = zip_source_file(archive, path.c_str(), 0, -1);
        if (!source) {
            zip_discard(archive);
            return fail("cannot read " + path);
        }
        zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return fail("cannot add " + name);
        }
        if (zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, password.c_str()) < 0) {
            zip_discard(archive);
            return fail("cannot encrypt " + name + ": " + zip_strerror(archive));
        }
    }
    if (zip_close(archive) < 0) {
        std::string why = zip_strerror(archive);
        zip_discard(archive);
        return fail("cannot write package: " + why);
    }
    if (std::rename(temp.c_str(), output.c_str()) != 0)
        return fail("cannot move package into place");
    return 0;
}
