// The D2XX layer's back end for real widgets, on libftdi1 (FTDI's default vendor and product ids).
#include "QV_API_Hardware/dmx_controller/d2xx/D2XX.h"

#include <ftdi.h>

#include <thread>

namespace Kelvara {
namespace d2xx {

namespace {

// ftdi_new allocates more than the bare struct, so the context has to go back through ftdi_free,
// not delete.
struct ContextDeleter {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};
using Context = std::unique_ptr<ftdi_context, ContextDeleter>;

// The devices found, freed with the list.
class DeviceList {
public:
    explicit DeviceList(ftdi_context* context)
    {
        // A negative result is an error. The list then counts as empty: head() gives null and the
        // loops over it end at once.
        if (ftdi_usb_find_all(context, &list, 0, 0) < 0)
            list = nullptr;
    }
    ~DeviceList() { ftdi_list_free(&list); }
    // A copy would free the same list twice.
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    ftdi_device_list* head() const { return list; }

private:
    ftdi_device_list* list = nullptr;
};

// Owns a context whose device LibFtdiBackend::open has already opened, which is why `open` starts
// out true. After close(), the calls that need the device fail without touching the context.
class LibFtdiDevice : public D2xxDevice {
public:
    explicit LibFtdiDevice(Context context) : context(std::move(context)) {}
    ~LibFtdiDevice() override { close(); }

    bool write(const uint8_t* data, size_t size, size_t& written, std::chrono::milliseconds timeout) override
    {
        written = 0;
        if (!open)
            return false;
        // libusb takes a timeout of 0 as no limit at all, so 0 is raised to 1 ms.
        context->usb_write_timeout = int(std::max<int64_t>(timeout.count(), 1));
        const int n = ftdi_write_data(context.get(), data, int(size));
        if (n < 0)
            return false;
        written = size_t(n);
        return true;
    }

    int read(uint8_t* data, size_t size, std::chrono::milliseconds wait) override
    {
        if (!open)
            return -1;
        // A result of 0 only means that nothing has arrived yet. Negative libftdi codes all become
        // -1.
        const int n = ftdi_read_data(context.get(), data, int(size));
        if (n < 0)
            return -1;
        // libftdi returns at once when nothing waits: a short pause keeps FT_Read's loop from spinning.
        if (n == 0 && wait.count() > 0)
            std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(1)));
        return n;
    }

    bool purge(bool rx, bool tx) override
    {
        if (!open)
            return false;
        bool ok = true;
        // The flush stands to the left of && so that it runs whatever `ok` holds: a failed receive
        // flush does not skip the transmit flush, but the result is still false.
        if (rx)
            ok = ftdi_tciflush(context.get()) == 0 && ok;
        if (tx)
            ok = ftdi_tcoflush(context.get()) == 0 && ok;
        return ok;
    }

    bool driverVersion(uint32_t& version) override
    {
        // This is the version of the libftdi library, not of the device, so it needs no open
        // device. Each part takes one byte: 2, 10, 3 becomes 0x00020A03.
        const ftdi_version_info info = ftdi_get_library_version();
        version = (uint32_t(info.major & 0xFF) << 16) | (uint32_t(info.minor & 0xFF) << 8) | uint32_t(info.micro & 0xFF);
        return true;
    }

    bool latencyTimer(uint8_t& latency_ms) override
    {
        unsigned char value = 0;
        if (!open || ftdi_get_latency_timer(context.get(), &value) != 0)
            return false;
        latency_ms = value;
        return true;
    }

    void close() override
    {
        // FT_Close calls this and the destructor calls it again; the flag makes the second call do
        // nothing.
        if (open) {
            ftdi_usb_close(context.get());
            open = false;
        }
    }

private:
    // Members are destroyed after the destructor's body, so the device is closed while its context
    // still exists.
    Context context;
    bool open = true;
};

class LibFtdiBackend : public D2xxBackend {
public:
    std::vector<D2xxDeviceEntry> listDevices() override
    {
        std::vector<D2xxDeviceEntry> entries;
        // No USB bus or no permission: libusb does not start, and there is nothing to list.
        Context context(ftdi_new());
        if (!context)
            return entries;
        // Declared after the context so that it is destroyed first, as its entries belong to that
        // context's libusb session.
        DeviceList devices(context.get());
        for (ftdi_device_list* d = devices.head(); d; d = d->next) {
            char manufacturer[128] = {}, description[128] = {}, serial[128] = {};
            D2xxDeviceEntry entry;
            if (ftdi_usb_get_strings(context.get(), d->dev, manufacturer, sizeof manufacturer, description,
                                     sizeof description, serial, sizeof serial) >= 0) {
                entry.description = description;
                entry.serialNumber = serial;
            }
            // Added even when the strings could not be read, with both texts empty. Leaving it out
            // would shift the later entries away from the indexes that open() counts.
            entries.push_back(entry);
        }
        return entries;
    }

    std::unique_ptr<D2xxDevice> open(int index) override
    {
        Context context(ftdi_new());
        if (!context)
            return nullptr;
        DeviceList devices(context.get());
        ftdi_device_list* d = devices.head();
        // Counts through a fresh scan in the same order as listDevices. The index must not be
        // negative, which FT_Open checks beforehand; one past the end leaves `d` null.
        for (int i = 0; d && i < index; ++i)
            d = d->next;
        if (!d || ftdi_usb_open_dev(context.get(), d->dev) != 0)
            return nullptr;
        // The device takes over the context. The list may be freed on return, since libusb keeps
        // its own reference to an opened device.
        return std::make_unique<LibFtdiDevice>(std::move(context));
    }
};

} // namespace

std::shared_ptr<D2xxBackend> makeLibFtdiBackend() { return std::make_shared<LibFtdiBackend>(); }

} // namespace d2xx
} // namespace Kelvara
