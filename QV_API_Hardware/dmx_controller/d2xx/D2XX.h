// A small FTDI D2XX-shaped layer: exactly the calls the Enttec driver makes, with D2XX's status
// codes and blocking semantics (FT_Read waits until the bytes arrive or the read timeout passes;
// FT_Write returns FT_OK with fewer bytes written when the write timeout passes). Real widgets are
// reached through libftdi1; the back end is replaceable, so tests plug in a simulated widget.
// Without a USB bus or permission the default back end lists no devices.
#pragma once

#include "QV_API/Export.h"

#ifndef SWIG

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QV_API_EXPORT Kelvara {
namespace d2xx {

using FT_STATUS = uint32_t;
using FT_HANDLE = void*;
using DWORD = uint32_t;
using ULONG = uint32_t;
using UCHAR = uint8_t;
using LPDWORD = DWORD*;
using PVOID = void*;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_OTHER_ERROR = 18,
};

enum : DWORD {
    FT_OPEN_BY_SERIAL_NUMBER = 1,
    FT_OPEN_BY_DESCRIPTION = 2,
    FT_LIST_BY_INDEX = 0x40000000,
    FT_PURGE_RX = 1,
    FT_PURGE_TX = 2,
};

// FT_ListDevices(index, buffer of at least 64 bytes, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION or
// FT_OPEN_BY_SERIAL_NUMBER): the description or serial number of the device at `index`, or
// FT_DEVICE_NOT_FOUND past the last one. The index travels in the pointer, as D2XX has it.
FT_STATUS FT_ListDevices(PVOID pArg1, PVOID pArg2, DWORD flags);
FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* handle);
FT_STATUS FT_GetDriverVersion(FT_HANDLE handle, LPDWORD version);
FT_STATUS FT_GetLatencyTimer(FT_HANDLE handle, UCHAR* latency_ms);
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeout_ms, ULONG writeTimeout_ms);
FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask);
FT_STATUS FT_Write(FT_HANDLE handle, PVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten);
FT_STATUS FT_Read(FT_HANDLE handle, PVOID buffer, DWORD bytesToRead, LPDWORD bytesReturned);
// Closes the handle; it is invalid afterwards (a second close reports FT_INVALID_HANDLE).
FT_STATUS FT_Close(FT_HANDLE handle);

// One open device of a back end. The layer serialises nothing: callers use one handle from one
// thread at a time.
class D2xxDevice {
public:
    virtual ~D2xxDevice();
    // Writes what the device accepts within `timeout`; false on an I/O error.
    virtual bool write(const uint8_t* data, size_t size, size_t& written, std::chrono::milliseconds timeout) = 0;
    // Reads up to `size` bytes that are waiting, waiting at most `wait` for the first (a back end
    // may return sooner with none). The number read, or -1 on an I/O error.
    virtual int read(uint8_t* data, size_t size, std::chrono::milliseconds wait) = 0;
    virtual bool purge(bool rx, bool tx) = 0;
    // Version as 0x00MMmmpp (major, minor, patch); false when unknown.
    virtual bool driverVersion(uint32_t& version) = 0;
    virtual bool latencyTimer(uint8_t& latency_ms) = 0;
    virtual void close() = 0;
};

struct D2xxDeviceEntry {
    std::string description;
    std::string serialNumber;
};

class D2xxBackend {
public:
    virtual ~D2xxBackend();
    // The attached devices in index order; empty when there is no bus or no permission.
    virtual std::vector<D2xxDeviceEntry> listDevices() = 0;
    // Opens the device at `index`; null when it cannot be opened.
    virtual std::unique_ptr<D2xxDevice> open(int index) = 0;
};

// Replaces the back end of every later FT_ListDevices and FT_Open (handles already open keep
// theirs); null restores the libftdi1 back end.
void setD2xxBackend(std::shared_ptr<D2xxBackend> backend);
std::shared_ptr<D2xxBackend> currentD2xxBackend();
// The libftdi1 back end for real widgets.
std::shared_ptr<D2xxBackend> makeLibFtdiBackend();

} // namespace d2xx
} // namespace Kelvara

#endif
