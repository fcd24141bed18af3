"""Shared fixtures of the pybasecall tests: the test server program, read
dicts and connected clients."""

import os
import subprocess

import numpy as np
import pytest

import pybasecall

CONFIG = "test_config"


class ServerProcess:
    """One plovan_test_server_app process; it prints its port once serving."""

    def __init__(self, *options):
        program = os.environ.get("PLOVAN_TEST_SERVER_APP")
        if not program or not os.path.exists(program):
            pytest.fail("PLOVAN_TEST_SERVER_APP does not name the test server program")
        self.process = subprocess.Popen([program, *options], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.strip():
            self.process.wait()
            pytest.fail(f"the test server ended with {self.process.returncode} before serving")
        self.port = int(line)
        self.address = f"127.0.0.1:{self.port}"

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()
        self.process.stdout.close()


@pytest.fixture
def start_server():
    """Starts test servers with the given program options; all are stopped
    when the test ends."""
    servers = []

    def start(*options):
        server = ServerProcess(*options)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def server(start_server):
    return start_server()


def make_samples(count, first=0):
    """A signal whose odd and even samples make the server call bases."""
    return ((np.arange(count, dtype=np.int64) * 7 + first) % 301 - 150).astype(np.int16)


def make_read(tag, samples=4000, **extra):
    read = {
        "read_tag": tag,
        "read_id": f"read_{tag}",
        "raw_data": make_samples(samples, tag),
        "daq_offset": 0.5,
        "daq_scaling": 1.5,
    }
    read.update(extra)
    return read


def connect_client(address, num_threads=1, params=None):
    client = pybasecall.PlovanClient(address, CONFIG, num_threads)
    assert client.set_params(params or {}) == pybasecall.success
    assert client.connect() == pybasecall.success, client.get_error_message()
    return client


def finish_and_collect(client):
    """finish() waits until every read has come back; one collection then
    holds them all."""
    assert client.finish(0) == pybasecall.success, client.get_error_message()
    return client.get_completed_reads()


def flat(groups):
    return [read for group in groups for read in group]
