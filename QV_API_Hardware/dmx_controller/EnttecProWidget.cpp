/*
 * Builds, sends and receives the messages of the USB widget: start byte, label, 16-bit length with
 * the low byte first, data, end byte. The caller opens the handle before send or receive and
 * passes an RDM packet from rdmPacket to send as message data. Nothing here locks, so a caller
 * that needs a request and its reply kept together must hold its own lock.
 */
#include "QV_API_Hardware/dmx_controller/EnttecProWidget.h"

namespace Kelvara {

using namespace d2xx;

// For the 512-byte universe the length bytes are 0x00 and 0x02, and the whole frame has 517 bytes.
std::vector<uint8_t> EnttecProWidget::frame(uint8_t label, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes{startByte, label, uint8_t(size & 0xFF), uint8_t((size >> 8) & 0xFF)};
    bytes.insert(bytes.end(), data, data + size);
    bytes.push_back(endByte);
    return bytes;
}

std::vector<uint8_t> EnttecProWidget::rdmPacket(uint64_t destination, uint64_t source, uint8_t transactionNumber,
                                                uint8_t portId, uint16_t subDevice, uint8_t commandClass,
                                                uint16_t parameterId, const std::vector<uint8_t>& data)
{
    // Writes the low 48 bits, highest byte first. RDM fields use this order, unlike the length in
    // the widget's frame.
    auto uid = [](std::vector<uint8_t>& out, uint64_t value) {
        for (int shift = 40; shift >= 0; shift -= 8)
            out.push_back(uint8_t((value >> shift) & 0xFF));
    };
    // The length counts everything from the start code through the data but not the checksum. With
    // 12 data bytes it is 36 and the packet has 38 bytes; it is a single byte, so data may hold at
    // most 231.
    std::vector<uint8_t> packet{0xCC, 0x01, uint8_t(24 + data.size())};
    uid(packet, destination);
    uid(packet, source);
    packet.push_back(transactionNumber);
    packet.push_back(portId);
    packet.push_back(0); // message count
    packet.push_back(uint8_t(subDevice >> 8));
    packet.push_back(uint8_t(subDevice & 0xFF));
    packet.push_back(commandClass);
    packet.push_back(uint8_t(parameterId >> 8));
    packet.push_back(uint8_t(parameterId & 0xFF));
    packet.push_back(uint8_t(data.size()));
    packet.insert(packet.end(), data.begin(), data.end());
    // Sum modulo 65536 of all bytes so far, finished before its own two bytes are appended.
    uint16_t sum = 0;
    for (uint8_t byte : packet)
        sum = uint16_t(sum + byte);
    packet.push_back(uint8_t(sum >> 8));
    packet.push_back(uint8_t(sum & 0xFF));
    return packet;
}

bool EnttecProWidget::send(uint8_t label, const uint8_t* data, size_t size)
{
    // The packet was built with the number before this step, so the next one gets a new number
    // even if this send fails.
    if (label == Label_SendRDM || label == Label_SendRDMDiscovery)
        ++rdmTransactionNumber;
    if (size > maxData)
        return false;
    // A write cut short by the timeout can still report FT_OK, so the byte count is checked too.
    auto writeAll = [this](const uint8_t* bytes, size_t n) {
        DWORD written = 0;
        const FT_STATUS status = FT_Write(handle, const_cast<uint8_t*>(bytes), DWORD(n), &written);
        return status == FT_OK && written == n;
    };
    const uint8_t header[4] = {startByte, label, uint8_t(size & 0xFF), uint8_t((size >> 8) & 0xFF)};
    if (!writeAll(header, sizeof header))
        return false;
    // Skipped for an empty message, which lets callers pass a null pointer with size 0.
    if (size > 0 && !writeAll(data, size))
        return false;
    const uint8_t end = endByte;
    return writeAll(&end, 1);
}

bool EnttecProWidget::readByte(uint8_t& byte)
{
    DWORD got = 0;
    // A read that times out reports FT_OK with no byte, which counts as failure here.
    return FT_Read(handle, &byte, 1, &got) == FT_OK && got == 1;
}

// Skips input until a start byte followed by the wanted label, then reads that message to its end.
// On false, data is empty; on true it may be empty as well, so callers check the size. Deadline
// and cancel are tested between attempts, not within a message.
bool EnttecProWidget::receive(uint8_t label, std::vector<uint8_t>& data, std::chrono::steady_clock::time_point deadline,
                              const std::atomic<bool>* cancel)
{
    data.clear();
    auto goOn = [&] {
        return std::chrono::steady_clock::now() < deadline && !(cancel && cancel->load());
    };
    while (goOn()) {
        uint8_t byte = 0;
        if (!readByte(byte))
            return false;
        if (byte != startByte)
            continue;
        uint8_t got = 0;
        if (!readByte(got))
            return false;
        if (got != label)
            continue;
        uint8_t low = 0, high = 0;
        if (!readByte(low) || !readByte(high))
            return false;
        const size_t length = size_t(low) | (size_t(high) << 8);
        // Checked before the resize, so a corrupt length neither allocates a large buffer nor
        // waits for data that will not come.
        if (length > maxData)
            return false;
        data.resize(length);
        DWORD read = 0;
        if (length > 0 && (FT_Read(handle, data.data(), DWORD(length), &read) != FT_OK || read != length)) {
            data.clear();
            return false;
        }
        uint8_t end = 0;
        if (!readByte(end) || end != endByte) {
            data.clear();
            return false;
        }
        return true;
    }
    return false;
}

} // namespace Kelvara
