"""The interpreter ends while library threads run: Python threads waiting in runFull and in
waitFinished, and a port watchdog listing ports. Each exit is clean, every run of a few."""

import pytest

from conftest import run_script

SCRIPT = """
import ctypes, os, tempfile, threading, time, tty
import _QV_API_PythonPackage as qv

hook = ctypes.CDLL(os.environ["QV_SERIAL_PORT_HOOK"])
hook.qv_list_ports_in_folder.argtypes = [ctypes.c_char_p]

system = qv.new_ControlSystem()
dummy = qv.new_DummyController()
devices = [qv.new_DummyDeviceInfo() for _ in range(2)]
for device in devices:
    qv.DeviceController_addDeviceInfo(dummy, device)
qv.ControlSystem_addDeviceController(system, dummy)
qv.ControlSystem_initializeController(system, dummy)

# A light box on a pseudo-terminal: its init starts the port watchdog, listing the link's folder.
master, slave = os.openpty()
tty.setraw(slave)
folder = tempfile.mkdtemp(prefix="qv_exit_")
link = os.path.join(folder, "tty.usbserial-EXIT")
os.symlink(os.ttyname(slave), link)
hook.qv_list_ports_in_folder(folder.encode())
box = qv.new_LedLightBoxController()
qv.DeviceController_port_set(box, link)
qv.DeviceController_addDeviceInfo(box, qv.new_LedLightBoxDevice_Standard_LED_Box_Single_Info())
qv.ControlSystem_addDeviceController(system, box)
qv.ControlSystem_initializeController(system, box)

in_run_full = qv.ControlSystem_delay(system, devices[0], 60.0)
threading.Thread(target=qv.CommandStatus_runFull, args=(in_run_full,), daemon=True).start()
in_wait = qv.ControlSystem_delay(system, devices[1], 60.0)
assert qv.CommandStatus_runASync(in_wait)
threading.Thread(target=qv.CommandStatus_waitFinished, args=(in_wait,), daemon=True).start()
while not (qv.CommandStatus_isBusy(in_run_full) and qv.CommandStatus_isBusy(in_wait)):
    time.sleep(0.005)
time.sleep(0.3)  # the watchdog has listed the ports and both threads are waiting
print("SCRIPT DONE", flush=True)
"""


@pytest.mark.parametrize("run", range(4))
def test_exit_while_threads_wait_and_a_watchdog_runs(run):
    returncode, output = run_script(SCRIPT)
    assert returncode == 0, output
    assert "SCRIPT DONE" in output
    for sign in ("terminate called", "AddressSanitizer", "runtime error:", "Interrupt signal ("):
        assert sign not in output, output
