// The spectral sensor: its controller, device, package, state record, status and the plain
// measurement record (whose text and float arrays cross as SWIG's fixed-size arrays).

%include "stdint.i"

%{
#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorCommands.h"
#include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorController.h"
%}

// The controller's serial link is internal to it.
%ignore Kelvara::SpectralSensorComHandler;
%ignore Kelvara::SpectralSensorController::hopoComs;

%include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorCommands.h"
%include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorController.h"
