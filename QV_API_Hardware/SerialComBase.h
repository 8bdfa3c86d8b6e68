// One serial port, opened and configured on the caller's thread. The Asio objects live in the
// private internals, so this header stays free of Boost.
#pragma once

#include "QV_API/Export.h"

#include <memory>
#include <string>

#include "QV_API/Logging.h"

namespace QV_API_EXPORT Kelvara {

class SerialComBase_Internals;

class SerialComBase {
public:
    std::shared_ptr<SerialComBase_Internals> internals;

    SerialComBase();
    virtual std::string className();
    virtual ~SerialComBase();
    static std::string staticClassName();

#ifndef SWIG
    // Opens `port` at `baud`, 8 data bits, 1 stop bit, no parity, no flow control. An open port or
    // a failed open is reported on `logger` and thrown; a failing option throws a system error.
    bool setupSerial(LoggerPtr logger, std::string port, int baud);
#endif
    // Closes the port object; a failure surfaces as a system error.
    bool closeSerial();
};

} // namespace Kelvara
