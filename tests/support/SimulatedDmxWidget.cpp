/*
 * Plays USB devices as a host driver sees them, with a DMX widget that answers framed messages. A
 * write on an open handle goes to received, which cuts the byte stream into messages, and on to
 * handleMessage, which records each one and may have reply queue bytes with a due time; read takes
 * them from that queue. Handles and tests share this state under one non-recursive mutex, and one
 * condition variable announces handled messages and closed handles. received and handleMessage
 * lock the mutex themselves, while reply expects it to be held.
 */
#include "support/SimulatedDmxWidget.h"

#include <algorithm>
#include <thread>

namespace qvtest {

using Clock = std::chrono::steady_clock;
using namespace Kelvara::d2xx;

// One open handle. It shares ownership of the simulator, so the mutex and queues it uses outlive
// it even if the test lets go of the simulator first.
class SimulatedDmxWidget::OpenDevice : public D2xxDevice {
public:
    OpenDevice(std::shared_ptr<SimulatedDmxWidget> owner, int index) : owner(std::move(owner)), index(index) {}
    ~OpenDevice() override { close(); }

    bool write(const uint8_t* data, size_t size, size_t& written, std::chrono::milliseconds timeout) override
    {
        written = 0;
        {
            std::unique_lock lock(owner->mutex);
            if (closed || owner->writeFault == WriteFault::Error)
                return false;
            if (owner->writeFault == WriteFault::Stall) {
                // The wait gives up the mutex, so close can run on another thread and end the
                // stall early. A timeout counts as success with written still 0; a close counts as
                // failure.
                owner->changed.wait_for(lock, timeout, [&] { return closed; });
                return !closed;
            }
        }
        // Called after the lock's scope has ended: received locks the same mutex and may sleep for
        // the line.
        owner->received(index, data, size);
        written = size;
        return true;
    }

    int read(uint8_t* data, size_t size, std::chrono::milliseconds wait) override
    {
        std::unique_lock lock(owner->mutex);
        const auto end = Clock::now() + wait;
        // Only the front byte is examined, so a late reply also holds back whatever was queued
        // behind it.
        auto due = [&] { return !owner->toHost.empty() && owner->toHost.front().due <= Clock::now(); };
        // Due bytes are tested before the deadline, so a read with a zero wait still returns what
        // is already there.
        while (!closed && !due()) {
            // A late byte is waited for only until its time or the end of this read.
            auto until = end;
            if (!owner->toHost.empty())
                until = std::min(until, owner->toHost.front().due);
            if (Clock::now() >= end)
                break;
            owner->changed.wait_until(lock, until);
        }
        // A close wins over bytes still queued: -1 means closed, while 0 means nothing came due in
        // time.
        if (closed)
            return -1;
        size_t n = 0;
        while (n < size && due()) {
            data[n++] = owner->toHost.front().byte;
            owner->toHost.pop_front();
        }
        return int(n);
    }

    // Drops unread replies, including late ones not yet due. The second flag has no effect, since
    // writes are not buffered here.
    bool purge(bool rx, bool) override
    {
        std::lock_guard lock(owner->mutex);
        if (rx && isWidget())
            owner->toHost.clear();
        return !closed;
    }
    bool driverVersion(uint32_t& version) override
    {
        version = 0x00020C24;
        return true;
    }
    bool latencyTimer(uint8_t& latency_ms) override
    {
        latency_ms = 16;
        return true;
    }
    // May run twice, explicitly and from the destructor; the closed flag keeps the handle from
    // being counted down again. The notification wakes a read or stalled write waiting on another
    // thread.
    void close() override
    {
        std::lock_guard lock(owner->mutex);
        if (!closed && isWidget())
            --owner->open_;
        closed = true;
        owner->changed.notify_all();
    }

private:
    // Needs the owner's mutex held. An index beyond the current list counts as no widget.
    bool isWidget() const { return size_t(index) < owner->devices.size() && owner->devices[size_t(index)].isWidget; }

    std::shared_ptr<SimulatedDmxWidget> owner;
    int index;
    bool closed = false;
};

SimulatedDmxWidget::SimulatedDmxWidget() : devices{{"DMX USB PRO", "EN000001", true}} {}

void SimulatedDmxWidget::setDevices(std::vector<Device> list)
{
    std::lock_guard lock(mutex);
    devices = std::move(list);
}
// Stays in force for the label until set again; replies already queued are unchanged.
void SimulatedDmxWidget::setReplyFault(uint8_t label, ReplyFault fault)
{
    std::lock_guard lock(mutex);
    replyFaults[label] = fault;
}
void SimulatedDmxWidget::setWriteFault(WriteFault fault)
{
    std::lock_guard lock(mutex);
    writeFault = fault;
}
void SimulatedDmxWidget::setLateBy(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex);
    lateBy = delay;
}
void SimulatedDmxWidget::setWireTime(std::chrono::microseconds time)
{
    std::lock_guard lock(mutex);
    wireTime = time;
}
void SimulatedDmxWidget::setWidgetParameters(std::array<uint8_t, 5> values)
{
    std::lock_guard lock(mutex);
    parameters = values;
}
void SimulatedDmxWidget::setSerialNumber(uint32_t value)
{
    std::lock_guard lock(mutex);
    serial = value;
}

std::vector<SimulatedDmxWidget::Message> SimulatedDmxWidget::messages()
{
    std::lock_guard lock(mutex);
    return received_;
}
std::vector<SimulatedDmxWidget::Message> SimulatedDmxWidget::messagesWithLabel(uint8_t label)
{
    std::vector<Message> found;
    // messages() locks for itself and returns a copy, so no lock is held here and moving out of
    // the elements leaves the records intact.
    for (Message& m : messages())
        if (m.label == label)
            found.push_back(std::move(m));
    return found;
}
std::vector<SimulatedDmxWidget::Universe> SimulatedDmxWidget::universes()
{
    std::lock_guard lock(mutex);
    return universes_;
}
size_t SimulatedDmxWidget::universeCount()
{
    std::lock_guard lock(mutex);
    return universes_.size();
}
// Counts universes since the last clearRecords, so it returns at once if enough are already there,
// and false when the deadline passes first.
bool SimulatedDmxWidget::waitForUniverses(size_t count, std::chrono::milliseconds deadline)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return universes_.size() >= count; });
}
std::vector<uint8_t> SimulatedDmxWidget::bytesWrittenTo(int index)
{
    std::lock_guard lock(mutex);
    return written[index];
}
int SimulatedDmxWidget::openCount(int index)
{
    std::lock_guard lock(mutex);
    return opens[index];
}
int SimulatedDmxWidget::openHandles()
{
    std::lock_guard lock(mutex);
    return open_;
}

// Open counts, unread replies and a partly received message are kept.
void SimulatedDmxWidget::clearRecords()
{
    std::lock_guard lock(mutex);
    received_.clear();
    universes_.clear();
    written.clear();
}

std::vector<D2xxDeviceEntry> SimulatedDmxWidget::listDevices()
{
    std::lock_guard lock(mutex);
    std::vector<D2xxDeviceEntry> entries;
    for (const Device& d : devices)
        entries.push_back({d.description, d.serialNumber});
    return entries;
}

std::unique_ptr<D2xxDevice> SimulatedDmxWidget::open(int index)
{
    std::lock_guard lock(mutex);
    if (index < 0 || size_t(index) >= devices.size())
        return nullptr;
    ++opens[index];
    if (devices[size_t(index)].isWidget) {
        ++open_;
        // A message cut off on an earlier handle must not be joined to the first bytes of this
        // one.
        parse.clear();
    }
    return std::make_unique<OpenDevice>(shared_from_this(), index);
}

void SimulatedDmxWidget::received(int index, const uint8_t* data, size_t size)
{
    std::vector<Message> complete;
    std::chrono::microseconds hold{0};
    {
        std::lock_guard lock(mutex);
        // Recorded before the widget check, so devices of other kinds keep their bytes too.
        written[index].insert(written[index].end(), data, data + size);
        if (size_t(index) >= devices.size() || !devices[size_t(index)].isWidget)
            return;
        parse.insert(parse.end(), data, data + size);
        // Complete messages leave the parse buffer; bytes before a start byte are dropped.
        for (;;) {
            auto start = std::find(parse.begin(), parse.end(), uint8_t(0x7E));
            parse.erase(parse.begin(), start);
            // The length field is only readable once four bytes are in; an incomplete message
            // stays in the buffer for the next write.
            if (parse.size() < 4)
                break;
            // Low byte first: 0x01 0x02 gives 1 + 512 = 513, and with four header bytes and the
            // end byte the message takes 518.
            const size_t length = size_t(parse[2]) | (size_t(parse[3]) << 8);
            if (parse.size() < length + 5)
                break;
            Message m;
            m.label = parse[1];
            m.data.assign(parse.begin() + 4, parse.begin() + 4 + long(length));
            const bool wellEnded = parse[4 + length] == 0xE7;
            parse.erase(parse.begin(), parse.begin() + long(length) + 5);
            // A message with a wrong end byte is dropped whole, without record or reply.
            if (wellEnded)
                complete.push_back(std::move(m));
        }
        for (const Message& m : complete)
            if (m.label == 6)
                hold += wireTime;
    }
    // The line is busy with the previous universe: the host's write waits (USB flow control).
    if (hold.count() > 0) {
        Clock::time_point start;
        {
            std::lock_guard lock(mutex);
            // With a wire time of 20 ms, a universe written at 0 ms starts at once and books the
            // line until 20; one written at 5 ms waits until 20 and books it until 40.
            start = std::max(Clock::now(), lineFreeAt);
            lineFreeAt = start + hold;
        }
        // Sleeps without the mutex, so reads and record queries go on meanwhile.
        std::this_thread::sleep_until(start);
    }
    for (const Message& m : complete)
        handleMessage(m);
}

void SimulatedDmxWidget::handleMessage(const Message& message)
{
    std::lock_guard lock(mutex);
    received_.push_back(message);
    switch (message.label) {
    case 3:
        reply(3, 3, std::vector<uint8_t>(parameters.begin(), parameters.end()));
        break;
    case 6: {
        // Starts as zeros, so slots that a short message does not reach read 0.
        Universe universe{};
        std::copy_n(message.data.begin(), std::min(message.data.size(), universe.size()), universe.begin());
        universes_.push_back(universe);
        break;
    }
    case 10:
        // Least significant byte first: 0x12345678 goes out as 78 56 34 12.
        reply(10, 10, {uint8_t(serial), uint8_t(serial >> 8), uint8_t(serial >> 16), uint8_t(serial >> 24)});
        break;
    case 11: {
        // A discovery response: preamble, separator and an encoded UID with checksum (not read).
        std::vector<uint8_t> response(7, 0xFE);
        response.push_back(0xAA);
        // Sets the 0xAA bits in every byte and takes the others from i: 5 gives 0xAF.
        for (int i = 0; i < 16; ++i)
            response.push_back(uint8_t(0xAA | (i & 0x55)));
        // The fault is looked up under request label 11, while the reply carries label 12.
        reply(11, 12, response);
        break;
    }
    default:
        break;
    }
    changed.notify_all();
}

// The mutex must be held. The fault decides the bytes, and the due time decides when read may hand
// them out.
void SimulatedDmxWidget::reply(uint8_t requestLabel, uint8_t label, std::vector<uint8_t> data)
{
    const ReplyFault fault = replyFaults.count(requestLabel) ? replyFaults[requestLabel] : ReplyFault::None;
    if (fault == ReplyFault::Silence)
        return;
    std::vector<uint8_t> bytes;
    // The length is passed apart from the data and written low byte first: 600 becomes 0x58 0x02.
    auto frame = [&](uint8_t l, const std::vector<uint8_t>& d, size_t length, uint8_t end) {
        bytes.insert(bytes.end(), {0x7E, l, uint8_t(length & 0xFF), uint8_t(length >> 8)});
        bytes.insert(bytes.end(), d.begin(), d.end());
        bytes.push_back(end);
    };
    switch (fault) {
    case ReplyFault::NoiseBeforeStart:
        bytes = {0x00, 0x55, 0xE7, 0x12, 0x06};
        frame(label, data, data.size(), 0xE7);
        break;
    case ReplyFault::ForeignLabel:
        frame(uint8_t(label + 40), data, data.size(), 0xE7);
        break;
    case ReplyFault::LengthOverLimit:
        data.resize(600, 0);
        frame(label, data, data.size(), 0xE7);
        break;
    case ReplyFault::BadEndByte:
        frame(label, data, data.size(), 0x00);
        break;
    case ReplyFault::ShortPayload:
        data.resize(std::min<size_t>(data.size(), 2));
        frame(label, data, data.size(), 0xE7);
        break;
    case ReplyFault::TruncatedData: {
        // The length is taken before the cut. Five parameter bytes give a header saying 5, then
        // two bytes and no end byte.
        const size_t length = data.size();
        data.resize(std::min<size_t>(data.size(), 2));
        bytes.insert(bytes.end(), {0x7E, label, uint8_t(length & 0xFF), uint8_t(length >> 8)});
        bytes.insert(bytes.end(), data.begin(), data.end());
        break;
    }
    // Also serves LateReply, whose bytes are correct and differ only in their due time.
    default:
        frame(label, data, data.size(), 0xE7);
        break;
    }
    const auto due = Clock::now() + (fault == ReplyFault::LateReply ? lateBy : std::chrono::milliseconds(0));
    for (uint8_t b : bytes)
        toHost.push_back({b, due});
}

} // namespace qvtest
