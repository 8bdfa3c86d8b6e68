#include "QV_API/Runtime.h"
#include "QV_API/RuntimeInternal.h"

#include <dlfcn.h>

#include <csignal>
#include <cstdio>
#include <iostream>

namespace Kelvara {

std::string getRuntimeLibraryPath()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&getRuntimeLibraryPath), &info) == 0 || !info.dli_fname)
        return {};
    std::printf("QV_API_Library Loaded from path = %s\n", info.dli_fname);
    std::fflush(stdout);
    return info.dli_fname;
}

std::string getRuntimeDependancyPath()
{
    const std::string library = getRuntimeLibraryPath();
    const auto slash = library.rfind('/');
    return slash == std::string::npos ? std::string() : library.substr(0, slash + 1);
}

void signalHandler(int signum)
{
    std::cout << "Interrupt signal (" << signum << ") received" << std::endl;
    Internal::printStackTrace(true);
    std::signal(signum, SIG_DFL);
    std::raise(signum);
}

} // namespace Kelvara
