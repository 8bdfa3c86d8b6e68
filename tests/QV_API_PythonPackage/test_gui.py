"""The control window from Python, under a private Xvfb: open with no argument list, frames, and
the shut-down that writes the registry file."""

import os
import signal
import subprocess

import pytest

from conftest import run_script


@pytest.fixture(scope="module")
def display():
    """An Xvfb that picks its own display number (-displayfd), so parallel tests never race."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                break
            number += chunk
    try:
        assert number.strip(), "Xvfb did not report its display"
        yield ":" + number.decode().strip()
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


SCRIPT = r"""
import os
import _QV_API_PythonPackage as qv
gui = qv.new_controlGuiInterface()
print("before open:", qv.controlGuiInterface_update(gui))
qv.controlGuiInterface_noUserLoadMode_set(gui, True)
qv.controlGuiInterface_open(gui, 0, None)
print("frames:", all(qv.controlGuiInterface_update(gui) for _ in range(5)))
other = qv.new_controlGuiInterface()
try:
    qv.controlGuiInterface_open(other, 0, None)
except RuntimeError as error:
    print("second:", error)
qv.delete_controlGuiInterface(other)
qv.delete_controlGuiInterface(gui)
path = os.path.join(os.environ["HOME"], "Library/Application Support/Brantel-Tolvane/ControlInterfaceObjects.json")
print("saved:", os.path.exists(path))
"""


def test_window_opens_runs_frames_and_closes(display):
    os.environ["DISPLAY"] = display
    os.environ["LP_NUM_THREADS"] = "2"
    code, output = run_script(SCRIPT, timeout=90)
    assert code == 0, output
    assert "before open: False" in output
    assert "frames: True" in output
    assert "second: A control window is already open in this process" in output
    assert "saved: True" in output
