// Loaded by Python tests with ctypes: lets the port watchdog of the Python flavour list a folder
// of pseudo-terminal links, as the C++ tests do, since a pty is not a serial port the system lists.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "QV_API_Hardware/SerialPortList.h"

extern "C" __attribute__((visibility("default"))) void qv_list_ports_in_folder(const char* folder)
{
    if (!folder || !*folder) {
        Kelvara::setSerialPortLister(nullptr);
        return;
    }
    Kelvara::setSerialPortLister([path = std::string(folder)] {
        std::vector<std::string> paths;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(path, ec))
            paths.push_back(entry.path().string());
        std::sort(paths.begin(), paths.end());
        return paths;
    });
}
