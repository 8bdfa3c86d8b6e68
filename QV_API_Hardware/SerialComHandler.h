// Timed reads and writes on a SerialComBase port. Every call runs the port's I/O on the
// calling thread, straight on its descriptor (bytes already there are taken without a wait), and
// returns when done, failed or timed out; there is no lock, so one handler is
// used by one thread at a time. Each serial device family derives its own handler from it.
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <string>
#include <vector>

#include "QV_API_Hardware/SerialComBase.h"

namespace QV_API_EXPORT Kelvara {

class SerialComHandler : public SerialComBase {
public:
    std::string lastError;             // last read error or timeout text
    bool timedOut = false;             // the current readN timed out
    int32_t bytesRequested = 0;        // bytes the pending read still wants
    std::vector<uint8_t> receivedBytes; // gathered so far by the current readN
    std::vector<uint8_t> readBuffer;   // buffer of the pending read
    uint32_t readTimeout_US = 1000000; // for subclasses; the base reads take their timeout as argument

    SerialComHandler();
    std::string className() override;
    ~SerialComHandler() override;
    static std::string staticClassName();

    virtual uint64_t write(uint8_t byte);
    virtual uint64_t writeN(std::vector<uint8_t>& bytes);

    // Reads exactly n bytes within one timeout for the whole read and appends them to `out`.
    // After a timeout `out` is untouched and false is returned, or the timeout is thrown.
    bool readN(uint64_t timeout_US, std::vector<uint8_t>& out, uint64_t n, bool throwOnTimeout);
    // Waits up to timeout_US for input and appends what has arrived then, at most `max` bytes, with
    // one read; returns how many (0: timed out). Replies of unknown length are read a piece at a time.
    uint64_t readSome(uint64_t timeout_US, std::vector<uint8_t>& out, uint64_t max);
    // Reads single bytes until one times out; returns how many arrived.
    uint64_t readAll(uint64_t timeout_US, std::vector<uint8_t>& out);
    // One byte (a timeout throws); returns whether it is non-zero.
    bool read(uint64_t timeout_US, uint8_t& byte);
    uint8_t read(uint64_t timeout_US);
    // Appends bytes up to (not including) a zero byte.
    bool readString(uint64_t timeout_US, std::string& text);
    // Replaces `text` with exactly n bytes.
    bool readString(uint64_t timeout_US, std::string& text, uint64_t n);

    void writeUInt8(uint8_t value);
    // Little-endian: low byte, then high byte, as two writes.
    void writeUInt16(uint16_t value);
    // The text's bytes, then one zero byte as a separate write.
    void writeString(const std::string& text);
    // Writes are complete when they return; kept for the device handlers that call it.
    void flush();
    // Drops whatever waits unread on the input, with one non-blocking call (no timed read).
    void discardInput();
    // The port has gone (a read found the end of file, or a read or write an I/O error such as EIO
    // when the far end closed), as opposed to a peer that is merely silent: every later exchange
    // fails too, so a controller disconnects. Cleared when setupSerial opens a port.
    bool portGone() const;
};

} // namespace Kelvara
