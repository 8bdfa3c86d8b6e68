// What MATLAB sees of the library: the public headers of every family. SWIG reads this file with
// -xml at build time, and gen_keytable.py turns its declarations into the bundle's key table, so
// the table follows the headers and a stale entry stops the build.
%module BrantelControl

// Known to MATLAB by name only: the families' serial handlers and the Zaber device's memory.
%ignore Kelvara::ZaberDeviceInfoInternal;
%ignore Kelvara::LedLightBoxComHandler;
%ignore Kelvara::PellixPuckComHandler;
%ignore Kelvara::SpectralSensorComHandler;
%ignore Kelvara::LowLightSensorComHandler;
// Declared without a function for MATLAB, or not part of its package: the pointer and array
// self-tests, the stack-trace printer and the drivers' own protocol helpers.
%ignore Kelvara::basicPointerTest;
%ignore Kelvara::matlabArrayTest2;
%ignore Kelvara::printBoostStackTrace;
%ignore Kelvara::sendCommand;
%ignore Kelvara::sendReadHeader;
%ignore Kelvara::readResponseHeader;
// Lists of borrowed pointers and the window's argument list have no MATLAB form.
%ignore Kelvara::ControlSystem::runFullCommandListSeq;
%ignore Kelvara::ControlSystem::runFullCommandListParallel;
%ignore Kelvara::ControlSystem::runASyncCommandList;
%ignore Kelvara::ControlSystem::waitFinishedCommandList;
%ignore Kelvara::controlGuiInterface::open;

%include "QV_API/Export.h"
%include "QV_API/Logging.h"
%include "QV_API/CommandStateInfo.h"
%include "QV_API/CommandPackages.h"
%include "QV_API/CommandStatus.h"
%include "QV_API/DeviceController.h"
%include "QV_API/ControlSystem.h"
%include "QV_API/BindingSelfTests.h"
%include "QV_API/Runtime.h"
%include "QV_API_Process/basic_process/basic_process.h"
%include "QV_API_Hardware/HardwareDeviceController.h"
%include "QV_API_Hardware/dummy_controller/CommunicationCommandPackage.h"
%include "QV_API_Hardware/dummy_controller/DummyController.h"
%include "QV_API_Hardware/dummy_controller/LoopBackComController.h"
%include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnCommands.h"
%include "QV_API_Hardware/liftingcollumn_controller/LiftingCollumnController.h"
%include "QV_API_Hardware/dmx_controller/DMXCodes.h"
%include "QV_API_Hardware/dmx_controller/DMXController.h"
%include "QV_API_Hardware/dmx_controller/EntTecController.h"
%include "QV_API_Hardware/metaphase_led_controller/ULC2Commands.h"
%include "QV_API_Hardware/metaphase_led_controller/ULC2Controller.h"
%include "QV_API_Hardware/led_lightbox_controller/LedLightBoxCommands.h"
%include "QV_API_Hardware/led_lightbox_controller/LedLightBoxController.h"
%include "QV_API_Hardware/pellix_puck_controller/PellixPuckCommands.h"
%include "QV_API_Hardware/pellix_puck_controller/PellixPuckController.h"
%include "QV_API_Hardware/zaber_controller/ZaberCommands.h"
%include "QV_API_Hardware/zaber_controller/ZaberController.h"
%include "QV_API_Gui/controlGuiInterface.h"
%include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorCommands.h"
%include "QV_API_Hardware/SpectralSensor_controller/SpectralSensorController.h"
%include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorCommands.h"
%include "QV_API_Hardware/LowLightSensor_controller/LowLightSensorController.h"
%include "QV_API_Hardware/Composite_Control/CompositeFrameBase.h"
%include "QV_API_Hardware/Composite_Control/KTRFraming.h"
%include "QV_API_Hardware/Composite_Control/PZWFraming.h"
%include "QV_API_Hardware/Composite_Control/DUZUD_Framing.h"
