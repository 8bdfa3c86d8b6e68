/*
 * Maps the flat FT_ calls onto replaceable back-end objects. FT_Open asks the current back end for
 * a device, wraps it together with its timeouts and files it in one process-wide registry; the
 * address of that wrapper is the handle the caller gets. The other handle calls look it up first
 * and use the device after the registry lock is released, so slow traffic on one handle does not
 * hold up another. FT_Close takes the entry out before it closes the device.
 */
#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace Kelvara {
namespace d2xx {

D2xxDevice::~D2xxDevice() = default;
D2xxBackend::~D2xxBackend() = default;

namespace {

using Clock = std::chrono::steady_clock;

struct Handle {
    std::unique_ptr<D2xxDevice> device;
    // Until FT_SetTimeouts: a second each, so no call waits without end.
    std::chrono::milliseconds readTimeout{1000};
    std::chrono::milliseconds writeTimeout{1000};
};

// The mutex guards the map and the back-end pointer only. The timeouts inside a Handle are read
// and written without it, which relies on one thread at a time using a handle.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<D2xxBackend> backend;
    // Open handles by the opaque value handed out, so a stale or null handle is refused.
    std::unordered_map<FT_HANDLE, std::shared_ptr<Handle>> handles;
};

Registry& registry()
{
    // Allocated once and not deleted, so the registry still exists for calls made while static
    // objects are destroyed at exit.
    static auto* r = new Registry;
    return *r;
}

std::shared_ptr<D2xxBackend> backend()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Covers the first use as well as a null left by setD2xxBackend. Creating it under the lock
    // keeps two threads from making two back ends. The mutex is not recursive, so backend() must
    // not be called with it held.
    if (!r.backend)
        r.backend = makeLibFtdiBackend();
    return r.backend;
}

// Returns shared ownership, so the Handle outlives the lock even if FT_Close erases its entry
// meanwhile. A value that is not in the map gives null, which callers turn into FT_INVALID_HANDLE.
std::shared_ptr<Handle> find(FT_HANDLE handle)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.handles.find(handle);
    return found == r.handles.end() ? nullptr : found->second;
}

} // namespace

void setD2xxBackend(std::shared_ptr<D2xxBackend> replacement)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.backend = std::move(replacement);
}

std::shared_ptr<D2xxBackend> currentD2xxBackend() { return backend(); }

FT_STATUS FT_ListDevices(PVOID pArg1, PVOID pArg2, DWORD flags)
{
    if (!(flags & FT_LIST_BY_INDEX) || !pArg2)
        return FT_INVALID_PARAMETER;
    const auto index = reinterpret_cast<uintptr_t>(pArg1);
    const std::vector<D2xxDeviceEntry> devices = backend()->listDevices();
    if (index >= devices.size())
        return FT_DEVICE_NOT_FOUND;
    const std::string& text =
        (flags & FT_OPEN_BY_SERIAL_NUMBER) ? devices[index].serialNumber : devices[index].description;
    // D2XX's buffers are 64 bytes: longer texts are cut, always terminated.
    const size_t n = std::min<size_t>(text.size(), 63);
    // A text of 100 characters gives 63 of them and the terminator in byte 63; one of 5 characters
    // ends at byte 5.
    std::memcpy(pArg2, text.data(), n);
    static_cast<char*>(pArg2)[n] = '\0';
    return FT_OK;
}

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle)
{
    if (!handle)
        return FT_INVALID_PARAMETER;
    *handle = nullptr;
    if (deviceNumber < 0)
        return FT_DEVICE_NOT_FOUND;
    // Done before the registry lock is taken, because backend() locks the same mutex itself.
    std::unique_ptr<D2xxDevice> device = backend()->open(deviceNumber);
    if (!device)
        return FT_DEVICE_NOT_OPENED;
    auto opened = std::make_shared<Handle>();
    opened->device = std::move(device);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    *handle = opened.get();
    // The key comes from *handle, which had to be set first because this call moves `opened` away.
    r.handles.emplace(*handle, std::move(opened));
    return FT_OK;
}

FT_STATUS FT_GetDriverVersion(FT_HANDLE handle, LPDWORD version)
{
    auto h = find(handle);
    if (!h)
        return FT_INVALID_HANDLE;
    if (!version)
        return FT_INVALID_PARAMETER;
    // A local takes the result, so *version keeps its old value when the device cannot tell.
    uint32_t value = 0;
    if (!h->device->driverVersion(value))
        return FT_OTHER_ERROR;
    *version = value;
    return FT_OK;
}

FT_STATUS FT_GetLatencyTimer(FT_HANDLE handle, UCHAR* latency_ms)
{
    auto h = find(handle);
    if (!h)
        return FT_INVALID_HANDLE;
    if (!latency_ms)
        return FT_INVALID_PARAMETER;
    return h->device->latencyTimer(*latency_ms) ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeout_ms, ULONG writeTimeout_ms)
{
    auto h = find(handle);
    if (!h)
        return FT_INVALID_HANDLE;
    // Only stored here; the next FT_Read or FT_Write picks them up. With a read timeout of 0,
    // FT_Read asks the device once and returns what it got.
    h->readTimeout = std::chrono::milliseconds(readTimeout_ms);
    h->writeTimeout = std::chrono::milliseconds(writeTimeout_ms);
    return FT_OK;
}

FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask)
{
    auto h = find(handle);
    if (!h)
        return FT_INVALID_HANDLE;
    return h->device->purge(mask & FT_PURGE_RX, mask & FT_PURGE_TX) ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_Write(FT_HANDLE handle, PVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten)
{
    auto h = find(handle);
    if (!h)
        return FT_INVALID_HANDLE;
    if (!bytesWritten || (!buffer && bytesToWrite))
        return FT_INVALID_PARAMETER;
    size_t written = 0;
    const bool ok = h->device->write(static_cast<const uint8_t*>(buffer), bytesToWrite, written, h->writeTimeout);
    *bytesWritten = DWORD(written);
    return ok ? FT_OK : FT_IO_ERROR;
}

FT_STATUS FT_Read(FT_HANDLE handle, PVOID buffer, DWORD bytesToRead, LPDWORD bytesReturned)
{
    auto h = find(handle);
    if (!h)
        return FT_INVALID_HANDLE;
    if (!bytesReturned || (!buffer && bytesToRead))
        return FT_INVALID_PARAMETER;
    *bytesReturned = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    // One deadline for the whole call, so bytes that trickle in do not extend it.
    const auto deadline = Clock::now() + h->readTimeout;
    DWORD got = 0;
    // A back end may hand over what waits and return at once (libftdi does): keep asking until
    // the bytes are all there or the read timeout has passed.
    while (got < bytesToRead) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // If 5 bytes are wanted and 3 arrive, the next turn asks for 2 at out + 3. The clamp keeps
        // a deadline that has just passed from becoming a negative wait.
        const int n = h->device->read(out + got, bytesToRead - got, std::max(left, std::chrono::milliseconds(0)));
        if (n < 0) {
            *bytesReturned = got;
            return FT_IO_ERROR;
        }
        got += DWORD(n);
        // Tested after the read, so even a zero timeout gets one attempt. Running out of time
        // still ends in FT_OK: the caller has to compare *bytesReturned with what it asked for.
        if (got >= bytesToRead || Clock::now() >= deadline)
            break;
    }
    *bytesReturned = got;
    return FT_OK;
}

FT_STATUS FT_Close(FT_HANDLE handle)
{
    std::shared_ptr<Handle> closing;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto found = r.handles.find(handle);
        if (found == r.handles.end())
            return FT_INVALID_HANDLE;
        closing = std::move(found->second);
        r.handles.erase(found);
    }
    // `closing` keeps the Handle alive now that the map no longer owns it, and a slow close does
    // not block the registry.
    closing->device->close();
    return FT_OK;
}

} // namespace d2xx
} // namespace Kelvara
