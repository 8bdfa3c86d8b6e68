// The ULC2 datagram layout and the rule that ties a confirmation to its request, without sockets.
#include <gtest/gtest.h>

#include <vector>

#include "QV_API_Hardware/metaphase_led_controller/ULC2Protocol.h"

using namespace Kelvara;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the datagram builder, the value range check and the reply classifier as pure functions,
// comparing their results with literal expectations. The layout and reply tests walk a table and
// attach the row to each failure, so one bad row does not hide the others. This helper copies a
// datagram into a vector so that it can be compared with a row's expected bytes.
Bytes bytes(const ULC2Datagram& d) { return Bytes(d.begin(), d.end()); }

TEST(Ulc2Datagram, LayoutIsHeaderChannelCodeAndBigEndianValue)
{
    struct Row {
        int channel;
        uint8_t code;
        uint32_t value;
        Bytes expected;
    };
    // Channels count from 1 for the caller but from 0 in the third byte, so channel 2 is sent as
    // 0x01. The value fills the last three bytes, high byte first: 110 ends in 0x6E, and 0x123456
    // becomes 12 34 56. Even 0xFFFFFF leaves the fifth byte at 0.
    const Row rows[] = {
        {1, 0xB7, 110, {0x00, 0x08, 0x00, 0xB7, 0x00, 0x00, 0x00, 0x6E}},
        {2, 0xDF, 4, {0x00, 0x08, 0x01, 0xDF, 0x00, 0x00, 0x00, 0x04}},
        {1, 0xD3, 0x123456, {0x00, 0x08, 0x00, 0xD3, 0x00, 0x12, 0x34, 0x56}},
        {2, 0xC3, 0xFFFFFF, {0x00, 0x08, 0x01, 0xC3, 0x00, 0xFF, 0xFF, 0xFF}},
        {2, 0xB6, 0, {0x00, 0x08, 0x01, 0xB6, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(bytes(ulc2Datagram(row.channel, row.code, row.value)), row.expected)
            << "channel " << row.channel << " code " << int(row.code) << " value " << row.value;
}

TEST(Ulc2Datagram, ValuesOutsideTheTwentyFourBitFieldAreNamed)
{
    EXPECT_EQ(ulc2ValueProblem(0), "");
    EXPECT_EQ(ulc2ValueProblem(0xFFFFFF), "");
    // 0x1000000 is 16777216, the first number that needs a 25th bit.
    EXPECT_EQ(ulc2ValueProblem(0x1000000), "value 16777216 is outside 0 to 16777215");
    EXPECT_EQ(ulc2ValueProblem(-1), "value -1 is outside 0 to 16777215");
}

TEST(Ulc2Datagram, OnlyAnEightByteEchoWithItsFixedBytesOfTheSameChannelAndCodeIsTheConfirmation)
{
    // Awaiting channel 2, confirmation code 0xD8, value 7.
    const Bytes echo{0x00, 0x08, 0x01, 0xD8, 0x00, 0x00, 0x00, 0x07};
    struct Row {
        const char* what;
        Bytes reply;
        ULC2Reply expected;
    };
    // Mismatch requires the length, fixed bytes, channel and code to be right and the value alone
    // to differ. Any other deviation is Unrelated, even when the value is the awaited 7.
    const Row rows[] = {
        {"the echo", echo, ULC2Reply::Matches},
        {"another value", {0x00, 0x08, 0x01, 0xD8, 0x00, 0x00, 0x00, 0x08}, ULC2Reply::Mismatch},
        {"a value differing in its high byte", {0x00, 0x08, 0x01, 0xD8, 0x00, 0x01, 0x00, 0x07}, ULC2Reply::Mismatch},
        {"the other channel", {0x00, 0x08, 0x00, 0xD8, 0x00, 0x00, 0x00, 0x07}, ULC2Reply::Unrelated},
        {"another setting's code", {0x00, 0x08, 0x01, 0xB6, 0x00, 0x00, 0x00, 0x07}, ULC2Reply::Unrelated},
        {"the set code", {0x00, 0x08, 0x01, 0xD9, 0x00, 0x00, 0x00, 0x07}, ULC2Reply::Unrelated},
        {"a short datagram", Bytes(echo.begin(), echo.end() - 1), ULC2Reply::Unrelated},
        {"a long datagram", {0x00, 0x08, 0x01, 0xD8, 0x00, 0x00, 0x00, 0x07, 0x00}, ULC2Reply::Unrelated},
        {"an empty datagram", {}, ULC2Reply::Unrelated},
        // Wrong fixed bytes: not a confirmation at all.
        {"a wrong first byte", {0x01, 0x08, 0x01, 0xD8, 0x00, 0x00, 0x00, 0x07}, ULC2Reply::Unrelated},
        {"a wrong second byte", {0x00, 0x09, 0x01, 0xD8, 0x00, 0x00, 0x00, 0x07}, ULC2Reply::Unrelated},
        {"a fifth byte that is not 0", {0x00, 0x08, 0x01, 0xD8, 0x05, 0x00, 0x00, 0x07}, ULC2Reply::Unrelated},
    };
    // An empty vector may return a null data(), so the size has to be judged before any byte is
    // read.
    for (const Row& row : rows)
        EXPECT_EQ(ulc2ClassifyReply(row.reply.data(), row.reply.size(), 2, 0xD8, 7), row.expected) << row.what;
}

} // namespace
