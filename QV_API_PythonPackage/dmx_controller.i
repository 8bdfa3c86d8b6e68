// DMX lighting: the DMX controller, its fixtures and packages, the Enttec DMX USB PRO controller and
// the Kino Flo profile with its personality numbers.

%{
#include "QV_API_Hardware/dmx_controller/DMXController.h"
#include "QV_API_Hardware/dmx_controller/EntTecController.h"
%}

// The universe buffer is the controller's own.
%ignore Kelvara::dmxController::DMX512Buffer;

%include "QV_API_Hardware/dmx_controller/DMXController.h"
%include "QV_API_Hardware/dmx_controller/EntTecController.h"
