"""Shared fixtures: a fresh HOME for the run, one control system per test process (destroying a
control system ends the library's runtime for the rest of the process), and bounded waits for
blocking library calls."""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

# Before the library starts: its logs and settings go under HOME.
_home = tempfile.mkdtemp(prefix="qv_py_home_")
os.environ["HOME"] = _home

import pytest

import _QV_API_PythonPackage as qv

WAIT_S = 20


def bounded(call, *args, timeout=WAIT_S):
    """Runs a blocking library call on a helper thread and fails the test if it has not returned
    within `timeout` seconds; returns its result or raises its error."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call(*args)
        except BaseException as error:  # handed to the test's thread
            outcome["error"] = error

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(timeout)
    if worker.is_alive():
        pytest.fail(f"{call.__name__} did not return within {timeout} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("result")


def wait_until(condition, timeout=WAIT_S, what="condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} not reached within {timeout} s")
        time.sleep(0.005)


# The port watchdog disconnects a controller whose port the system does not list, which a pty
# never is: tests with pty peers point the library's lister at the folder of their links.
_serial_port_hook = ctypes.CDLL(os.environ["QV_SERIAL_PORT_HOOK"])
_serial_port_hook.qv_list_ports_in_folder.argtypes = [ctypes.c_char_p]


def list_ports_in_folder(folder):
    """The serial ports the library sees are the entries of `folder`; None restores the system's."""
    _serial_port_hook.qv_list_ports_in_folder(folder.encode() if folder else None)


def run_script(script, timeout=60):
    """Runs `script` in a fresh interpreter (same HOME and module path); returns its exit code and
    its output and error text together."""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout + done.stderr


def run_against_zaber_emulator(script, *emulator_args, timeout=60):
    """Starts the device-chain emulator program (build/zaber_tools) with `emulator_args`, runs
    `script` (formatted with the emulator's `port`; it reports with `say`, not `print`) in a fresh
    interpreter whose port listing lists the emulator's folder, and returns the interpreter's exit
    code, its output and error text, and the requests the emulator received ("address axis
    command" lines)."""
    tools = os.path.join(os.path.dirname(os.path.abspath(qv.__file__)), "..", "zaber_tools")
    emulator = subprocess.Popen([os.path.join(tools, "zaber_chain_emulator"), *emulator_args],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = emulator.stdout.readline().strip()
        folder = emulator.stdout.readline().strip()
        # say() writes each result line in one call, unbuffered, so the library's log lines on the
        # same output never cut through it.
        preamble = ("import ctypes, os, sys\n"
                    "ctypes.CDLL(os.environ['QV_SERIAL_PORT_HOOK']).qv_list_ports_in_folder(%r)\n"
                    "def say(*parts):\n"
                    "    sys.stdout.write(' '.join(str(p) for p in parts) + '\\n')\n" % folder.encode())
        done = subprocess.run([sys.executable, "-c", preamble + script.format(port=port)],
                              env=dict(os.environ, PYTHONUNBUFFERED="1"), capture_output=True, text=True,
                              timeout=timeout)
    finally:
        received, _ = emulator.communicate(timeout=30)
    return done.returncode, done.stdout + done.stderr, received.splitlines()


class Bench:
    """The control system of a test process and everything the tests create for it. Registered
    controllers and devices, and packages whose commands were added, cannot be deleted while the
    control system lives; at the end every controller is disconnected and all of it is left to the
    end of the process."""

    def __init__(self):
        self.system = qv.new_ControlSystem()
        self.objects = []

    def add_controller(self, controller, *devices, simulated=False):
        self.objects.append(controller)
        qv.DeviceController_setSimulated(controller, simulated)
        for device in devices:
            qv.DeviceInfo_setEnableCommandLogging(device, False)
            qv.DeviceController_addDeviceInfo(controller, device)
            self.objects.append(device)
        qv.ControlSystem_addDeviceController(self.system, controller)
        bounded(qv.ControlSystem_initializeController, self.system, controller)

    def package(self, class_name):
        package = getattr(qv, "new_" + class_name)()
        self.objects.append(package)
        return package

    def close(self):
        bounded(qv.ControlSystem_unInitialize, self.system)


@pytest.fixture(scope="session")
def bench():
    bench = Bench()
    yield bench
    bench.close()


@pytest.fixture
def dummy(bench):
    """A connected dummy controller with one device; disconnected when the test ends."""
    controller = qv.new_DummyController()
    device = qv.new_DummyDeviceInfo()
    bench.add_controller(controller, device)
    yield controller, device
    bounded(qv.DeviceController_disconnect, controller, True)


ULC2_PEER = os.path.join(os.path.dirname(os.path.realpath(qv.__file__)), "..",
                         "tests/QV_API_Hardware/metaphase_led_controller/ulc2_peer")


@pytest.fixture
def ulc2_peer():
    """The ULC2 peer program on 127.0.0.1: its UDP port, and a call that returns the datagrams it
    received so far (hexadecimal, one each)."""
    process = subprocess.Popen([ULC2_PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(process.stdout.readline())

    def received():
        process.stdin.write("received\n")
        process.stdin.flush()
        lines = []
        for line in iter(process.stdout.readline, "end\n"):
            lines.append(line.strip())
        return lines

    yield port, received
    process.stdin.close()
    process.wait(timeout=10)


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_home, ignore_errors=True)
