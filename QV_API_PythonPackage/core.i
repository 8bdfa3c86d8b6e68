// The control model, the self-tests and the log and path functions.

%{
#include "QV_API/QV_API.h"
%}

// The export macro, empty for SWIG, before any header that uses it.
%include "QV_API/Export.h"
%include "QV_API/Logging.h"
%include "QV_API/CommandStateInfo.h"
%include "QV_API/CommandPackages.h"
%include "QV_API/CommandStatus.h"
%include "QV_API/DeviceController.h"
%include "QV_API/ControlSystem.h"
%include "QV_API/BindingSelfTests.h"
%include "QV_API/Runtime.h"
%include "QV_API_Process/basic_process/basic_process.h"

// The width the log gives a device's name.
%constant int QV_LOG_DEVICE_NAME_LEN = 20;
