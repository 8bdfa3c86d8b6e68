"""Zaber stages from Python: a simulated chain in this process, and the real path against the
device-chain emulator program in a fresh interpreter whose port listing is pointed at the
emulator's link (so the port watchdog keeps the controller connected)."""

import gc

import pytest

import _QV_API_PythonPackage as qv
from conftest import bounded, run_against_zaber_emulator


def add_device(address, radial=False):
    device = qv.new_ZaberDeviceInfo()
    qv.ZaberDeviceInfo_zaberDeviceAddress_set(device, address)
    axis = qv.new_ZaberAxisInfo()
    qv.PhysicalAxisControlInfo_isRadial_set(axis, radial)
    qv.ZaberDeviceInfo_AddAxisInfo(device, axis)
    return device, axis


def movement(bench, target, vel, acc):
    package = bench.package("ZaberCommandSetAxisMovement")
    qv.MovementCommandPackage_disp_target_set(package, target)
    qv.MovementCommandPackage_vel_target_set(package, vel)
    qv.MovementCommandPackage_acc_target_set(package, acc)
    return package


def test_a_simulated_chain_moves_both_devices_at_once(bench):
    controller = qv.new_zaberController()
    linear, linear_axis = add_device(1)
    rotary, rotary_axis = add_device(2, radial=True)
    bench.objects += [linear_axis, rotary_axis]
    bench.add_controller(controller, linear, rotary, simulated=True)
    assert qv.PhysicalAxisControlInfo_minPosLimit_get(rotary_axis) == -1000
    statuses = [qv.ZaberDeviceInfo_addCommand(linear, movement(bench, 3.0, 20.0, 40.0)),
                qv.ZaberDeviceInfo_addCommand(rotary, movement(bench, -2.0, 20.0, 40.0))]
    for status in statuses:
        assert bounded(qv.CommandStatus_runASync, status)
    for status, target in zip(statuses, (3.0, -2.0)):
        bounded(qv.CommandStatus_waitFinished, status)
        assert qv.CommandStatus_isSuccessful(status)
        state = qv.As_MovementStateInfo(qv.CommandStatus_stateInfo(status))
        assert qv.MovementStateInfo_currentPos_get(state) == pytest.approx(target)
    # Storage keys have nowhere to go on a simulated device.
    storage = bench.package("ZaberCommandGetStorageKey")
    qv.ZaberCommandGetStorageKey_key_set(storage, "calz")
    status = qv.ZaberDeviceInfo_addCommand(linear, storage)
    with pytest.raises(RuntimeError, match="a simulated device has no device storage"):
        bounded(qv.CommandStatus_runFull, status)
    bounded(qv.DeviceController_disconnect, controller, True)


def test_down_casts_take_the_packages_shared_pointers():
    package = qv.new_ZaberCommandSetStorageKey()
    shared = qv.DeviceCommandPackage_createSharedPtr(package)
    for cast in (qv.As_ZaberCommandSetAxisMovement, qv.As_ZaberCommandSetStorageKey, qv.As_ZaberCommandGetStorageKey):
        assert cast(shared) is not None
    with pytest.raises(TypeError):
        qv.As_ZaberCommandSetStorageKey(package)
    qv.delete_ZaberCommandSetStorageKey(package)


REAL_PATH_SCRIPT = """
import _QV_API_PythonPackage as qv
system = qv.new_ControlSystem()
controller = qv.new_zaberController()
qv.DeviceController_port_set(controller, {port!r})
devices = []
for address in (1, 2):
    device = qv.new_ZaberDeviceInfo()
    qv.ZaberDeviceInfo_zaberDeviceAddress_set(device, address)
    axis = qv.new_ZaberAxisInfo()
    qv.ZaberDeviceInfo_AddAxisInfo(device, axis)
    qv.DeviceController_addDeviceInfo(controller, device)
    devices.append((device, axis))
qv.ControlSystem_addDeviceController(system, controller)
qv.ControlSystem_initializeController(system, controller)
say("limits", round(qv.PhysicalAxisControlInfo_maxPosLimit_get(devices[0][1]), 3))
package = qv.new_ZaberCommandSetAxisMovement()
qv.MovementCommandPackage_disp_target_set(package, 20.0)
qv.MovementCommandPackage_vel_target_set(package, 30.0)
qv.MovementCommandPackage_acc_target_set(package, 20.0)
status = qv.ZaberDeviceInfo_addCommand(devices[0][0], package)
say("moved", qv.CommandStatus_runFull(status))
state = qv.As_MovementStateInfo(qv.CommandStatus_stateInfo(status))
say("position", round(qv.MovementStateInfo_currentPos_get(state), 3))
setkey = qv.new_ZaberCommandSetStorageKey()
qv.ZaberCommandSetStorageKey_key_set(setkey, "calz")
qv.ZaberCommandSetStorageKey_number_set(setkey, 2.5)
say("stored", qv.CommandStatus_runFull(qv.ZaberDeviceInfo_addCommand(devices[1][0], setkey)))
say("connected", qv.DeviceController_isConnected(controller))
qv.ControlSystem_unInitialize(system)
"""


def test_the_real_path_moves_a_stage_of_the_emulated_chain():
    code, output, requests = run_against_zaber_emulator(REAL_PATH_SCRIPT)
    assert code == 0, output
    lines = output.splitlines()
    assert "limits 15.0" in lines
    assert "moved True" in lines
    assert "position 15.0" in lines
    assert "stored True" in lines
    assert "connected True" in lines
    # Clamped to the 15 mm limit (314961 microsteps), at 30 mm/s, and the key in device 2.
    assert any(r.startswith("1 1 move abs 314961 1032063 ") for r in requests), requests
    assert "2 0 storage set calz 2.5" in requests


def test_an_axis_added_to_a_device_lives_as_long_as_the_device(bench):
    controller = qv.new_zaberController()
    device, axis = add_device(1)
    with pytest.raises(RuntimeError, match="added to a device"):
        qv.delete_ZaberAxisInfo(axis)
    del axis
    gc.collect()
    # The device still reads its axis description (a freed one would show under AddressSanitizer).
    bench.add_controller(controller, device, simulated=True)
    status = qv.ZaberDeviceInfo_addCommand(device, movement(bench, 3.0, 20.0, 40.0))
    assert bounded(qv.CommandStatus_runFull, status)
    bounded(qv.DeviceController_disconnect, controller, True)
