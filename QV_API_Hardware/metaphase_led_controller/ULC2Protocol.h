// The ULC2's datagrams: a set datagram carries a value, a confirmation request asks the device to
// echo the value it holds, and the confirmation is that echo. All three are 8 bytes:
//   0x00 0x08, channel - 1, command code, 0x00, value (24 bits, most significant byte first).
// No sockets here: this is the byte layout and the matching rule, testable on its own.
#pragma once

#include "QV_API/Export.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace QV_API_EXPORT Kelvara {

// Set and confirmation codes of each setting.
enum MetaphaseCommandCodes : uint8_t {
    ULC2_SetDriveMode = 0xDF,
    ULC2_ConfirmDriveMode = 0xE1,
    ULC2_SetOutputEnabled = 0xDC,
    ULC2_ConfirmOutputEnabled = 0xDE,
    ULC2_SetDCCurrentLimit = 0xBB,
    ULC2_ConfirmDCCurrentLimit = 0xBA,
    ULC2_SetStrobeTriggerPeriodLimit = 0xD7,
    ULC2_ConfirmStrobeTriggerPeriodLimit = 0xD6,
    ULC2_SetStrobePulseWidthLimit = 0xCB,
    ULC2_ConfirmStrobePulseWidthLimit = 0xCA,
    ULC2_SetStrobeCurrentLimit = 0xC3,
    ULC2_ConfirmStrobeCurrentLimit = 0xC2,
    ULC2_SetVoltageLimit = 0xDB,
    ULC2_ConfirmVoltageLimit = 0xDA,
    ULC2_SetDCCurrent = 0xB7,
    ULC2_ConfirmDCCurrent = 0xB6,
    ULC2_SetStrobeCurrent = 0xBF,
    ULC2_ConfirmStrobeCurrent = 0xBE,
    ULC2_SetStrobePulseWidth = 0xC7,
    ULC2_ConfirmStrobePulseWidth = 0xC6,
    ULC2_SetStrobeTriggerPeriod = 0xD3,
    ULC2_ConfirmStrobeTriggerPeriod = 0xD2,
    ULC2_SetStrobeTriggerDelay = 0xCF,
    ULC2_ConfirmStrobeTriggerDelay = 0xCE,
    ULC2_SetVoltage = 0xD9,
    ULC2_ConfirmVoltage = 0xD8,
};

// Drive-mode values the device takes (not the ExoLightDriveMode numbers).
constexpr int ULC2_DriveModeDC = 3;
constexpr int ULC2_DriveModeStrobe = 4;
constexpr int ULC2_DriveModeVoltage = 5;

constexpr size_t ULC2_DatagramSize = 8;
// The largest value the 24-bit field holds.
constexpr int ULC2_MaxValue = 0xFFFFFF;

using ULC2Datagram = std::array<uint8_t, ULC2_DatagramSize>;

// The 24-bit big-endian form of `value` (bits 16-23, 8-15, 0-7).
void calcPayload(uint32_t value, uint8_t (&payload)[3]);

// A set datagram (value) or a confirmation request (value 0) for `channel` (1 or 2).
ULC2Datagram ulc2Datagram(int channel, uint8_t code, uint32_t value);

// Why `value` cannot be sent, or "" when it fits the 24-bit field.
std::string ulc2ValueProblem(long long value);

// What a received datagram says about an awaited confirmation.
enum class ULC2Reply {
    Unrelated, // not a confirmation of this channel and code (wrong size, wrong fixed bytes or other
               // setting): ignored
    Matches,   // the confirmation, echoing the value sent
    Mismatch,  // the confirmation, echoing another value
};
ULC2Reply ulc2ClassifyReply(const uint8_t* data, size_t size, int channel, uint8_t confirmCode, uint32_t value);

} // namespace Kelvara
