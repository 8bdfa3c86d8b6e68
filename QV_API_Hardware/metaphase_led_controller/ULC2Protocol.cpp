/*
 * Builds the 8-byte datagrams and sorts received bytes against an awaited confirmation, keeping no
 * state, so the caller must pass the same channel and value again when a reply arrives.
 */
#include "QV_API_Hardware/metaphase_led_controller/ULC2Protocol.h"

#include <fmt/format.h>

namespace Kelvara {

void calcPayload(uint32_t value, uint8_t (&payload)[3])
{
    payload[0] = uint8_t(value >> 16);
    payload[1] = uint8_t(value >> 8);
    payload[2] = uint8_t(value);
}

ULC2Datagram ulc2Datagram(int channel, uint8_t code, uint32_t value)
{
    uint8_t payload[3];
    calcPayload(value, payload);
    // Channel 2, code 0xB7 and value 1000 (0x0003E8) give 00 08 01 B7 00 00 03 E8. Bits above 23
    // are dropped silently, so ulc2ValueProblem has to be asked beforehand.
    return {0x00, 0x08, uint8_t(channel - 1), code, 0x00, payload[0], payload[1], payload[2]};
}

std::string ulc2ValueProblem(long long value)
{
    if (value < 0 || value > ULC2_MaxValue)
        return fmt::format("value {} is outside 0 to {}", value, ULC2_MaxValue);
    return {};
}

// The size is tested first, so a short datagram is rejected before its bytes are read by index.
ULC2Reply ulc2ClassifyReply(const uint8_t* data, size_t size, int channel, uint8_t confirmCode, uint32_t value)
{
    // The fixed bytes (0x00 0x08 at the start, 0x00 before the value) make it a confirmation at all.
    if (size != ULC2_DatagramSize || data[0] != 0x00 || data[1] != 0x08 || data[4] != 0x00 ||
        data[2] != uint8_t(channel - 1) || data[3] != confirmCode)
        return ULC2Reply::Unrelated;
    const uint32_t echoed = (uint32_t(data[5]) << 16) | (uint32_t(data[6]) << 8) | uint32_t(data[7]);
    return echoed == value ? ULC2Reply::Matches : ULC2Reply::Mismatch;
}

} // namespace Kelvara
