"""The self-test functions, the log and path functions, the module constants and the crash
handler, as a Python caller sees them."""

import os
import signal

import pytest

import _QV_API_PythonPackage as qv
from conftest import run_script


@pytest.mark.parametrize("a, b, product", [(6, 7, 42), (1, 2, 2), (-3, 4, -12)])
def test_basic_func_multiplies(a, b, product):
    assert qv.basicFunc(a, b) == product


@pytest.mark.parametrize("call, message", [
    (qv.throwTestException, "Throwing test error"),
    (qv.printTestErrorThrowMessage, "Fatal Test Error Message. Error Code: 123"),
])
def test_library_errors_reach_python_as_runtime_error(call, message):
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == message


def test_test_messages_log_without_error():
    assert qv.printTestMessage() is None
    assert qv.printTestErrorMessage() is None


def test_log_folders():
    default = qv.logLocation(0)
    assert default.startswith(os.environ["HOME"]) and os.path.isdir(default)
    assert qv.logLocation() == default
    extra = os.path.join(os.environ["HOME"], "more_logs")
    qv.addLogPath(extra)
    assert qv.logLocation(1) == extra
    assert os.path.isdir(extra)
    assert qv.logLocation(99) == ""
    assert qv.logLocation(-1) == ""


def test_runtime_paths_name_the_python_flavour_beside_its_resources():
    library = qv.getRuntimeLibraryPath()
    folder = qv.getRuntimeDependancyPath()
    assert os.path.basename(library) == "libQV_API_Library_PYTHON.so"
    assert folder == os.path.dirname(library) + "/"
    assert os.path.isfile(folder + "resources.pak")


@pytest.mark.parametrize("name, value", [
    ("QV_LOG_DEVICE_NAME_LEN", 20),
    ("MovementCommandPackage_Units_Millimeters", 0),
    ("MovementCommandPackage_Units_Degrees", 1),
    ("KinoFlo_P1_CCT_8b_3", 1),
    ("KinoFlo_P13_Gel_8b_3", 13),
    ("KinoFlo_P30_CCT_AND_TDRGB_16b_15", 30),
    ("ExoLightDriveMode_DC", 0),
    ("ExoLightDriveMode_Voltage", 2),
    ("TriggerType_Internal", 0),
    ("TriggerType_External", 1),
    ("PellixPuck_LEDPatterns_Continuous_Red", 16),
    ("PellixPuck_LEDPatterns_Flashing_Yellow", 22),
    ("PellixPuck_LEDPatterns_Spin_Magenta", 30),
    ("PellixPuck_LEDPatterns_RainbowCycle", 31),
])
def test_module_constants(name, value):
    assert getattr(qv, name) == value


def test_segmentation_fault_runs_the_crash_handler_and_ends_the_process():
    script = ("import _QV_API_PythonPackage as qv\n"
              "system = qv.new_ControlSystem()\n"
              "qv.raiseTestSIGSEG()\n"
              "print('still running')\n")
    returncode, output = run_script(script)
    assert returncode == -signal.SIGSEGV, output
    assert "Interrupt signal (11) received" in output
    assert "Stack Trace:" in output
    assert "still running" not in output
