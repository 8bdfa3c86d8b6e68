// The low-light sensor: its controller, device, package, state record, status and the plain
// reading record.

%{
#include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorCommands.h"
#include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorController.h"
%}

// The controller's serial link and its framing helpers are internal to it.
%ignore Kelvara::LowLightSensorComHandler;
%ignore Kelvara::LowLightSensorController::hopoComs;
%ignore Kelvara::sendReadHeader;
%ignore Kelvara::readResponseHeader;

%include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorCommands.h"
%include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorController.h"
