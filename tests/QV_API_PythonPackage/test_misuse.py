"""Misuse from Python, each case in a fresh interpreter: whatever a script does with the module,
it ends in a Python error or a correct result, never in a crash or a hang."""

import textwrap

import pytest

from conftest import run_script

PRELUDE = """
import gc, os, signal, sys, threading, time
import QV_API_PythonPackage as m
import _QV_API_PythonPackage as qv

def rig():
    system, controller, device = m.ControlSystem(), m.DummyController(), m.DummyDeviceInfo()
    device.setEnableCommandLogging(False)
    controller.addDeviceInfo(device)
    system.addDeviceController(controller)
    system.initializeController(controller)
    return system, controller, device

def flat_rig():
    # The same through the flat functions alone.
    system, controller, device = qv.new_ControlSystem(), qv.new_DummyController(), qv.new_DummyDeviceInfo()
    qv.DeviceController_addDeviceInfo(controller, device)
    qv.ControlSystem_addDeviceController(system, controller)
    qv.ControlSystem_initializeController(system, controller)
    return system, controller, device

def movement(target, continuous=False):
    package = m.MovementCommandPackage()
    package.disp_target = target
    package.continuous = continuous
    return package

def position(status):
    return m.As_MovementStateInfo(status.stateInfo()).currentPos

def raises(error, call, *args):
    try:
        call(*args)
    except error as raised:
        return str(raised)
    raise AssertionError(f"{call.__name__}{args} did not raise {error.__name__}")

def wait_busy(status):
    deadline = time.monotonic() + 10
    while not status.isBusy():
        assert time.monotonic() < deadline, "command did not start"
        time.sleep(0.005)
"""

CASES = {
    "temporary package of each add path": """
        system, controller, device = rig()
        adds = (lambda p: device.addCommand(p),
                lambda p: device.addCommandGeneric(p),
                lambda p: system.addDeviceCommand(device, p),
                lambda p: system.addDeviceCommandDevId(device.apiDeviceId, p),
                lambda p: system.addDeviceCommandAlias(device.alias, p))
        # Each to another target: a movement that starts at its target ends at once.
        for target, add in enumerate(adds, start=1):
            status = add(movement(2.0 * target))
            gc.collect()
            assert not status.commandPackage().thisown
            assert status.runFull()
            assert abs(position(status) - 2.0 * target) < 0.15
            assert m.As_MovementCommandPackage(status.commandPackage()).disp_target == 2.0 * target
    """,
    "flat functions": """
        system, controller, device = flat_rig()
        package = qv.new_MovementCommandPackage()
        status = qv.DummyDeviceInfo_addCommand(device, package)
        assert not package.own()
        assert "the command status owns it" in raises(RuntimeError, qv.delete_MovementCommandPackage, package)
        del package
        assert qv.CommandStatus_runFull(status)
    """,
    "controller, device and control system dropped while registered": """
        system, controller, device = rig()
        status = device.addCommand(movement(2.0))
        del system, controller
        gc.collect()
        assert device.deviceController().isConnected()
        del device
        gc.collect()
        assert status.runFull()
        assert status.deviceInfo().deviceController().controlSystem is not None
    """,
    "state record outlives everything else": """
        system, controller, device = rig()
        status = device.addCommand(movement(1.0))
        state = m.As_MovementStateInfo(status.stateInfo())
        assert status.runFull()
        del system, controller, device, status
        gc.collect()
        assert abs(state.currentPos - 1.0) < 0.1
    """,
    "everything dropped while a command loops": """
        system, controller, device = rig()
        status = device.addCommand(movement(1e9, continuous=True))
        assert status.runASync()
        del system, controller, device, status
        gc.collect()
    """,
    "package added through its down-cast, everything dropped while it runs": """
        system, controller, device = rig()
        package = movement(1e9, continuous=True)
        status = system.addDeviceCommand(device, m.As_MovementCommandPackage(package))
        assert not package.thisown, "the status takes over the package the down-cast was made from"
        assert status.runASync()
        wait_busy(status)
        del package, status
        gc.collect()
        time.sleep(0.2)  # the command goes on reading its package
        controller.disconnect(True)
    """,
    "deletes while a command runs": """
        system, controller, device = rig()
        package = movement(1e9, continuous=True)
        status = device.addCommand(package)
        assert status.runASync()
        for call, obj in ((qv.delete_MovementCommandPackage, package), (qv.delete_DummyDeviceInfo, device),
                          (qv.delete_DummyController, controller), (qv.delete_ControlSystem, system),
                          (qv.delete_CommandStatus, status)):
            assert "so it cannot be deleted" in raises(RuntimeError, call, obj)
        assert status.isBusy() and package.disp_target == 1e9
        status.stop()
        status.waitFinished()
        assert status.isCancelled()
    """,
    "double delete and use after delete": """
        package = m.MovementCommandPackage()
        qv.delete_MovementCommandPackage(package)
        raises(ValueError, qv.delete_MovementCommandPackage, package)
        raises(ValueError, qv.MovementCommandPackage_disp_target_get, package)
        system = m.ControlSystem()
        qv.delete_ControlSystem(system)
        raises(ValueError, system.delay, "x", 1.0)
    """,
    "wrong types and None": """
        system, controller, device = rig()
        raises(TypeError, system.addDeviceController, device)
        raises(TypeError, device.addCommand, controller)
        raises(TypeError, device.addCommand, 5)
        assert "package" in raises(RuntimeError, device.addCommand, None)
        assert "package" in raises(RuntimeError, system.addDeviceCommand, device, None)
        assert "package" in raises(RuntimeError, system.addDeviceCommandAlias, device.alias, None)
        raises(RuntimeError, system.addDeviceCommand, None, movement(1.0))
        raises(RuntimeError, system.addDeviceController, None)
        raises(RuntimeError, controller.addDeviceInfo, None)
        raises(ValueError, qv.CommandStatus_runFull, None)
        raises(ValueError, system.setCommandCallback, None)
        raises(TypeError, system.setCommandCallback, m.CommandCallbacks())
        raises(TypeError, qv.CommandStatus_runFull, device)
        assert device.addCommand(movement(1.0)).runFull()
    """,
    "a package added twice": """
        system, controller, device = rig()
        package = movement(1.0)
        status = device.addCommand(package)
        assert "Command Already Added" in raises(RuntimeError, device.addCommand, package)
        assert "Command Already Added" in raises(RuntimeError, device.addCommand, status.commandPackage())
        assert status.runFull()
    """,
    "a command callback taken from a dropped control system": """
        first = m.ControlSystem()
        callback = first.mCallbackObj
        del first
        gc.collect()
        system, controller, device = rig()
        system.setCommandCallback(callback)
        assert device.addCommand(movement(1.0)).runFull()
    """,
    "16 threads run commands on one device": """
        system, controller, device = rig()
        shared = system.delay(device, 0.02)
        outcomes = []
        def run(status):
            try:
                outcomes.append(status.runFull())
            except RuntimeError as error:
                outcomes.append(str(error))
        threads = [threading.Thread(target=run, args=(system.delay(device, 0.02),)) for _ in range(8)]
        threads += [threading.Thread(target=run, args=(shared,)) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
            assert not thread.is_alive(), "runFull did not return"
        assert len(outcomes) == 16 and True in outcomes, outcomes
        assert system.delay(device, 0.0).runFull()
    """,
    "interpreter exit while commands loop": """
        system, controller, device = rig()
        second = m.DummyDeviceInfo()
        controller2 = m.DummyController()
        controller2.addDeviceInfo(second)
        system.addDeviceController(controller2)
        system.initializeController(controller2)
        for each in (device, second):
            assert each.addCommand(movement(1e9, continuous=True)).runASync()
        threading.Thread(target=system.delay(device, 60.0).runFull, daemon=True).start()
    """,
    "interpreter exit while commands loop, flat functions": """
        system, controller, device = flat_rig()
        package = qv.new_MovementCommandPackage()
        qv.DeviceCommandPackage_continuous_set(package, True)
        assert qv.CommandStatus_runASync(qv.DummyDeviceInfo_addCommand(device, package))
    """,
    "SIGINT during runFull": """
        system, controller, device = rig()
        for wait in ("runFull", "waitFinished"):
            status = device.addCommand(movement(1e9, continuous=True))
            if wait == "waitFinished":
                assert status.runASync()
            def interrupt():
                wait_busy(status)
                time.sleep(0.3)  # the main thread is in the call by then
                os.kill(os.getpid(), signal.SIGINT)
            threading.Thread(target=interrupt, daemon=True).start()
            started = time.monotonic()
            ran_finally = False
            try:
                getattr(status, wait)()
                raise AssertionError(wait + " returned")
            except KeyboardInterrupt:
                pass
            finally:
                ran_finally = True
            assert ran_finally and time.monotonic() - started < 10
            assert status.isFinished() and status.isCancelled()
        assert device.addCommand(movement(1.0)).runFull()
    """,
}


@pytest.mark.parametrize("script", CASES.values(), ids=CASES.keys())
def test_misuse_ends_in_an_error_or_a_result(script):
    returncode, output = run_script(PRELUDE + textwrap.dedent(script) + "\nprint('SCRIPT DONE', flush=True)\n")
    assert returncode == 0, output
    assert "SCRIPT DONE" in output, output
    assert "Traceback" not in output, output
