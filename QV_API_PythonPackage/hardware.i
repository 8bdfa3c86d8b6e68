// The base of the controllers of real hardware; the serial classes stay internal to the drivers.

%{
#include "QV_API_Hardware/HardwareDeviceController.h"
%}

%include "QV_API_Hardware/HardwareDeviceController.h"
