// The Enttec DMX USB PRO's widget messages over a D2XX handle: 0x7E, label, 16-bit little-endian
// length, data, 0xE7 in both directions; and the ANSI E1.20 RDM messages it carries. Testable on
// its own: bytes in, bytes out, no controller needed.
#pragma once

#include "QV_API/Export.h"

#ifndef SWIG

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"

namespace QV_API_EXPORT Kelvara {

class EnttecProWidget {
public:
    static constexpr uint8_t startByte = 0x7E;
    static constexpr uint8_t endByte = 0xE7;
    static constexpr size_t maxData = 512;
    enum Label : uint8_t {
        Label_GetWidgetParams = 3,
        Label_SendDMX = 6,
        Label_SendRDM = 7,
        Label_GetSerialNumber = 10,
        Label_SendRDMDiscovery = 11,
        Label_RDMDiscoveryReply = 12,
    };

    // One whole message.
    static std::vector<uint8_t> frame(uint8_t label, const uint8_t* data, size_t size);
    // An E1.20 RDM message: 0xCC, 0x01, length (24 + data), destination and source UIDs (48 bits
    // each), transaction number, port id, message count 0, sub-device, command class, parameter id,
    // data length, data, then the 16-bit sum of every byte before it. Most significant byte first.
    static std::vector<uint8_t> rdmPacket(uint64_t destination, uint64_t source, uint8_t transactionNumber,
                                          uint8_t portId, uint16_t subDevice, uint8_t commandClass,
                                          uint16_t parameterId, const std::vector<uint8_t>& data);

    explicit EnttecProWidget(d2xx::FT_HANDLE handle = nullptr) : handle(handle) {}

    // Writes header, data and end byte with one FT_Write each; true only when every byte was
    // written with status FT_OK. Labels 7 and 11 count the RDM transaction number up first.
    bool send(uint8_t label, const uint8_t* data, size_t size);
    // Receives the next message with `label`: bytes before 0x7E and messages of other labels are
    // skipped. False on a read that times out, a length above 512, short data, a wrong end byte,
    // once `deadline` has passed, or once `cancel` is set (checked between reads).
    bool receive(uint8_t label, std::vector<uint8_t>& data, std::chrono::steady_clock::time_point deadline,
                 const std::atomic<bool>* cancel = nullptr);

    d2xx::FT_HANDLE handle;
    // Counts up (wrapping at 256) before every message with label 7 or 11.
    std::atomic<uint8_t> rdmTransactionNumber{0};

private:
    bool readByte(uint8_t& byte);
};

} // namespace Kelvara

#endif
