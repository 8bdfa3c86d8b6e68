"""The serial loop-back test driven from Python against a pseudo-terminal whose far end echoes
what it receives, faithfully or corrupted."""

import os
import select
import threading
import tty

import pytest

import _QV_API_PythonPackage as qv
from conftest import WAIT_S, bounded

LOOP_BACK_TEXT = (b"SKDFJHSKDJFHKSJDHVBFHBJDHBFVJHDBFVHDBFJVBDFVHDBFJVHBDJFHBVJDHBFVJDHBFVHDBFJVBHDJFHVBDLFJBHVLDJBFHVJLDBF"
                  b"HVLDJBVFLJDBFHVLJDBFHVLDJBVFHLDFBHV")


class EchoPeer:
    """The far end of a pseudo-terminal: sends back every byte it receives through `transform`
    and records what arrived."""

    def __init__(self, transform):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.transform = transform
        self.received = bytearray()
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            data = os.read(self.master, 4096)
            with self.lock:
                self.received += data
            os.write(self.master, self.transform(data))

    def bytes_received(self):
        with self.lock:
            return bytes(self.received)

    def close(self):
        self.stopping.set()
        self.thread.join(WAIT_S)
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def loop_back(bench, request):
    peer = EchoPeer(request.param)
    controller = qv.new_LoopBackComController()
    device = qv.new_LoopBackComDeviceInfo()
    qv.DeviceController_port_set(controller, peer.path)
    bench.add_controller(controller, device)
    package = bench.package("CommunicationCommandPackage")
    qv.DeviceCommandPackage_continuous_set(package, True)
    status = qv.LoopBackComDeviceInfo_addCommand(device, package)
    yield peer, status
    bounded(qv.DeviceController_disconnect, controller, True)
    peer.close()


@pytest.mark.parametrize("loop_back", [lambda data: data], indirect=True)
def test_each_pass_sends_its_counter_and_the_text_and_checks_the_echo(loop_back):
    peer, status = loop_back
    assert bounded(qv.CommandStatus_initialize, status)
    assert bounded(qv.CommandStatus_waitUpdateReady, status)
    for _ in range(3):
        qv.CommandStatus_update(status, True)
        assert bounded(qv.CommandStatus_waitUpdateReady, status)
    pass_bytes = [bytes([counter]) + LOOP_BACK_TEXT + b"\0" for counter in (1, 2, 3)]
    assert peer.bytes_received() == b"".join(pass_bytes)

    qv.CommandStatus_stop(status)
    bounded(qv.CommandStatus_waitFinished, status)
    assert qv.CommandStatus_isCancelled(status)


@pytest.mark.parametrize("loop_back", [lambda data: bytes(byte ^ 1 for byte in data)], indirect=True)
def test_a_corrupted_echo_fails_the_command(loop_back):
    peer, status = loop_back
    assert bounded(qv.CommandStatus_initialize, status)
    assert bounded(qv.CommandStatus_waitUpdateReady, status)
    qv.CommandStatus_update(status, True)
    bounded(qv.CommandStatus_waitFinished, status)
    assert not qv.CommandStatus_isSuccessful(status)
    assert not qv.CommandStatus_isCancelled(status)
    assert peer.bytes_received() == b"\x01"
