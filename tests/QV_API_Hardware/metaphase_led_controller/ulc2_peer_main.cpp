// The ULC2 peer for scripts: prints its port, then answers "received" on standard input with one
// line of hex per datagram received so far and a line "end". Ends when standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "support/Ulc2Peer.h"

int main()
{
    qvtest::Ulc2Peer peer;
    std::cout << peer.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "received")
            continue;
        for (const auto& datagram : peer.received()) {
            for (uint8_t byte : datagram) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", byte);
                std::cout << hex;
            }
            std::cout << '\n';
        }
        std::cout << "end" << std::endl;
    }
    return 0;
}
