// The lifting column: its controller, devices, packages, state record and status.

%{
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnCommands.h"
#include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
%}

%ignore Kelvara::LiftingCollumnDeviceInfo::MotionState;
// The controller's link and simulator are internal to it.
%ignore Kelvara::LiftingCollumnController::roboClawComs;
%ignore Kelvara::LiftingCollumnController::motionSim;

%include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnCommands.h"
%include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
