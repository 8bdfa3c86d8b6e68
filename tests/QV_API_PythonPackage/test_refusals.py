"""A command refused as it starts reaches Python as RuntimeError with its reason, in every family:
the status ends failed and finished, and the device takes its next command. Beside them, the
errors that tell a script what to call when it adds a command too early."""

import math

import pytest

import _QV_API_PythonPackage as qv
from conftest import bounded


def command(bench, controller_class, device_class, package_class, simulated=False, fields=(), prepare=None):
    """A connected controller of `controller_class` with one device, and the status of a package of
    `package_class` with `fields` (name, value) added for the device; `prepare` sets up the
    controller and device before they are initialised."""
    controller = getattr(qv, "new_" + controller_class)()
    device = getattr(qv, "new_" + device_class)()
    if prepare:
        prepare(controller, device)
    bench.add_controller(controller, device, simulated=simulated)
    package = bench.package(package_class)
    for name, value in fields:
        getattr(qv, f"{package_class}_{name}_set")(package, value)
    return controller, device, qv.DeviceInfo_addCommandGeneric(device, package)


def ulc2_value_outside_its_limits(bench, ulc2_peer):
    def loopback(controller, _):
        # Never the default private address.
        qv.ULC2Controller_ipAddress_set(controller, "127.0.0.1")
        qv.ULC2Controller_localUdpPort_set(controller, ulc2_peer[0])
    return command(bench, "ULC2Controller", "ExoLight2DeviceInfo", "ExoLightCommand_SetDCLighting",
                   fields=[("intensityPercent", 1.2)], prepare=loopback)


def zaber_axis_the_device_lacks(bench, _):
    return command(bench, "zaberController", "ZaberDeviceInfo", "ZaberCommandSetAxisMovement", simulated=True,
                   fields=[("zaberAxisId", 2)],
                   prepare=lambda _, stage: qv.ZaberDeviceInfo_AddAxisInfo(stage, qv.new_ZaberAxisInfo()))


def led_box_value_the_model_refuses(bench, _):
    return command(bench, "LedLightBoxController", "LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info",
                   "LedLightBoxCommand_Lighting", simulated=True, fields=[("dimmerIntensityPercent", 1.5)])


def package_of_another_family(bench, _):
    return command(bench, "DummyController", "DummyDeviceInfo", "LedLightBoxCommand_Lighting")


def target_that_is_not_a_number(bench, _):
    return command(bench, "DummyController", "DummyDeviceInfo", "MovementCommandPackage",
                   fields=[("disp_target", math.nan)])


def disconnected_sensor(bench, _):
    controller, device, status = command(bench, "SpectralSensorController", "SpectralSensorDeviceInfo",
                                         "SpectralSensorCommand_Update", simulated=True)
    bounded(qv.DeviceController_disconnect, controller, True)
    return controller, device, status


def sensor_initialized_again(bench, ulc2_peer):
    controller, device, status = disconnected_sensor(bench, ulc2_peer)
    bounded(qv.ControlSystem_initializeController, bench.system, controller)
    return controller, device, status


@pytest.mark.parametrize("refused, reason", [
    (ulc2_value_outside_its_limits, r"^ExoLightCommand_SetDCLighting intensityPercent out of range \(>1\.0f\)$"),
    (zaber_axis_the_device_lacks, r"has no axis 2 \(it has 1 axis descriptions\)$"),
    (led_box_value_the_model_refuses, r"^Dimming intensity percent out of range \(0-1\): 1\.500000$"),
    (package_of_another_family, r"^LedLightBoxCommand_Lighting is not handled by DummyController$"),
    (target_that_is_not_a_number, r"^disp_target is not finite \(nan\)$"),
    # Added while connected, started once the sensor was disconnected.
    (disconnected_sensor, r"^controller SpectralSensorController is not connected: initialize it again "
                          r"\(initializeController\) before starting command SpectralSensorDeviceInfo_\d+_commandId_\d+$"),
    # Added before the sensor was initialised again, which gave it a new number.
    (sensor_initialized_again, r"^Command SpectralSensorDeviceInfo_\d+_commandId_\d+ was added for device number \d+, "
                               r"which is number \d+ since it was initialized again: add a new command$"),
], ids=lambda case: getattr(case, "__name__", ""))
def test_a_refusal_at_the_start_raises_its_reason_and_frees_the_device(bench, ulc2_peer, refused, reason):
    controller, device, status = refused(bench, ulc2_peer)
    try:
        with pytest.raises(RuntimeError, match=reason):
            bounded(qv.CommandStatus_runASync, status)
        assert qv.CommandStatus_isFinished(status)
        assert not qv.CommandStatus_isBusy(status)
        assert not qv.CommandStatus_isSuccessful(status)
        if not qv.DeviceController_isConnected(controller):
            bounded(qv.ControlSystem_initializeController, bench.system, controller)
        assert bounded(qv.CommandStatus_runFull, qv.ControlSystem_delay(bench.system, device, 0.0))
    finally:
        bounded(qv.DeviceController_disconnect, controller, True)


@pytest.fixture
def late(bench):
    """A control system whose first controller is initialised, and a second one added since and
    not initialised, with one device aliased "lamp"."""
    system = qv.new_ControlSystem()
    first = qv.new_DummyController()
    device = qv.new_DummyDeviceInfo()
    second = qv.new_DummyController()
    qv.DeviceController_alias_set(second, "late")
    lamp = qv.new_DummyDeviceInfo()
    qv.HardwareInfo_alias_set(lamp, "lamp")
    qv.DeviceController_addDeviceInfo(first, device)
    qv.ControlSystem_addDeviceController(system, first)
    bounded(qv.ControlSystem_initializeDevices, system)
    qv.DeviceController_addDeviceInfo(second, lamp)
    qv.ControlSystem_addDeviceController(system, second)
    # Kept to the end of the process: destroying a control system ends the runtime.
    bench.objects.extend([system, first, device, second, lamp])
    yield system, second, lamp
    bounded(qv.ControlSystem_unInitialize, system)


@pytest.mark.parametrize("call, message", [
    (lambda bench, system, lamp: qv.ControlSystem_addDeviceCommand(system, lamp, bench.package("MovementCommandPackage")),
     "Cannot add a command for device lamp: it is not initialized yet. Call initializeDevices, or "
     "initializeController for its controller late, first"),
    (lambda bench, system, lamp: qv.ControlSystem_addDeviceCommandAlias(system, "lamp",
                                                                        bench.package("MovementCommandPackage")),
     'Could Not Find Device With Alias: "lamp" (it is not initialized yet. Call initializeDevices, or '
     "initializeController for its controller late, first)"),
    (lambda bench, system, lamp: qv.ControlSystem_addDeviceCommandDevId(system, 41,
                                                                        bench.package("MovementCommandPackage")),
     "Unable To Resolve controller: no device of this control system has id 41; devices of controllers not yet "
     "initialized (late) have no id until initializeDevices or initializeController numbers them"),
    (lambda bench, system, lamp: qv.ControlSystem_initializeDevices(system),
     "Controller DummyController Already Initialized. Controllers not yet initialized (late): call "
     "initializeController for each instead of initializeDevices."),
], ids=["command", "alias", "id", "initializeDevices"])
def test_an_early_command_says_what_to_call(bench, late, call, message):
    system, second, lamp = late
    with pytest.raises(RuntimeError) as raised:
        bounded(call, bench, system, lamp)
    assert str(raised.value) == message
    # Initialised as the message says, the same device takes the command.
    bounded(qv.ControlSystem_initializeController, system, second)
    status = qv.ControlSystem_addDeviceCommandAlias(system, "lamp", bench.package("MovementCommandPackage"))
    assert bounded(qv.CommandStatus_runFull, status)
