"""Zaber stages from Python: a simulated chain, and the real path against the device-chain emulator
program, whose port link the library's port listing is pointed at (so the port watchdog keeps the
controller connected)."""

import gc
import os
import subprocess

import pytest

import _QV_API_PythonPackage as qv
from conftest import bounded, list_ports_in_folder

TOOLS = os.path.join(os.path.dirname(os.path.abspath(qv.__file__)), "..", "zaber_tools")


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
    assert not bounded(qv.CommandStatus_runFull, status)
    bounded(qv.DeviceController_disconnect, controller, True)


def test_down_casts_take_the_packages_shared_pointers():
    package = qv.new_ZaberCommandSetStorageKey()
    shared = qv.DeviceCommandPackage_createSharedPtr(package)
    for cast in (qv.As_ZaberCommandSetAxisMovement, qv.As_ZaberCommandSetStorageKey, qv.As_ZaberCommandGetStorageKey):
        assert cast(shared) is not None
    with pytest.raises(TypeError):
        qv.As_ZaberCommandSetStorageKey(package)
    qv.delete_ZaberCommandSetStorageKey(package)


def test_the_real_path_moves_a_stage_of_the_emulated_chain(bench):
    emulator = subprocess.Popen([os.path.join(TOOLS, "zaber_chain_emulator")], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
    try:
        port = emulator.stdout.readline().strip()
        list_ports_in_folder(emulator.stdout.readline().strip())
        controller = qv.new_zaberController()
        qv.DeviceController_port_set(controller, port)
        (first, first_axis), (second, second_axis) = add_device(1), add_device(2)
        bench.objects += [first_axis, second_axis]
        bench.add_controller(controller, first, second)
        assert qv.DeviceController_isConnected(controller)
        assert qv.PhysicalAxisControlInfo_maxPosLimit_get(first_axis) == pytest.approx(15.0, abs=1e-3)

        status = qv.ZaberDeviceInfo_addCommand(first, movement(bench, 20.0, 30.0, 20.0))
        assert bounded(qv.CommandStatus_runFull, status)
        state = qv.As_MovementStateInfo(qv.CommandStatus_stateInfo(status))
        assert qv.MovementStateInfo_currentPos_get(state) == pytest.approx(15.0, abs=1e-3)

        setkey = bench.package("ZaberCommandSetStorageKey")
        qv.ZaberCommandSetStorageKey_key_set(setkey, "calz")
        qv.ZaberCommandSetStorageKey_number_set(setkey, 2.5)
        assert bounded(qv.CommandStatus_runFull, qv.ZaberDeviceInfo_addCommand(second, setkey))
        assert qv.DeviceController_isConnected(controller)
        bounded(qv.DeviceController_disconnect, controller, True)
    finally:
        list_ports_in_folder(None)
        received, _ = emulator.communicate(timeout=30)
    requests = received.splitlines()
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
