"""LED light boxes and panels (simulated controller) and the Pellix puck (a puck peer on a
pseudo-terminal, whose link the library's port listing is pointed at) driven from Python."""

import os
import re
import select
import shutil
import tempfile
import threading
import tty

import pytest

import _QV_API_PythonPackage as qv
from conftest import WAIT_S, bounded, list_ports_in_folder, wait_until

MODELS = [
    ("LedLightBoxDevice_Standard_LED_Box_Single_Info", "LED Box Standard Single (KMT-S-2840-7350)"),
    ("LedLightBoxDevice_Standard_LED_Box_Mixed_Info", "LED Box Standard Mixed (KMT-S-2840-7350)"),
    ("LedLightBoxDevice_High_LUX_LED_Box_Single_Info", "LED Box High LUX Single (KMT-H-440Z)"),
    ("LedLightBoxDevice_High_LUX_LED_Box_Mixed_Info", "LED Box High LUX Mixed (KMT-H-440Z)"),
    ("LedLightBoxDevice_Ultra_High_Illumination_Flickering_Info", "LED Box Ultra High Lum Flickering (KMT-H-660Z)"),
    ("LedLightPanel_Single_Info", "LED Light Panel Single (RZP-1, RZP-2, RZP-3, RZP-4, RZP-5, RZP-6, RZP-7)"),
]


@pytest.fixture
def light_boxes(bench):
    controller = qv.new_LedLightBoxController()
    devices = [getattr(qv, "new_" + name)() for name, _ in MODELS]
    bench.add_controller(controller, *devices, simulated=True)
    yield devices
    bounded(qv.DeviceController_disconnect, controller, True)


def lighting(bench, class_name, dimmer, colour=0.0, continuous=False):
    package = bench.package(class_name)
    qv.LedLightBoxCommand_Lighting_dimmerIntensityPercent_set(package, dimmer)
    qv.LedLightBoxCommand_Lighting_colorTemperaturePerc_set(package, colour)
    qv.DeviceCommandPackage_continuous_set(package, continuous)
    return package


@pytest.mark.parametrize("index", range(len(MODELS)), ids=[name for name, _ in MODELS])
def test_simulated_light_box_takes_one_shot_and_continuous_settings(bench, light_boxes, index):
    name, friendly = MODELS[index]
    device = light_boxes[index]
    assert getattr(qv, name + "_friendlyName")() == friendly
    assert qv.DeviceInfo_className(device) == name
    add = getattr(qv, name + "_addCommand")

    status = add(device, lighting(bench, "LedLightPanelCommand_SetLighting", 0.5, 0.5))
    assert bounded(qv.CommandStatus_runFull, status)

    status = add(device, lighting(bench, "LedLightBoxCommand_Lighting", 0.25, continuous=True))
    assert bounded(qv.CommandStatus_runASync, status)
    assert bounded(qv.CommandStatus_waitUpdateReady, status)
    qv.CommandStatus_stop(status)
    bounded(qv.CommandStatus_waitFinished, status)
    assert qv.CommandStatus_isCancelled(status)


@pytest.mark.parametrize("dimmer, colour", [(1.5, 0.0), (-0.25, 0.0), (0.5, 1.01), (1.0000001, 0.0)])
def test_box_clamps_a_finite_value_outside_its_range(bench, light_boxes, dimmer, colour):
    status = qv.LedLightBoxDevice_High_LUX_LED_Box_Mixed_Info_addCommand(
        light_boxes[3], lighting(bench, "LedLightBoxCommand_Lighting", dimmer, colour))
    assert bounded(qv.CommandStatus_runFull, status)


@pytest.mark.parametrize("index, dimmer, colour, message", [
    (3, float("nan"), 0.0, "dimmerIntensityPercent is not finite"),
    (5, 0.5, float("inf"), "colorTemperaturePerc is not finite"),
    (4, 1.2, 0.0, "Dimming intensity percent out of range (0-1): 1.200000"),
    (4, -0.1, 0.0, "Dimming intensity percent out of range (0-1): -0.100000"),
], ids=["NaNDimmer", "InfiniteColour", "FlickeringAboveFull", "FlickeringBelowZero"])
def test_refused_value_raises_its_reason(bench, light_boxes, index, dimmer, colour, message):
    name = MODELS[index][0]
    status = getattr(qv, name + "_addCommand")(
        light_boxes[index], lighting(bench, "LedLightBoxCommand_Lighting", dimmer, colour))
    with pytest.raises(RuntimeError, match=re.escape(message)):
        bounded(qv.CommandStatus_runFull, status)
    assert qv.CommandStatus_isFinished(status)
    assert not qv.CommandStatus_isSuccessful(status)


class PuckPeer:
    """A puck at the far end of a pseudo-terminal: answers each command (up to its zero byte)
    with a line ending in a carriage return, except "SSR n", and records what arrived."""

    REPLIES = {b"GSN": b"GSN PY0007", b"GFB": b"GFB build 5", b"GFV": b"GFV 1.0", b"SAP": b"SAP OK",
               b"GRXYZ": b"GRXYZ 0 1 1 1", b"GRCCT": b"GRCCT 5000", b"GRL": b"GRL 42.5"}

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.folder = tempfile.mkdtemp(prefix="qv_puck_")
        self.path = os.path.join(self.folder, "tty.usbmodem-PUCK")
        os.symlink(os.ttyname(self.slave), self.path)
        self.received = b""
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        pending = b""
        while not self.stopping:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 512)
            except OSError:
                return
            with self.lock:
                self.received += chunk
            pending += chunk
            while b"\0" in pending:
                command, pending = pending.split(b"\0", 1)
                word = command.split(b" ")[0].rstrip(b"\r")
                if word != b"SSR":
                    os.write(self.master, self.REPLIES.get(word, b"ERR") + b"\r")

    def commands(self):
        with self.lock:
            return self.received.split(b"\0")[:-1]

    def close(self):
        self.stopping = True
        self.thread.join(WAIT_S)
        os.close(self.master)
        os.close(self.slave)
        shutil.rmtree(self.folder, ignore_errors=True)


def test_puck_start_up_exchange_and_a_reading(bench):
    peer = PuckPeer()
    list_ports_in_folder(peer.folder)
    try:
        controller = qv.new_PellixPuckController()
        device = qv.new_PellixPuckDeviceInfo()
        qv.PellixPuckDeviceInfo_port_set(device, peer.path)
        qv.PellixPuckDeviceInfo_updateRateMS_set(device, 50.0)
        bench.add_controller(controller, device)
        wait_until(lambda: len(peer.commands()) >= 4, what="start-up exchange")
        assert peer.commands() == [b"GSN\r", b"GFB\r", b"GFV\r", b"SSR 50"]

        status = qv.PellixPuckDeviceInfo_addCommand(device, bench.package("PellixPuckCommand_Update"))
        assert bounded(qv.CommandStatus_runFull, status)
        assert peer.commands()[4:] == [b"SAP 0 1 14\r", b"SAP 0 5 18\r", b"GRXYZ\r", b"GRCCT\r", b"GRL\r"]
        record = qv.PellixPuckCommandStatus_stateInfo(status)
        assert qv.PellixPuckUpdateStateInfo_sensor_GRXYZ_Y_get(record) == 1.0
        assert qv.PellixPuckUpdateStateInfo_sensor_x_normalized_get(record) == pytest.approx(1 / 3)
        assert qv.PellixPuckUpdateStateInfo_sensor_cct_get(record) == 5000.0
        assert qv.PellixPuckUpdateStateInfo_sensor_lightlevel_get(record) == 42.5
        assert qv.DeviceController_isConnected(controller)
        bounded(qv.DeviceController_disconnect, controller, True)
    finally:
        list_ports_in_folder(None)
        peer.close()


def test_puck_classes_and_patterns():
    package = qv.new_PellixPuckCommand_Update()
    assert qv.PellixPuckCommand_Update_ledPattern_get(package) == qv.PellixPuck_LEDPatterns_Continuous_Green == 18
    qv.PellixPuckCommand_Update_ledPattern_set(package, qv.PellixPuck_LEDPatterns_RainbowCycle)
    assert qv.PellixPuckCommand_Update_ledPattern_get(package) == 31
    assert qv.PellixPuckCommand_Update_invalidParameters(package) == ""
    qv.PellixPuckCommand_Update_ledPattern_set(package, 40)
    assert "not an LED pattern" in qv.PellixPuckCommand_Update_invalidParameters(package)
    record = qv.new_PellixPuckUpdateStateInfo()
    assert qv.PellixPuckUpdateStateInfo_sensor_cct_get(record) == 0.0
    assert qv.PellixPuckController_staticClassName() == "PellixPuckController"
    assert qv.PellixPuckCommandStatus_staticClassName() == "PellixPuckCommandStatus"
