/*
 * Lists the machine's serial device paths, through a replaceable lister when one is set and
 * through libserialport otherwise. One mutex guards the lister: setting swaps it, polling copies
 * it out. portMatchText is separate and only reduces a path to the part used for comparison.
 */
#include "QV_API_Hardware/SerialPortList.h"

#include <libserialport.h>

#include <filesystem>
#include <mutex>

namespace Kelvara {

namespace {
std::mutex listerMutex;
SerialPortLister& currentLister()
{
    // Never destroyed: a port watchdog may list ports while the process exits.
    static auto* lister = new SerialPortLister();
    return *lister;
}
} // namespace

std::vector<std::string> listSystemSerialPorts()
{
    std::vector<std::string> paths;
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK)
        return paths;
    for (sp_port** p = ports; *p; ++p) {
        if (const char* name = sp_get_port_name(*p))
            paths.emplace_back(name);
    }
    sp_free_port_list(ports);
    return paths;
}

SerialPortLister setSerialPortLister(SerialPortLister lister)
{
    std::lock_guard lock(listerMutex);
    SerialPortLister previous = std::move(currentLister());
    currentLister() = std::move(lister);
    return previous;
}

std::vector<std::string> pollSystemSerialPorts()
{
    SerialPortLister lister;
    {
        // The lock covers only the copy. The lister then runs unlocked, so a slow one does not
        // hold up setSerialPortLister, and one that calls it does not deadlock.
        std::lock_guard lock(listerMutex);
        lister = currentLister();
    }
    return lister ? lister() : listSystemSerialPorts();
}

std::string portMatchText(const std::string& portPath)
{
    const std::string extension = std::filesystem::path(portPath).extension().string();
    return extension.empty() ? portPath : extension;
}

} // namespace Kelvara
