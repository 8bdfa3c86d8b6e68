// The device-chain emulator as a program, for tests in other languages: a linear stage (0 to
// 15 mm) at address 1 and a rotary one at address 2 on a pseudo-terminal; with the argument "ktr",
// the KTR stand's two linear stages instead (Z, 0 to 1200 mm, at 1; X, 0 to 300 mm, at 2). Prints the port's path
// and the folder it is linked in, runs until its standard input closes, then prints every request
// it received as "address axis command".
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/ZaberEmulator.h"

int main(int argc, char** argv)
{
    using qvtest::ZaberEmulator;
    const bool ktr = argc > 1 && std::strcmp(argv[1], "ktr") == 0;
    ZaberEmulator chain(ktr ? std::vector<ZaberEmulator::DeviceConfig>{ZaberEmulator::linearDevice(1, 1200),
                                                                       ZaberEmulator::linearDevice(2, 300)}
                            : std::vector<ZaberEmulator::DeviceConfig>{ZaberEmulator::linearDevice(1, 15),
                                                                       ZaberEmulator::rotaryDevice(2)},
                        "ttyZaber");
    std::printf("%s\n%s\n", chain.devicePath().c_str(), chain.linkFolder().c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (const auto& r : chain.requests())
        std::printf("%d %d %s\n", r.address, r.axis, r.command.c_str());
    return 0;
}
