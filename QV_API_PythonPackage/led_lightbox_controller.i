// LED light boxes and panels: the controllers, the six models and the lighting packages.

%{
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxCommands.h"
#include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"
%}

// The port's handler, its baud rate and the line pacing are internal to the controller.
%ignore Kelvara::LedLightBoxComHandler;
%ignore Kelvara::LedLightBoxControllerBase::lightBoxComs;
%ignore Kelvara::LedLightBoxController::lightBoxComs;
%ignore Kelvara::LedLightBoxControllerBase::baudRate;
%ignore Kelvara::LedLightBoxControllerBase::continuousLinePeriod_MS;

%include "QV_API_Hardware/led_lightbox_controller/LedLightBoxCommands.h"
%include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"
