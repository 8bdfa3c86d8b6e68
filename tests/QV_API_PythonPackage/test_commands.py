"""Commands driven from Python: blocking calls on Python threads, a stepped dummy movement, a status
whose Python name is gone, and the simulated lifting column."""

import gc
import threading

import pytest

import _QV_API_PythonPackage as qv
from conftest import WAIT_S, bounded, run_script, wait_until


def movement_state(status):
    return qv.As_MovementStateInfo(qv.CommandStatus_stateInfo(status))


def test_run_full_on_a_python_thread_leaves_the_interpreter_to_other_threads(bench, dummy):
    # A long delay that only a call from the main thread can end: if runFull kept the interpreter
    # lock, the main thread could not stop it.
    status = qv.ControlSystem_delay(bench.system, dummy[1], 60.0)
    outcome = {}
    worker = threading.Thread(target=lambda: outcome.setdefault("ok", qv.CommandStatus_runFull(status)), daemon=True)
    worker.start()
    wait_until(lambda: qv.CommandStatus_isBusy(status), what="delay running")
    assert worker.is_alive()
    qv.CommandStatus_stop(status)
    worker.join(WAIT_S)
    assert not worker.is_alive()
    assert outcome["ok"] is False
    assert qv.CommandStatus_isCancelled(status) and qv.CommandStatus_isFinished(status)


def test_script_may_end_while_a_python_thread_waits_in_the_library():
    # The waiting call returns only once the interpreter is shutting down (the stopper runs while
    # the script's names are cleared); the thread then ends as the interpreter ends it, quietly.
    script = """
import threading, time
import QV_API_PythonPackage  # its classes free the script's objects as the script ends
import _QV_API_PythonPackage as qv
system = qv.new_ControlSystem()
controller = qv.new_DummyController()
device = qv.new_DummyDeviceInfo()
qv.DeviceController_addDeviceInfo(controller, device)
qv.ControlSystem_addDeviceController(system, controller)
qv.ControlSystem_initializeController(system, controller)
status = qv.ControlSystem_delay(system, device, 60.0)
threading.Thread(target=qv.CommandStatus_runFull, args=(status,), daemon=True).start()
while not qv.CommandStatus_isBusy(status):
    time.sleep(0.005)

class Stopper:
    def __del__(self, status=status, stop=qv.CommandStatus_stop, sleep=time.sleep):
        stop(status)
        sleep(0.5)

stopper = Stopper()
"""
    returncode, output = run_script(script)
    assert returncode == 0, output
    assert "Interrupt signal (" not in output


def test_short_delay_runs_to_success(bench, dummy):
    status = qv.ControlSystem_delay(bench.system, qv.HardwareInfo_alias_get(dummy[1]), 0.02)
    assert bounded(qv.CommandStatus_runFull, status)
    assert qv.CommandStatus_isSuccessful(status)


def test_dummy_movement_stepped_from_python(bench, dummy):
    package = bench.package("MovementCommandPackage")
    qv.MovementCommandPackage_disp_target_set(package, 10.0)
    status = qv.DummyDeviceInfo_addCommand(dummy[1], package)
    # The status hands out the record as its own class, the movement record; the down-cast stays.
    assert qv.MovementStateInfo_currentPos_get(qv.CommandStatus_stateInfo(status)) == 0
    state = movement_state(status)

    assert bounded(qv.CommandStatus_initialize, status)
    assert bounded(qv.CommandStatus_waitUpdateReadyOrFinished, status)
    for _ in range(5):
        qv.CommandStatus_update(status, True)
        bounded(qv.CommandStatus_waitUpdateReadyOrFinished, status)
    assert qv.CommandStatus_isUpdateStepReady(status)
    # Each pass closes 1 % of the remaining distance.
    assert qv.MovementStateInfo_currentPos_get(state) == pytest.approx(10 * (1 - 0.99 ** 5), rel=1e-4)
    assert qv.MovementStateInfo_currentTargetPos_get(state) == 10.0
    assert qv.CommandStateInfo_percentFinished_get(state) == pytest.approx(1 - 0.99 ** 5, rel=1e-4)
    assert not qv.CommandStatus_isFinished(status)

    qv.CommandStatus_update(status)  # free run to the end
    bounded(qv.CommandStatus_waitFinished, status)
    assert qv.CommandStatus_isSuccessful(status)
    assert qv.MovementStateInfo_currentPos_get(state) == pytest.approx(10.0, abs=0.1)


def test_update_package_moves_the_target_of_a_running_movement(bench, dummy):
    package = bench.package("MovementCommandPackage")
    qv.MovementCommandPackage_disp_target_set(package, 5.0)
    qv.DeviceCommandPackage_continuous_set(package, True)
    status = qv.ControlSystem_addDeviceCommand(bench.system, dummy[1], package)
    state = movement_state(status)
    assert bounded(qv.CommandStatus_initialize, status)
    assert bounded(qv.CommandStatus_waitUpdateReady, status)

    update = qv.As_MovementCommandPackage(qv.DeviceCommandPackage_prepareUpdatePackage(package))
    qv.MovementCommandPackage_disp_target_set(update, -7.0)
    qv.DeviceCommandPackage_markUpdatePackageReady(package)
    # The loop takes the update at the start of its next pass.
    for _ in range(2):
        qv.CommandStatus_update(status, True)
        assert bounded(qv.CommandStatus_waitUpdateReady, status)
    assert qv.MovementStateInfo_currentTargetPos_get(state) == -7.0

    qv.CommandStatus_stop(status)
    bounded(qv.CommandStatus_waitFinished, status)
    assert qv.CommandStatus_isCancelled(status)


def test_status_outlives_the_python_name_that_received_it(bench, dummy):
    package = bench.package("MovementCommandPackage")
    qv.MovementCommandPackage_disp_target_set(package, 2.0)
    status = qv.ControlSystem_addDeviceCommand(bench.system, dummy[1], package)
    state = movement_state(status)
    assert bounded(qv.CommandStatus_runASync, status)
    del status
    gc.collect()
    # The device's command thread keeps writing the record the status owns.
    wait_until(lambda: abs(qv.MovementStateInfo_currentPos_get(state) - 2.0) <= 0.1, what="movement end")
    # The next command on the device waits for and joins the dropped one.
    assert bounded(qv.CommandStatus_runFull, qv.ControlSystem_delay(bench.system, dummy[1], 0.01))


@pytest.fixture
def column(bench):
    controller = qv.new_LiftingCollumnController()
    device = qv.new_LiftingCollumnDeviceInfo()
    bench.add_controller(controller, device, simulated=True)
    yield device
    bounded(qv.DeviceController_disconnect, controller, True)


def run_column_command(bench, device, class_name, *settings):
    """Runs one command of the column to its end; `settings` are (setter, value) pairs."""
    package = bench.package(class_name)
    for setter, value in settings:
        setter(package, value)
    status = qv.LiftingCollumnDeviceInfo_addCommand(device, package)
    assert qv.CommandStatus_className(status) == "LiftingCollumnCommandStatus"
    assert bounded(qv.CommandStatus_runFull, status)
    return qv.LiftingCollumnCommandStatus_stateInfo(status)


def test_simulated_lifting_column_moves_to_its_target_and_reads_its_encoder(bench, column):
    state = run_column_command(bench, column, "LiftingCollumnCommandSetEncoderPos",
                               (qv.LiftingCollumnCommandSetEncoderPos_counts_set, 0))
    assert qv.LiftingCollumnMovementStateInfo_className(state) == "LiftingCollumnMovementStateInfo"

    state = run_column_command(bench, column, "LiftingCollumnCommandMovementPackage",
                               (qv.MovementCommandPackage_disp_target_set, 300.0))
    reached = qv.MovementStateInfo_currentPos_get(state)
    assert abs(reached - 300) < qv.LiftingCollumnDeviceInfo_encoderDeadZone_get(column)
    assert qv.CommandStateInfo_percentFinished_get(state) == pytest.approx(1.0, abs=0.02)
    assert not qv.LiftingCollumnMovementStateInfo_isStalled_get(state)

    state = run_column_command(bench, column, "LiftingCollumnCommandGetEncoderPos")
    assert qv.MovementStateInfo_currentPos_get(state) == pytest.approx(reached, abs=1)

    run_column_command(bench, column, "LiftingCollumnCommandSetEncoderPos",
                       (qv.LiftingCollumnCommandSetEncoderPos_counts_set, 1234))
    state = run_column_command(bench, column, "LiftingCollumnCommandGetEncoderPos")
    assert qv.MovementStateInfo_currentPos_get(state) == 1234
