// A module the logging test loads after its first stack trace: the frames of a module that came
// later are named too.
#include "QV_API/Logging.h"

extern "C" __attribute__((visibility("default"), noinline)) void qv_trace_module_raise()
{
    Kelvara::throwLoggerError(Kelvara::createGetLogger("TraceModule"), "error in a module loaded later");
}
