/*
 * Emulates a chain of motion devices that answer text commands on a pseudo-terminal. handle() cuts
 * one line from the incoming bytes, logs it, looks for a queued fault and lets answer() carry the
 * command out on each addressed device, with reply() and line() forming the text. No position is
 * stepped: an axis keeps its start, target, speed and start time, and positionNow() works out the
 * rest on demand. The ticker thread only closes finished moves and sends their alerts. One mutex
 * guards the devices, the faults and the log; find(), busy(), answer() and takeFault() expect
 * their caller to hold it.
 */
#include "support/ZaberEmulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace qvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Native speed per microstep per second: 10000 microsteps per second read as 16384.
constexpr double velocityScale = 1.6384;
constexpr double accelerationScale = 1.6384 / 10000.0;

std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The whole text must parse, so "12x" fails. Empty text needs its own test, because strtod() stops
// at the terminator there too.
bool isNumber(const std::string& s, double& value)
{
    char* end = nullptr;
    value = std::strtod(s.c_str(), &end);
    return !s.empty() && end && *end == '\0';
}

// Takes no sign or decimal point, so handle() ends the numeric head of a request at the first word
// that has one.
bool isDigits(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Rounds halves away from zero, so 2.5 gives "3" and -2.5 gives "-3".
std::string integer(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(std::llround(v)));
    return text;
}

} // namespace

ZaberEmulator::DeviceConfig ZaberEmulator::linearDevice(int address, double limitMax_mm)
{
    DeviceConfig d;
    d.address = address;
    d.deviceId = 30342;
    d.serial = 1000 + address;
    d.axes[0].limitMax = limitMax_mm;
    return d;
}

// At this resolution 180 is 768000 microsteps, the speed of 30 is 128000 microsteps per second
// (native 209715) and the acceleration of 100 rounds to native 70.
ZaberEmulator::DeviceConfig ZaberEmulator::rotaryDevice(int address)
{
    DeviceConfig d;
    d.address = address;
    d.deviceId = 30211;
    d.serial = 2000 + address;
    AxisConfig& a = d.axes[0];
    a.resolution = 0.000234375;
    a.limitMin = -180;
    a.limitMax = 180;
    a.speed = 30;
    a.accel = 100;
    return d;
}

ZaberEmulator::ZaberEmulator(std::vector<DeviceConfig> configs, const std::string& linkName)
    : pty(linkName), sim(pty, [this](const Bytes& pending) { return handle(pending); })
{
    // sim is already built and may call handle() from its own thread, so the devices are filled in
    // under the lock.
    std::lock_guard lock(mutex);
    for (DeviceConfig& c : configs) {
        Device d;
        d.config = c;
        d.checksums = c.checksums;
        for (const AxisConfig& a : c.axes) {
            Axis axis;
            axis.config = a;
            // Positions are kept in microsteps from here on; the configuration stays in physical
            // units.
            axis.start = axis.target = a.position / a.resolution;
            d.axes.push_back(axis);
        }
        devices.push_back(std::move(d));
    }
    // handle() walks the devices in this order, so a request to address 0 is answered by ascending
    // address.
    std::sort(devices.begin(), devices.end(),
              [](const Device& a, const Device& b) { return a.config.address < b.config.address; });
    // Started last; its first lock waits until the constructor lets go of the mutex.
    ticker = std::thread([this] { tick(); });
}

ZaberEmulator::~ZaberEmulator() { quiet(); }

// The ticker goes first because it sends through sim. It is joined without the mutex, which it
// needs to see `stopping` and leave its loop. After vanish() the destructor comes here again, and
// joinable() skips the second join.
void ZaberEmulator::quiet()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    recorded.notify_all();
    if (ticker.joinable())
        ticker.join();
    sim.stop();
}

// Both threads stop before the port closes, so neither writes to it afterwards.
void ZaberEmulator::vanish()
{
    quiet();
    pty.vanish();
}

// The pointer stays valid after the constructor, as the device list does not change size from then
// on.
ZaberEmulator::Device* ZaberEmulator::find(int address)
{
    for (Device& d : devices)
        if (d.config.address == address)
            return &d;
    return nullptr;
}

// Motion is at constant speed, with no ramp at the start: from 0 to 1000 at 200 microsteps per
// second, the axis is at 400 after 2 s. From 5 s on the result is the target itself, not a sum
// near it, which is why callers may compare with == to see whether a move is over.
double ZaberEmulator::positionNow(Axis& axis, Clock::time_point now)
{
    if (!axis.moving)
        return axis.target;
    const double travelled = axis.speed * std::chrono::duration<double>(now - axis.since).count();
    const double distance = std::fabs(axis.target - axis.start);
    if (travelled >= distance)
        return axis.target;
    return axis.start + (axis.target > axis.start ? travelled : -travelled);
}

// Axis 0 asks about the whole device. A move whose time is up counts as idle even if tick() has
// not yet cleared `moving`.
bool ZaberEmulator::busy(Device& device, int axis, Clock::time_point now)
{
    if (device.stuckBusy)
        return true;
    for (size_t i = 0; i < device.axes.size(); ++i) {
        if (axis != 0 && int(i) + 1 != axis)
            continue;
        Axis& a = device.axes[i];
        if (a.moving && positionNow(a, now) != a.target)
            return true;
    }
    return false;
}

// The leading kind character is not part of the sum. The alert body "01 1 IDLE --" adds up to 618,
// whose low byte is 0x6A, so the line reads "!01 1 IDLE --:96".
std::string ZaberEmulator::line(char kind, const std::string& body, bool checksum)
{
    std::string text(1, kind);
    text += body;
    if (checksum) {
        // The two's complement of the body's byte sum, as two hex digits.
        unsigned sum = 0;
        for (char c : body)
            sum += static_cast<unsigned char>(c);
        char tail[8];
        // The outer mask matters when the low byte of the sum is 0: it turns 0x100 into 00 and
        // keeps the field at two digits.
        std::snprintf(tail, sizeof tail, ":%02X", (0x100 - (sum & 0xFF)) & 0xFF);
        text += tail;
    }
    return text + "\r\n";
}

// Builds, for example, "@01 0 7 OK IDLE -- 0". The id goes back as the text that came in, so
// leading zeros survive. Status and checksum use are read at this point, after the command has
// taken effect, so an accepted move normally answers BUSY.
std::string ZaberEmulator::reply(const Device& device, int axis, const std::string& idText, bool ok,
                                 const std::string& data)
{
    char head[48];
    std::snprintf(head, sizeof head, "%02d %d ", device.config.address, axis);
    std::string body = head;
    if (!idText.empty())
        body += idText + " ";
    body += ok ? "OK " : "RJ ";
    auto& self = const_cast<Device&>(device);
    body += busy(self, axis, Clock::now()) ? "BUSY" : "IDLE";
    body += " -- ";
    body += data;
    return line('@', body, device.checksums);
}

// Checks the axis number first, then chooses by the first word and the number of words; what
// matches no form ends as BADCOMMAND. State changes come before ok() is called, since the reply
// reports the state it finds.
std::string ZaberEmulator::answer(Device& device, int axisNumber, const std::string& idText, const std::string& command)
{
    const auto now = Clock::now();
    const std::vector<std::string> w = words(command);
    if (axisNumber < 0 || axisNumber > int(device.axes.size()))
        return reply(device, axisNumber, idText, false, "BADAXIS");
    // A null axis stands for the whole device: reads and "stop" or "home" then cover each axis,
    // while axis settings and moves are refused.
    Axis* axis = axisNumber > 0 ? &device.axes[size_t(axisNumber) - 1] : nullptr;
    auto ok = [&](const std::string& data = "0") { return reply(device, axisNumber, idText, true, data); };
    auto rj = [&](const std::string& why) { return reply(device, axisNumber, idText, false, why); };
    // The device holds its settings as whole native values.
    auto speedNative = [](const AxisConfig& c) { return std::round(c.speed / c.resolution * velocityScale); };
    auto accelNative = [](const AxisConfig& c, double phys) { return std::round(phys / c.resolution * accelerationScale); };
    // An "accel" the device takes: within its window, give or take half a native step.
    auto accelAccepted = [&](const AxisConfig& c, double native) {
        // The half step lets a limit survive rounding. With a resolution of 0.000234375 one native
        // step is about 1.43, so an upper limit of 100 rounds to native 70, which is 100.14 and
        // still accepted.
        const double step = c.resolution / accelerationScale;
        const double phys = native * step;
        return native > 0 && phys >= c.accelLow - step / 2 && phys <= c.accelHigh + step / 2;
    };
    auto startMove = [&](Axis& a, double target, double speed, double accelNativeValue) {
        // Must come first: positionNow() reads the old target, speed and start time, which the
        // next lines replace. A new move thus takes over from wherever the old one has got to.
        a.start = positionNow(a, now);
        a.target = target;
        a.speed = speed;
        // In microsteps per second²: a native value of 1 is 10000 / 1.6384 of them.
        a.decel = accelNativeValue / accelerationScale;
        a.since = now;
        a.moving = true;
    };

    // A bare address is a valid request and serves as a status query.
    if (w.empty())
        return ok();
    if (w[0] == "get" && w.size() == 2) {
        const std::string& s = w[1];
        const bool newer = device.config.newerSpelling;
        // A device knows just one of the two spellings and refuses the other.
        if ((s == "deviceid" && newer) || (s == "device.id" && !newer) || (s == "peripheralid" && newer) ||
            (s == "peripheral.id" && !newer))
            return rj("BADCOMMAND");
        if (s == "deviceid" || s == "device.id")
            return ok(std::to_string(device.config.deviceId));
        if (s == "comm.checksum")
            return ok(device.checksums ? "1" : "0");
        if (s == "system.serial")
            return ok(std::to_string(device.config.serial));
        if (s == "version")
            return ok(device.config.version);
        if (s == "version.build")
            return ok(std::to_string(device.config.build));
        if (s == "system.axiscount")
            return ok(std::to_string(device.axes.size()));
        if (s == "comm.alert")
            return ok(device.alerts ? "1" : "0");
        // Axis settings: of one axis, or of each axis for the device.
        std::string data;
        // A request to the device joins one value per axis with spaces, in axis order, such as
        // "100 250" for two axes.
        for (size_t i = 0; i < device.axes.size(); ++i) {
            if (axis && axis != &device.axes[i])
                continue;
            Axis& a = device.axes[i];
            const AxisConfig& c = a.config;
            std::string v;
            if (s == "pos")
                v = integer(positionNow(a, now));
            else if (s == "limit.min")
                v = integer(c.limitMin / c.resolution);
            else if (s == "limit.max")
                v = integer(c.limitMax / c.resolution);
            else if (s == "accel")
                v = integer(accelNative(c, c.accel));
            else if (s == "maxspeed")
                v = integer(speedNative(c));
            else if (s == "peripheralid" || s == "peripheral.id")
                v = std::to_string(c.peripheralId);
            else
                return rj("BADCOMMAND");
            data += (data.empty() ? "" : " ") + v;
        }
        return ok(data);
    }
    if (w[0] == "set" && w.size() == 3) {
        double value = 0;
        // The value is checked before the name, so a bad number for an unknown setting gives
        // BADDATA rather than BADCOMMAND.
        if (!isNumber(w[2], value))
            return rj("BADDATA");
        if (w[1] == "comm.alert" || w[1] == "comm.checksum") {
            if (axis)
                return rj("BADAXIS");
            (w[1] == "comm.alert" ? device.alerts : device.checksums) = value != 0;
            // The answer already follows the new setting: switching comm.checksum on gives this
            // very line a checksum.
            return ok();
        }
        if (!axis)
            return rj("BADAXIS");
        AxisConfig& c = axis->config;
        if (w[1] == "accel") {
            if (!accelAccepted(c, value))
                return rj("BADDATA");
            // Stored in physical units, the inverse of accelNative(), so reading the setting back
            // gives the native value again.
            c.accel = value * c.resolution / accelerationScale;
            return ok();
        }
        if (w[1] == "maxspeed") {
            if (value <= 0)
                return rj("BADDATA");
            c.speed = value * c.resolution / velocityScale;
            return ok();
        }
        return rj("BADCOMMAND");
    }
    if (w[0] == "move" && w.size() >= 3 && w[1] == "abs") {
        if (!axis)
            return rj("BADAXIS");
        const AxisConfig& c = axis->config;
        double target = 0, speed = 0, accel = 0;
        if (!isNumber(w[2], target))
            return rj("BADDATA");
        // Five words carry a speed and an acceleration for this move alone; three fall back on the
        // axis settings, and other lengths are refused.
        if (w.size() == 5) {
            if (!isNumber(w[3], speed) || !isNumber(w[4], accel) || speed <= 0 || !accelAccepted(c, accel))
                return rj("BADDATA");
        } else if (w.size() != 3) {
            return rj("BADDATA");
        }
        // Rounded just as "get limit.min" and "get limit.max" report them, so a target equal to a
        // reported limit is accepted.
        const double lo = std::llround(c.limitMin / c.resolution), hi = std::llround(c.limitMax / c.resolution);
        if (target < lo || target > hi)
            return rj("BADDATA");
        if (device.stuckBusy) // holds on to its old move
            return ok();
        // Native speed becomes microsteps per second here, the unit positionNow() works in; the
        // acceleration stays native because startMove() converts it.
        startMove(*axis, target, (w.size() == 5 ? speed : speedNative(c)) / velocityScale,
                  w.size() == 5 ? accel : accelNative(c, c.accel));
        return ok();
    }
    if (w[0] == "home" && w.size() == 1) {
        for (size_t i = 0; i < device.axes.size(); ++i)
            if (!axis || axis == &device.axes[i])
                startMove(device.axes[i], 0, speedNative(device.axes[i].config) / velocityScale,
                          accelNative(device.axes[i].config, device.axes[i].config.accel));
        return ok();
    }
    if (w[0] == "stop" && w.size() == 1) {
        for (size_t i = 0; i < device.axes.size(); ++i) {
            Axis& a = device.axes[i];
            if (axis && axis != &a)
                continue;
            const double pos = positionNow(a, now);
            // With nothing to brake, or no braking rate, the axis settles where it is. Clearing
            // `moving` here also means that tick() sends no alert for it.
            if (!a.moving || pos == a.target || a.decel <= 0) {
                a.target = a.start = pos;
                a.moving = false;
                continue;
            }
            // Braking from the move's speed: at rest v²/2a further on, reached at half that speed
            // on average (so in v/a seconds).
            const double v = a.speed;
            // At v = 1000 and a = 5000 this is 100 microsteps; covered at 500 per second they take
            // 0.2 s, the same as v/a.
            const double distance = v * v / (2 * a.decel);
            const double lo = std::llround(a.config.limitMin / a.config.resolution);
            const double hi = std::llround(a.config.limitMax / a.config.resolution);
            // The rest point may lie past the old target, but not past a limit.
            const double rest = std::clamp(pos + (a.target > pos ? distance : -distance), lo, hi);
            // startMove() sets the braking rate from its last argument, 0 here. Putting the old
            // rate back lets a second stop brake as well instead of halting at once.
            const double decel = a.decel;
            startMove(a, rest, v / 2, 0);
            a.decel = decel;
        }
        return ok();
    }
    // Key and value are one word each, since a value with a space would change the word count.
    // Storage belongs to the device, whatever axis is addressed.
    if (w[0] == "storage" && w.size() == 4 && w[1] == "set") {
        device.storage[w[2]] = w[3];
        return ok();
    }
    if (w[0] == "storage" && w.size() == 3 && w[1] == "get") {
        auto it = device.storage.find(w[2]);
        if (it == device.storage.end())
            return rj("BADDATA");
        return ok(it->second);
    }
    return rj("BADCOMMAND");
}

// The oldest matching entry wins, and "move" matches "move abs 500". A positive count drops by one
// per match and the entry goes at zero; other counts last until clearFaults(). A fault tied to one
// address is not triggered by a request to address 0.
bool ZaberEmulator::takeFault(int address, const std::string& command, Fault& fault)
{
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (command.rfind(it->prefix, 0) != 0 || (it->address != 0 && it->address != address))
            continue;
        fault = it->fault;
        if (it->times > 0 && --it->times == 0)
            faults.erase(it);
        return true;
    }
    return false;
}

PtyReply ZaberEmulator::handle(const Bytes& pending)
{
    PtyReply out;
    const auto end = std::find(pending.begin(), pending.end(), uint8_t('\n'));
    if (end == pending.end())
        return out;
    // The line is used up even when it is ignored below, so noise that ends in a newline cannot
    // block the next request.
    out.consumed = size_t(end - pending.begin()) + 1;
    std::string line(pending.begin(), end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty() || line[0] != '/')
        return out;
    // "/address axis id command": address and axis may be left out (0), the id too.
    std::vector<std::string> w = words(line.substr(1));
    // Numbers are taken by place: "/1 2 7 get pos" is address 1, axis 2, id 7, while "/7 get pos"
    // is address 7 with no id.
    Request r;
    r.at = Clock::now();
    size_t i = 0;
    std::string idText;
    if (i < w.size() && isDigits(w[i]))
        r.address = std::stoi(w[i++]);
    if (i < w.size() && isDigits(w[i]))
        r.axis = std::stoi(w[i++]);
    if (i < w.size() && isDigits(w[i])) {
        idText = w[i];
        r.id = std::stoi(w[i++]);
    }
    // Joined again with single spaces, so logged commands and fault prefixes compare equal however
    // the sender spaced the words.
    for (; i < w.size(); ++i)
        r.command += (r.command.empty() ? "" : " ") + w[i];

    std::lock_guard lock(mutex);
    log.push_back(r);
    recorded.notify_all();
    Fault fault{};
    // Looked up once per request, so a request to address 0 uses up one count and the fault shows
    // in every device's answer.
    const bool faulty = takeFault(r.address, r.command, fault);
    std::string text;
    for (Device& d : devices) {
        if (r.address != 0 && d.config.address != r.address)
            continue;
        // Reject is handled before answer(), so the command has no effect. With the other faults
        // it is carried out and only the answer suffers: a silenced move still moves.
        if (faulty && fault == Fault::Reject) {
            text += reply(d, r.axis, idText, false, "BADDATA");
            continue;
        }
        std::string one = answer(d, r.axis, idText, r.command);
        if (faulty) {
            char head[16];
            switch (fault) {
            case Fault::Silence: one.clear(); break;
            case Fault::Garbage: one = "\x13\xa5 noise ~~ \xff\r\n"; break;
            case Fault::WrongAddress:
                // Gives another address from 1 to 99: 1 becomes 2, and 99 wraps to 1.
                std::snprintf(head, sizeof head, "@%02d", (d.config.address % 99) + 1);
                one.replace(0, 3, head);
                break;
            case Fault::Truncated: one = one.substr(0, one.find(" OK") + 3) + "\r\n"; break;
            case Fault::UnknownFlag: one.replace(one.find(" OK") + 1, 2, "XX"); break;
            case Fault::BadChecksum: {
                one.erase(one.size() - 2); // the line end
                // Drops an existing ":XX" so that line() can add its own. The fault thus yields a
                // checksum even on a device that has them switched off.
                if (d.checksums)
                    one.erase(one.size() - 3);
                one = ZaberEmulator::line('@', one.substr(1), true);
                // Off by one: the line no longer adds up.
                char& last = one[one.size() - 3];
                // The last hex digit sits just before the line end; ":96" becomes ":90", and a
                // final 0 becomes 1.
                last = last == '0' ? '1' : '0';
                break;
            }
            case Fault::Reject: break;
            }
        }
        text += one;
    }
    out.bytes.assign(text.begin(), text.end());
    return out;
}

void ZaberEmulator::tick()
{
    std::unique_lock lock(mutex);
    while (!stopping) {
        // Lets go of the mutex while it waits. A new request or quiet() ends the wait early, which
        // only brings the next look forward.
        recorded.wait_for(lock, std::chrono::milliseconds(2));
        const auto now = Clock::now();
        std::string alerts;
        for (Device& d : devices) {
            for (size_t i = 0; i < d.axes.size(); ++i) {
                Axis& a = d.axes[i];
                // A stuck device keeps its move open; after release the next pass closes it if its
                // time has run out.
                if (!a.moving || d.stuckBusy || positionNow(a, now) != a.target)
                    continue;
                // Cleared along with the alert, so a move is announced once.
                a.moving = false;
                a.start = a.target;
                if (d.alerts) {
                    char body[32];
                    std::snprintf(body, sizeof body, "%02d %d IDLE --", d.config.address, int(i) + 1);
                    alerts += line('!', body, d.checksums);
                }
            }
        }
        if (!alerts.empty()) {
            // Sent without the mutex, which sim's own thread needs in handle(). The text is
            // complete by now, so no device is touched while unlocked.
            lock.unlock();
            sim.send(Bytes(alerts.begin(), alerts.end()));
            lock.lock();
        }
    }
}

void ZaberEmulator::misbehave(Fault fault, int times, const std::string& commandPrefix, int address)
{
    std::lock_guard lock(mutex);
    faults.push_back({fault, times, commandPrefix, address});
}

void ZaberEmulator::clearFaults()
{
    std::lock_guard lock(mutex);
    faults.clear();
}

void ZaberEmulator::setStuckBusy(int address, bool stuck)
{
    std::lock_guard lock(mutex);
    if (Device* d = find(address))
        d->stuckBusy = stuck;
}

// Sends whatever comm.alert says. An address with no device is used as given, without a checksum.
void ZaberEmulator::sendAlert(int address, int axis)
{
    bool checksum = false;
    {
        std::lock_guard lock(mutex);
        if (Device* d = find(address))
            checksum = d->checksums;
    }
    char body[32];
    std::snprintf(body, sizeof body, "%02d %d IDLE --", address, axis);
    const std::string text = line('!', body, checksum);
    sim.send(Bytes(text.begin(), text.end()));
}

// Rounded to a whole microstep, as "get pos" reports it, then converted to physical units. An
// unknown device or axis gives NAN, which equals nothing, itself included.
double ZaberEmulator::position(int address, int axis)
{
    std::lock_guard lock(mutex);
    Device* d = find(address);
    if (!d || axis < 1 || axis > int(d->axes.size()))
        return NAN;
    Axis& a = d->axes[size_t(axis) - 1];
    return std::llround(positionNow(a, Clock::now())) * a.config.resolution;
}

// In microsteps, unlike position(). The speed has no sign and is 0 from the moment of arrival,
// even before tick() has closed the move.
ZaberEmulator::Motion ZaberEmulator::motion(int address, int axis)
{
    std::lock_guard lock(mutex);
    Motion m;
    Device* d = find(address);
    if (!d || axis < 1 || axis > int(d->axes.size()))
        return m;
    Axis& a = d->axes[size_t(axis) - 1];
    m.position = positionNow(a, Clock::now());
    m.restPoint = a.target;
    m.speed = a.moving && m.position != a.target ? a.speed : 0;
    return m;
}

// Jumps without a limit check and drops a running move with no alert. An unknown address is
// ignored, but an axis out of range throws from at().
void ZaberEmulator::setPosition(int address, int axis, double value)
{
    std::lock_guard lock(mutex);
    if (Device* d = find(address)) {
        Axis& a = d->axes.at(size_t(axis) - 1);
        a.start = a.target = value / a.config.resolution;
        a.moving = false;
    }
}

// NAN means no such key; stored text that is not a number reads as 0.
double ZaberEmulator::storedNumber(int address, const std::string& key)
{
    std::lock_guard lock(mutex);
    Device* d = find(address);
    if (!d || !d->storage.count(key))
        return NAN;
    return std::strtod(d->storage[key].c_str(), nullptr);
}

void ZaberEmulator::storeNumber(int address, const std::string& key, double value)
{
    std::lock_guard lock(mutex);
    if (Device* d = find(address)) {
        std::ostringstream text;
        // Default stream precision keeps six significant digits: 12.345678 is stored as "12.3457".
        text << value;
        d->storage[key] = text.str();
    }
}

bool ZaberEmulator::alertsOn(int address)
{
    std::lock_guard lock(mutex);
    Device* d = find(address);
    return d && d->alerts;
}

std::vector<ZaberEmulator::Request> ZaberEmulator::requests() const
{
    std::lock_guard lock(mutex);
    return log;
}

// A negative axis matches any axis. The address must match as sent, so requests to address 0 are
// listed only under 0.
std::vector<std::string> ZaberEmulator::commands(int address, int axis) const
{
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Request& r : log)
        if (r.address == address && (axis < 0 || r.axis == axis))
            out.push_back(r.command);
    return out;
}

void ZaberEmulator::clearRecords()
{
    {
        std::lock_guard lock(mutex);
        log.clear();
    }
    sim.clearReceived();
}

// `done` is called under the mutex and must not call back into methods that lock it. On timeout
// the result is whatever `done` says last.
bool ZaberEmulator::waitFor(const std::function<bool(const std::vector<Request>&)>& done,
                            std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return recorded.wait_for(lock, timeout, [&] { return done(log); });
}

} // namespace qvtest
