"""The spectral and low-light sensors driven from Python against sensors played by peers on
pseudo-terminals: each peer builds its replies with struct from known values, and the test reads
them back through the state records."""

import os
import select
import struct
import tempfile
import threading
import tty

import pytest

import _QV_API_PythonPackage as qv
from conftest import WAIT_S, bounded, list_ports_in_folder


class PtyPeer:
    """The sensor's end of a pseudo-terminal, reachable through a link in a folder of its own.
    `answer(pending)` returns (bytes consumed, reply) for the bytes received so far."""

    def __init__(self, link_name, answer):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.folder = tempfile.mkdtemp(prefix="qv_py_pty_")
        self.path = os.path.join(self.folder, link_name)
        os.symlink(os.ttyname(self.slave), self.path)
        self.answer = answer
        self.requests = []
        self.pending = b""
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            self.pending += os.read(self.master, 4096)
            while True:
                consumed, reply = self.answer(self.pending)
                if not consumed:
                    break
                self.requests.append(self.pending[:consumed])
                self.pending = self.pending[consumed:]
                if reply:
                    os.write(self.master, reply)

    def close(self):
        self.stopping.set()
        self.thread.join(WAIT_S)
        os.unlink(self.path)
        os.rmdir(self.folder)
        os.close(self.master)
        os.close(self.slave)


SPECTRAL_FLOATS = {  # the 41 floats in the record's order; "unkept" is skipped by the library
    "fLx": 321.25, "fEfc": 29.875, "cct": 3100.5, "duv": -0.0025, "x": 0.4375, "y": 0.40625,
    "u": 0.25, "v": 0.34375, "u2": 0.2578125, "v2": 0.515625, "unkept": 9999.0, "Ra": 82.5,
    **{f"Ri_{i}": 60.0 + i for i in range(1, 16)},
    "fSP": 1.25, "DominantWave": 583.0, "Purity": 45.5, "HlafWidth": 98.0, "PeakWave": 610.0,
    "CentreWave": 590.5, "CentroidWave": 600.25, "fRraito": 40.0, "fGraito": 35.0, "fBraito": 25.0,
    "IntegTime0": 1000.0, "VPeak": 30000.0, "VDark": 900.0, "VDarkDAC": 1800.0,
}
SPECTRUM = [0.5 * i for i in range(671)]


def spectral_record():
    record = bytearray(2912)
    struct.pack_into("<10sH24s", record, 0, b"PY-SENSOR", 0x0304, b"python peer")
    struct.pack_into("<41f", record, 36, *SPECTRAL_FLOATS.values())
    struct.pack_into("<11s9s", record, 200, b"2026-01-02", b"11:22:33")
    struct.pack_into("<671f", record, 220, *SPECTRUM)
    struct.pack_into("<2f", record, 2904, 420.0, 700.0)
    return bytes(record)


def spectral_answer(pending):
    lengths = {0x00: 2, 0x01: 6, 0x0E: 3, 0x03: 2, 0x13: 2}
    if len(pending) < 2:
        return 0, b""
    length = lengths.get(pending[1], 2)
    if pending[0] != 0x8C or len(pending) < length:
        return (1, b"") if pending[0] != 0x8C else (0, b"")
    code = pending[1]
    if code == 0x00:
        return length, bytes(range(16))
    reply = bytes([0x00, code])
    if code == 0x03:
        reply += bytes([0, 1, 0, 0, 0, 0, 0])
    elif code == 0x13:
        reply += b"\x00\x00" + spectral_record()
    return length, reply


def low_light_answer(lux_values):
    def answer(pending):
        if len(pending) < 7:
            return 0, b""
        code = pending[3]
        if code == 0x01:
            payload = b"PYMODEL".ljust(11, b"\0")
        elif code == 0x02:
            payload = b"PY-0001".ljust(11, b"\0")
        else:
            payload = struct.pack("<f", lux_values.pop(0)) + b"\0"
        return 7, b"HPB" + bytes([code, 0, len(payload)]) + payload
    return answer


@pytest.fixture
def sensor(bench, request):
    """A connected controller of the requested family with one device, against its peer."""
    family, link, answer = request.param
    peer = PtyPeer(link, answer())
    list_ports_in_folder(peer.folder)
    controller = getattr(qv, f"new_{family}Controller")()
    device = getattr(qv, f"new_{family}DeviceInfo")()
    qv.DeviceController_port_set(controller, peer.path)
    bench.add_controller(controller, device)
    yield peer, device
    bounded(qv.DeviceController_disconnect, controller, True)
    list_ports_in_folder(None)
    peer.close()


@pytest.mark.parametrize("sensor", [("SpectralSensor", "tty.spectral", lambda: spectral_answer)], indirect=True)
def test_a_spectral_measurement_reads_the_peers_record(bench, sensor):
    peer, device = sensor
    package = bench.package("SpectralSensorCommand_Update")
    assert qv.SpectralSensorCommand_Update_integralTime_US_get(package) == 1000000
    qv.SpectralSensorCommand_Update_integralTime_US_set(package, 1250000)
    status = qv.SpectralSensorDeviceInfo_addCommand(device, package)
    assert qv.CommandStatus_className(status) == "SpectralSensorCommandStatus"
    assert bounded(qv.CommandStatus_runFull, status)
    assert peer.requests[1] == b"\x8c\x01" + struct.pack("<I", 1250000)

    state = qv.SpectralSensorCommandStatus_stateInfo(status)
    get = lambda name: getattr(qv, f"SpectralSensorUpdateStateInfo_{name}_get")(state)
    assert get("iType") == "PY-SENSOR"
    assert get("iVer") == 0x0304
    assert get("Mark") == "python peer"
    for name, value in SPECTRAL_FLOATS.items():
        if name != "unkept" and not name.startswith("Ri_"):
            assert get(name) == pytest.approx(value), name
    assert list(get("Ri")) == pytest.approx([SPECTRAL_FLOATS[f"Ri_{i}"] for i in range(1, 16)])
    assert list(get("Spect1nmData")) == pytest.approx(SPECTRUM)
    assert (get("TestDate"), get("TestTime")) == ("2026-01-02", "11:22:33")
    assert (get("StartTestWaveIdx"), get("EndTestWaveIdx")) == (40, 320)


@pytest.mark.parametrize("sensor", [("SpectralSensor", "tty.spectral", lambda: spectral_answer)], indirect=True)
def test_an_integration_time_below_a_second_raises(bench, sensor):
    peer, device = sensor
    package = bench.package("SpectralSensorCommand_Update")
    qv.SpectralSensorCommand_Update_integralTime_US_set(package, 999999)
    status = qv.SpectralSensorDeviceInfo_addCommand(device, package)
    with pytest.raises(RuntimeError, match="integralTime_US must be greater than or equal to 1000000"):
        bounded(qv.CommandStatus_runFull, status)
    assert qv.CommandStatus_isFinished(status)


@pytest.mark.parametrize("sensor", [("LowLightSensor", "tty.lowlight",
                                     lambda: low_light_answer([1.0, 100.0, 0.125]))], indirect=True)
def test_low_light_readings_step_by_step(bench, sensor):
    peer, device = sensor
    package = bench.package("LowLightSensorCommand_Update")
    qv.DeviceCommandPackage_continuous_set(package, True)
    status = qv.LowLightSensorDeviceInfo_addCommand(device, package)
    assert qv.CommandStatus_className(status) == "LowLightSensorCommandStatus"
    state = qv.LowLightSensorCommandStatus_stateInfo(status)
    assert bounded(qv.CommandStatus_initialize, status)
    readings = []
    for _ in range(3):
        qv.CommandStatus_update(status, True)
        assert bounded(qv.CommandStatus_waitUpdateReady, status)
        readings.append(qv.LowLightSensorUpdateStateInfo_lx_get(state))
    assert readings == [1.0, 100.0, 0.125]
    assert peer.requests[2:] == [b"HPB\x0d\x01\x00\x01"] * 3
    qv.CommandStatus_stop(status)
    bounded(qv.CommandStatus_waitFinished, status)
    assert qv.CommandStatus_isCancelled(status)


def test_the_plain_records_bound_their_texts():
    record = qv.new_SpectralSensor_SpecDataInfo()
    assert qv.SpectralSensor_SpecDataInfo_Mark_get(record) == ""
    qv.SpectralSensor_SpecDataInfo_Mark_set(record, "m" * 23)
    assert qv.SpectralSensor_SpecDataInfo_Mark_get(record) == "m" * 23
    with pytest.raises(TypeError, match="SpectralSensor_SpecDataInfo_Mark_set"):
        qv.SpectralSensor_SpecDataInfo_Mark_set(record, "m" * 30)
    qv.SpectralSensor_SpecDataInfo_iVer_set(record, 65535)
    assert qv.SpectralSensor_SpecDataInfo_iVer_get(record) == 65535
    with pytest.raises(ValueError, match="invalid null reference in variable 'Ri'"):
        qv.SpectralSensor_SpecDataInfo_Ri_set(record, None)
    qv.delete_SpectralSensor_SpecDataInfo(record)

    reading = qv.new_LowLightSensor_DataInfo()
    qv.LowLightSensor_DataInfo_fLx_set(reading, 2.5)
    assert qv.LowLightSensor_DataInfo_fLx_get(reading) == 2.5
    qv.delete_LowLightSensor_DataInfo(reading)
