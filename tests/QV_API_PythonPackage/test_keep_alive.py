"""What a wrapper keeps alive goes with it. A bare wrapper (a flat function's result, or any new_*
result) keeps the Python objects its library object depends on; those references go when the
wrapper goes, never staying behind for the library object's address, so a script that runs
thousands of commands keeps nothing per command, and a later object at a freed one's address does
not take over what the freed one kept. Each case runs in a fresh interpreter: with the flat
functions alone (their results are bare wrappers), or with the class layer loaded as well (so that
dropping an owned wrapper frees its object)."""

import os
import textwrap

import pytest

from conftest import run_script

FLAT = """
import gc, sys, tracemalloc
import _QV_API_PythonPackage as qv

def flat_rig():
    system, controller, device = qv.new_ControlSystem(), qv.new_DummyController(), qv.new_DummyDeviceInfo()
    qv.DeviceInfo_setEnableCommandLogging(device, False)
    qv.DeviceController_addDeviceInfo(controller, device)
    qv.ControlSystem_addDeviceController(system, controller)
    qv.ControlSystem_initializeController(system, controller)
    qv.ControlSystem_muteConsole(system)
    return system, controller, device

def command(system, device):
    status = qv.ControlSystem_addDeviceCommand(system, device, qv.new_MovementCommandPackage())
    assert qv.CommandStatus_runFull(status)
    return status

refs = sys.getrefcount
"""

MIXED = FLAT + """
import weakref
import QV_API_PythonPackage as m

def pick(new, address):
    # A new object at `address` when the allocator hands that address out again among the next
    # few objects of the kind (the others are dropped, which frees them), else the first one.
    if address is None:
        return new()
    made = [new() for _ in range(64)]
    return next((each for each in made if int(each) == address), made[0])
"""

# Each case holds a bare wrapper that keeps `kept` alive, then lets the wrapper go as scripts do:
# `kept` must be back to the references it had.
LET_GO_WITH_THE_WRAPPER = {
    "status returned by addDeviceCommand": (FLAT, """
        system, controller, device = flat_rig()
        before = refs(system), refs(device)
        status = command(system, device)
        assert (refs(system), refs(device)) > before
        del status
        assert (refs(system), refs(device)) == before
    """),
    "state record, device and controller returned by a status or a device": (FLAT, """
        system, controller, device = flat_rig()
        status = command(system, device)
        for getter, source in ((qv.CommandStatus_stateInfo, status), (qv.CommandStatus_deviceInfo, status),
                               (qv.DeviceInfo_deviceController, device)):
            before = refs(source)
            borrowed = getter(source)
            assert refs(source) == before + 1, getter.__name__
            del borrowed
            assert refs(source) == before, getter.__name__
    """),
    "package added as a command": (FLAT, """
        system, controller, device = flat_rig()
        before = refs(system)
        package = qv.new_MovementCommandPackage()
        status = qv.ControlSystem_addDeviceCommand(system, device, package)
        assert qv.CommandStatus_runFull(status)
        held = refs(status)
        del package
        assert refs(status) == held - 1
        del status
        assert refs(system) == before
    """),
    "device registered with a controller, then removed and deleted": (FLAT, """
        controller, device = qv.new_DummyController(), qv.new_DummyDeviceInfo()
        before = refs(controller)
        qv.DeviceController_addDeviceInfo(controller, device)
        assert refs(controller) == before + 1
        qv.DeviceController_removeDeviceInfo(controller, device)
        qv.delete_DummyDeviceInfo(device)
        assert refs(controller) == before
    """),
    "axis description added to a stage device": (MIXED, """
        device, axis = qv.new_ZaberDeviceInfo(), qv.new_ZaberAxisInfo()
        before = refs(device)
        qv.ZaberDeviceInfo_AddAxisInfo(device, axis)
        assert refs(device) == before + 1
        qv.delete_ZaberDeviceInfo(device)  # the device lets go of the axis it used
        del axis  # freed as nothing uses it any more
        gc.collect()
        assert refs(device) == before
    """),
}


@pytest.mark.parametrize("prelude, script", LET_GO_WITH_THE_WRAPPER.values(), ids=LET_GO_WITH_THE_WRAPPER.keys())
def test_what_a_bare_wrapper_keeps_goes_with_it(prelude, script):
    returncode, output = run_script(prelude + textwrap.dedent(script) + "\nprint('SCRIPT DONE', flush=True)\n")
    assert returncode == 0 and "SCRIPT DONE" in output, output


# Objects whose library object is freed (with the class layer loaded, dropping an owned wrapper
# frees its object; a package added as a command goes with its status, that is with its device).
# `make(address)` gives a bare wrapper (of an object at `address` if it can), the address of its
# object and a class-layer object it keeps;
# `free(holder)` lets go of what else holds the object, which then goes with the wrapper.
NEW_AT_A_FREED_ADDRESS = {
    "package (freed with its device)": """
        system = m.ControlSystem()
        system.muteConsole()

        def make(address):
            package = pick(qv.new_MovementCommandPackage, address)
            controller, device = m.DummyController(), m.DummyDeviceInfo()
            device.setEnableCommandLogging(False)
            controller.addDeviceInfo(device)
            system.addDeviceController(controller)
            system.initializeController(controller)
            status = system.addDeviceCommand(device, package)
            assert status.runFull()
            controller.disconnect(True)
            system.removeDeviceController(controller)
            controller.removeDeviceInfo(device)
            objects.append(device)
            return package, int(package), status

        def free(package):
            objects.clear()
    """,
    "device (freed once it has left its controller)": """
        def make(address):
            device = pick(qv.new_DummyDeviceInfo, address)
            controller = m.DummyController()
            controller.addDeviceInfo(device)
            objects.append(controller)
            return device, int(device), controller

        def free(device):
            objects.pop().removeDeviceInfo(device)
    """,
    "axis description (freed with the device that used it)": """
        def make(address):
            axis = pick(qv.new_ZaberAxisInfo, address)
            device = m.ZaberDeviceInfo()
            qv.ZaberDeviceInfo_AddAxisInfo(device, axis)
            objects.append(device)
            return axis, int(axis), device

        def free(axis):
            qv.delete_ZaberDeviceInfo(objects.pop())
    """,
}

REUSE = """
objects = []
holder, address, kept = make(None)
first = weakref.ref(kept)
del kept
free(holder)
del holder
gc.collect()
assert first() is None, "kept after its object went"
# A new object of the kind at the freed one's address keeps only its own.
holder, again, kept = make(address)
print("ADDRESS REUSED" if again == address else "ADDRESS NOT REUSED %x %x" % (address, again), flush=True)
second = weakref.ref(kept)
del kept
assert first() is None, "the new object keeps what the freed one kept"
free(holder)
del holder
gc.collect()
assert second() is None, "kept after its object went"
"""


@pytest.mark.parametrize("script", NEW_AT_A_FREED_ADDRESS.values(), ids=NEW_AT_A_FREED_ADDRESS.keys())
def test_a_new_object_at_a_freed_address_keeps_nothing_of_the_freed_one(script, monkeypatch):
    # Freed blocks of every size wait in the allocator's per-thread cache, last freed first out,
    # instead of merging with their neighbours: the next objects of the kind take the freed address.
    monkeypatch.setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=65535")
    returncode, output = run_script(MIXED + textwrap.dedent(script) + REUSE + "\nprint('SCRIPT DONE', flush=True)\n")
    assert returncode == 0 and "SCRIPT DONE" in output, output
    # AddressSanitizer keeps freed memory out of use for a while: addresses are not reused there.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert "ADDRESS REUSED" in output, output


def test_thousands_of_commands_keep_no_python_memory():
    # The script's way through the flat functions: a package made for each command, its status
    # run to the end and dropped. What Python allocates and keeps is measured with tracemalloc.
    script = FLAT + """
system, controller, device = flat_rig()
for _ in range(500):
    command(system, device)
gc.collect()
tracemalloc.start()
start = tracemalloc.get_traced_memory()[0]
n = 3000
for _ in range(n):
    command(system, device)
gc.collect()
print("PER COMMAND %.1f" % ((tracemalloc.get_traced_memory()[0] - start) / n), flush=True)
qv.DeviceController_disconnect(controller, True)
"""
    returncode, output = run_script(script, timeout=110)
    assert returncode == 0, output
    per_command = float(output.split("PER COMMAND ")[1].split()[0])
    assert per_command < 8, output
