// A simulated Enttec DMX USB PRO behind the D2XX layer's back end: a list of FTDI devices with
// descriptions and serial numbers, of which the widgets parse the host's messages (0x7E, label,
// length, data, 0xE7), answer labels 3 (parameters), 10 (serial number) and 11 (RDM discovery,
// answered with label 12), and record every message and every universe (label 6). Faults on
// request shape the replies or refuse the writes. Other devices record the bytes written to them.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"

namespace qvtest {

// Made with std::make_shared (its open devices share it).
class SimulatedDmxWidget : public Kelvara::d2xx::D2xxBackend, public std::enable_shared_from_this<SimulatedDmxWidget> {
public:
    enum class ReplyFault {
        None,
        NoiseBeforeStart, // garbage bytes, then the correct reply
        ForeignLabel,     // a message of another label instead of the reply
        LengthOverLimit,  // a length field of 600
        BadEndByte,       // 0x00 where 0xE7 belongs
        ShortPayload,     // a well-formed reply with only 2 data bytes
        TruncatedData,    // the length says more than the bytes that follow
        Silence,          // no reply
        LateReply,        // the correct reply, but only after lateBy
    };
    enum class WriteFault {
        None,
        Error, // every write fails
        Stall, // writes take nothing and wait for their timeout
    };
    struct Device {
        std::string description;
        std::string serialNumber;
        bool isWidget = false;
    };
    struct Message {
        uint8_t label = 0;
        std::vector<uint8_t> data;
    };
    using Universe = std::array<uint8_t, 512>;

    // One widget, "DMX USB PRO", serial "EN000001".
    SimulatedDmxWidget();

    void setDevices(std::vector<Device> devices);
    // The reply to requests with `label` (3, 10 or 11).
    void setReplyFault(uint8_t label, ReplyFault fault);
    void setWriteFault(WriteFault fault);
    void setLateBy(std::chrono::milliseconds delay);
    // Models the DMX line: each universe holds the widget for this long, and the next one is only
    // taken once the line is free (a full universe takes about 22.7 ms on DMX512).
    void setWireTime(std::chrono::microseconds wireTime);
    void setWidgetParameters(std::array<uint8_t, 5> parameters);
    void setSerialNumber(uint32_t serial);

    // Every message received by a widget, in order, and the data of every label-6 message.
    std::vector<Message> messages();
    std::vector<Message> messagesWithLabel(uint8_t label);
    std::vector<Universe> universes();
    size_t universeCount();
    // Waits (bounded) until at least `count` universes have arrived.
    bool waitForUniverses(size_t count, std::chrono::milliseconds deadline);
    // Bytes written to the device at `index`, and how often it was opened.
    std::vector<uint8_t> bytesWrittenTo(int index);
    int openCount(int index);
    // Handles of the widget that are open now.
    int openHandles();
    // Forgets the messages, universes and bytes received (a long session would keep every one).
    void clearRecords();

    std::vector<Kelvara::d2xx::D2xxDeviceEntry> listDevices() override;
    std::unique_ptr<Kelvara::d2xx::D2xxDevice> open(int index) override;

private:
    class OpenDevice;
    friend class OpenDevice;
    struct Pending {
        uint8_t byte;
        std::chrono::steady_clock::time_point due;
    };

    void received(int index, const uint8_t* data, size_t size);
    void handleMessage(const Message& message);
    void reply(uint8_t requestLabel, uint8_t label, std::vector<uint8_t> data);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Device> devices;
    std::map<uint8_t, ReplyFault> replyFaults;
    WriteFault writeFault = WriteFault::None;
    std::chrono::milliseconds lateBy{3000};
    std::chrono::microseconds wireTime{0};
    std::chrono::steady_clock::time_point lineFreeAt{};
    std::array<uint8_t, 5> parameters{0x44, 0x01, 9, 1, 40};
    uint32_t serial = 0x12345678;
    std::vector<Message> received_;
    std::vector<Universe> universes_;
    std::deque<Pending> toHost;
    std::vector<uint8_t> parse;
    std::map<int, std::vector<uint8_t>> written;
    std::map<int, int> opens;
    int open_ = 0;
};

} // namespace qvtest
