// The library flavours export the system's own namespaces only, so hosts that load them beside
// their own Boost, spdlog, fmt, nlohmann or jsoncpp (MATLAB, Python) see no second copy.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The defined dynamic symbols of a shared library, mangled and demangled, as nm lists them.
std::vector<std::string> exportedSymbols(const std::string& path, bool demangle)
{
    const std::string command =
        std::string("nm -D --defined-only ") + (demangle ? "-C " : "") + "'" + path + "' 2>/dev/null";
    std::vector<std::string> symbols;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return symbols;
    char line[8192];
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        // "<address> <type> <name>"
        const size_t name = text.find(' ', text.find(' ') + 1);
        if (name != std::string::npos)
            symbols.push_back(text.substr(name + 1));
    }
    pclose(pipe);
    return symbols;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class ExportedSymbols : public testing::TestWithParam<const char*> {
protected:
    std::string path() const { return std::string(QV_TEST_BINARY_DIR "/lib/libQV_API_Library_") + GetParam() + ".so"; }
};

TEST_P(ExportedSymbols, OnlyTheSystemsOwnNamespaces)
{
    const std::vector<std::string> mangled = exportedSymbols(path(), false);
    ASSERT_FALSE(mangled.empty()) << "no symbols listed for " << path();
    // Nested names, vtables, type info, thunks and guard variables of the two namespaces, and of
    // the motion-library layer (zaber::motion), our own stand-in that tests drive directly.
    const std::vector<std::string> ours = {"_ZN7Kelvara", "_ZNK7Kelvara", "_ZTVN7Kelvara", "_ZTIN7Kelvara",
                                           "_ZTSN7Kelvara", "_ZTTN7Kelvara", "_ZThn", "_ZTv", "_ZGVN7Kelvara",
                                           "_ZN16GenericUtilities", "_ZNK16GenericUtilities",
                                           "_ZTVN16GenericUtilities", "_ZTIN16GenericUtilities",
                                           "_ZTSN16GenericUtilities", "_ZN5zaber6motion", "_ZNK5zaber6motion",
                                           "_ZTVN5zaber6motion", "_ZTIN5zaber6motion", "_ZTSN5zaber6motion"};
    for (const std::string& symbol : mangled) {
        bool own = false;
        for (const std::string& prefix : ours)
            own = own || startsWith(symbol, prefix);
        // A thunk is ours when it leads to one of our classes.
        if (own && (startsWith(symbol, "_ZThn") || startsWith(symbol, "_ZTv")))
            own = symbol.find("7Kelvara") != std::string::npos || symbol.find("16GenericUtilities") != std::string::npos ||
                  symbol.find("5zaber6motion") != std::string::npos;
        EXPECT_TRUE(own) << symbol;
    }

    const std::vector<std::string> readable = exportedSymbols(path(), true);
    for (const char* foreign : {"boost::", "spdlog::", "fmt::", "nlohmann::", "Json::", "mosqpp::", "asio::"}) {
        for (const std::string& symbol : readable) {
            // The entity's own name, before its parameter list.
            const std::string entity = symbol.substr(0, symbol.find('('));
            EXPECT_FALSE(startsWith(entity, foreign) || entity.find(" " + std::string(foreign)) != std::string::npos)
                << symbol;
        }
    }
    bool hasControlSystem = false;
    for (const std::string& symbol : readable)
        hasControlSystem = hasControlSystem || startsWith(symbol, "Kelvara::ControlSystem::ControlSystem()");
    EXPECT_TRUE(hasControlSystem) << "the public API is not exported";
}

INSTANTIATE_TEST_SUITE_P(Flavours, ExportedSymbols, testing::Values("NATIVE", "MATLAB", "PYTHON", "JAVASCRIPT"));

} // namespace
