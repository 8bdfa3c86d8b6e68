// The simulated dummy controller and the serial loop-back test.

%{
#include "QV_API_Hardware/dummy_controller/CommunicationCommandPackage.h"
#include "QV_API_Hardware/dummy_controller/DummyController.h"
#include "QV_API_Hardware/dummy_controller/LoopBackComController.h"
%}

%ignore Kelvara::DummyDeviceInfo::MotionState;
%ignore Kelvara::LoopBackComController::beginCommunication;
// The controller's port handler is internal to it.
%ignore Kelvara::LoopBackComController::serialCom;

%include "QV_API_Hardware/dummy_controller/CommunicationCommandPackage.h"
%include "QV_API_Hardware/dummy_controller/DummyController.h"
%include "QV_API_Hardware/dummy_controller/LoopBackComController.h"
