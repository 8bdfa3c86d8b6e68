"""DMX lighting from Python: colours set through the Enttec controller reach a simulated widget
(a library beside the module, loaded with ctypes, that plugs into the controller's USB layer), and
the Kino Flo personality numbers are module constants."""

import ctypes
import os

import pytest

import _QV_API_PythonPackage as qv
from conftest import bounded

_widget = ctypes.CDLL(os.path.join(os.path.dirname(qv.__file__), "libqv_dmx_widget_py.so"))


@pytest.fixture
def light(bench):
    """A Kino Flo fixture at address 10 on an Enttec controller connected to a fresh simulated widget."""
    _widget.qvtest_dmx_widget_install()
    controller = qv.new_EntTecController()
    device = qv.new_KinoFloDeviceInfo()
    qv.DMXDeviceInfo_DMXBaseAddress_set(device, 10)
    bench.add_controller(controller, device)
    assert qv.DeviceController_isConnected(controller)
    yield device
    bounded(qv.DeviceController_disconnect, controller, True)


def received_slots(address):
    universe = (ctypes.c_ubyte * 512)()
    assert _widget.qvtest_dmx_widget_last_universe(universe) == 512
    assert universe[0] == 0
    return list(universe[address:address + 6])


def test_rgb_colour_reaches_the_widget(bench, light):
    package = bench.package("DMXDeviceCommand_RGBColor8Bit")
    qv.DMXDeviceCommand_RGBColor8Bit_red_set(package, 0.5)
    qv.DMXDeviceCommand_RGBColor8Bit_green_set(package, 1.0)
    status = qv.DeviceInfo_addCommandGeneric(light, package)
    assert bounded(qv.CommandStatus_runFull, status)
    assert received_slots(10) == [127, 127, 0, 127, 255, 0]


def test_kino_flo_and_hsl_colours_reach_the_widget(bench, light):
    kino = bench.package("KinoFloDeviceCommand_RGBColor8Bit")
    qv.KinoFloDeviceCommand_RGBColor8Bit_dimmer_set(kino, 1.0)
    qv.DMXDeviceCommand_RGBColor8Bit_blue_set(kino, 1.0)
    assert bounded(qv.CommandStatus_runFull, qv.ControlSystem_addDeviceCommand(bench.system, light, kino))
    assert received_slots(10) == [255, 127, 0, 0, 0, 255]

    hsl = bench.package("DMXDeviceCommand_HSLColor8Bit")
    assert qv.DMXDeviceCommand_HSLColor8Bit_s_get(hsl) == 0.5
    assert bounded(qv.CommandStatus_runFull, qv.DeviceInfo_addCommandGeneric(light, hsl))
    assert received_slots(10) == [255, 127, 0, 0, 0, 127]


def test_personality_command_reports_that_nothing_was_set(bench, light):
    package = bench.package("DMXDeviceCommand_SetPersonality")
    qv.DMXDeviceCommand_SetPersonality_personalityIndex_set(package, qv.KinoFlo_P3_RGB_8b_6)
    assert not bounded(qv.CommandStatus_runFull, qv.DeviceInfo_addCommandGeneric(light, package))


def test_kino_flo_personalities_are_numbered_from_1_to_30():
    assert qv.KinoFlo_P1_CCT_8b_3 == 1
    assert qv.KinoFlo_P3_RGB_8b_6 == 3
    assert qv.KinoFlo_P17_RGB_8b_5 == 17
    assert qv.KinoFlo_P30_CCT_AND_TDRGB_16b_15 == 30
