// The ULC2 LED controller: its controller, channel devices, limit records and packages, with the
// drive-mode and trigger-type numbers as module constants.

%{
#include "QV_API_Hardware/metaphase_led_controller/ULC2Commands.h"
#include "QV_API_Hardware/metaphase_led_controller/ULC2Controller.h"
%}

// The socket is internal to the controller; settings are made through command packages.
%ignore Kelvara::ULC2Controller::boostInternals;
%ignore Kelvara::sendCommand;

%include "QV_API_Hardware/metaphase_led_controller/ULC2Commands.h"
%include "QV_API_Hardware/metaphase_led_controller/ULC2Controller.h"
