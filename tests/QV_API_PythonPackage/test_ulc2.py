"""The ULC2 controller from Python against the UDP peer program on 127.0.0.1: init and a voltage
setting reach the device as their datagrams, and a package for another drive mode is refused."""

import pytest

import _QV_API_PythonPackage as qv
from conftest import bounded, run_script

def datagram(channel, code, value):
    return bytes([0, 8, channel - 1, code, 0, value >> 16 & 0xFF, value >> 8 & 0xFF, value & 0xFF]).hex()


def test_voltage_channel_is_set_up_and_set_from_python(bench, ulc2_peer):
    port, received = ulc2_peer
    assert (qv.ExoLightDriveMode_DC, qv.ExoLightDriveMode_Strobe, qv.ExoLightDriveMode_Voltage) == (0, 1, 2)
    assert (qv.TriggerType_Internal, qv.TriggerType_External) == (0, 1)

    controller = qv.new_ULC2Controller()
    # Never the default private address.
    qv.ULC2Controller_ipAddress_set(controller, "127.0.0.1")
    qv.ULC2Controller_localUdpPort_set(controller, port)
    device = qv.new_ExoLight2DeviceInfo()
    qv.ExoLight2DeviceInfo_channel_set(device, 2)
    qv.ExoLight2DeviceInfo_driveMode_set(device, qv.ExoLightDriveMode_Voltage)
    qv.ExoLight2DeviceInfo_outputEnabled_set(device, True)
    limits = qv.ExoLight2DeviceInfo_modeVoltageSettings_get(device)
    qv.ULC2_VOLTAGE_Mode_voltagelimitVolts_set(limits, 80)
    bench.add_controller(controller, device)
    try:
        # The limit above what the device takes was lowered where the caller sees it.
        assert qv.ULC2_VOLTAGE_Mode_voltagelimitVolts_get(qv.ExoLight2DeviceInfo_modeVoltageSettings_get(device)) == 50
        setup = received()
        assert setup[:4] == [datagram(2, 0xDF, 5), datagram(2, 0xE1, 0), datagram(2, 0xDC, 1), datagram(2, 0xDE, 0)]
        assert setup[-2:] == [datagram(2, 0xDB, 50), datagram(2, 0xDA, 0)]

        package = bench.package("ExoLightCommand_SetVoltageLighting")
        qv.ExoLightCommand_SetVoltageLighting_voltage_set(package, 7)
        status = qv.DeviceInfo_addCommandGeneric(device, package)
        assert bounded(qv.CommandStatus_runFull, status)
        assert received()[len(setup):] == [datagram(2, 0xD9, 7), datagram(2, 0xD8, 0)]

        dc = bench.package("ExoLightCommand_SetDCLighting")
        refused = qv.DeviceInfo_addCommandGeneric(device, dc)
        with pytest.raises(RuntimeError, match="not setup for ExoLightDriveMode_DC"):
            bounded(qv.CommandStatus_runFull, refused)
        assert not qv.CommandStatus_isSuccessful(refused)
    finally:
        bounded(qv.DeviceController_disconnect, controller, True)


def test_class_layer_package_dropped_after_adding_still_runs(ulc2_peer):
    # The status takes the package over; the script's own objects are freed as it ends.
    port, received = ulc2_peer
    script = f"""
import gc
import QV_API_PythonPackage as m
system = m.ControlSystem()
controller = m.ULC2Controller()
controller.ipAddress = "127.0.0.1"
controller.localUdpPort = {port}
device = m.ExoLight2DeviceInfo()
device.driveMode = m.ExoLightDriveMode_Strobe
controller.addDeviceInfo(device)
system.addDeviceController(controller)
system.initializeDevices()
package = m.ExoLightCommand_SetStrobeLighting()
package.strobePulseWidthMicroSec = 9
status = device.addCommandGeneric(package)
del package
gc.collect()
assert status.runFull()
assert m.ExoLightCommand_SetStrobeLighting.staticClassName() == "ExoLightCommand_SetStrobeLighting"
print("done")
"""
    returncode, output = run_script(script)
    assert returncode == 0 and "done" in output, output
    assert datagram(1, 0xC7, 9) in received()
