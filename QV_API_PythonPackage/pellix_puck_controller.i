// The Pellix puck: its controller, device, reading package, state record, status and LED patterns.

%{
#include "QV_API_Hardware/pellix_puck_controller/PellixPuckCommands.h"
#include "QV_API_Hardware/pellix_puck_controller/PellixPuckController.h"
%}

// Each puck's port handler is internal to the driver.
%ignore Kelvara::PellixPuckComHandler;
%ignore Kelvara::PellixPuckDeviceInfo::puckComs;

%include "QV_API_Hardware/pellix_puck_controller/PellixPuckCommands.h"
%include "QV_API_Hardware/pellix_puck_controller/PellixPuckController.h"
