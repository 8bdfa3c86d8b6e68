// The Zaber stages: axis descriptions, controller, devices, packages, the storage-key state record
// and the packages' down-casts.

%{
#include "QV_API_Hardware/zaber_controller/ZaberCommands.h"
#include "QV_API_Hardware/zaber_controller/ZaberController.h"
%}

// The motion-library layer, the tracking memory and the simulators are internal to the controller.
%ignore Kelvara::ZaberDeviceInfoInternal;
%ignore Kelvara::ZaberMotionSim;
%ignore Kelvara::ZaberControllerInternals;
%ignore Kelvara::ZaberDeviceInfo::internals;
%ignore Kelvara::ZaberDeviceInfo::motionSim;
%ignore Kelvara::ZaberDeviceInfo::zaberDevice;
%ignore Kelvara::zaberController::mConnection;
%ignore Kelvara::zaberController::internals;

// A device uses the axis descriptions added to it for as long as it lives.
QV_TIES_BOTH(Kelvara::ZaberDeviceInfo::AddAxisInfo)

%include "QV_API_Hardware/zaber_controller/ZaberCommands.h"
%include "QV_API_Hardware/zaber_controller/ZaberController.h"
