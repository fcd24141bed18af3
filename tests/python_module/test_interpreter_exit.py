"""The interpreter exits while daemon threads are inside calls that give up
the interpreter lock. During finalization the interpreter ends such a thread
when it takes the lock back; the process must still end with the script's
own status."""

import os
import pathlib
import subprocess
import sys

import pytest

# One daemon thread loops on each call; the script ends once every thread has
# come back from its call at least once.
SCRIPT = r"""
import sys
import threading

import pybasecall
from conftest import CONFIG, make_read

address, connected = sys.argv[1], sys.argv[2] == "connected"


def make_client():
    client = pybasecall.PlovanClient(address if connected else "127.0.0.1:1", CONFIG)
    if connected:
        assert client.connect() == pybasecall.success, client.get_error_message()
    return client


reads_client = make_client()
other_client = make_client()
tags = iter(range(1, 1 << 30))
CALLS = [
    lambda: reads_client.pass_read(make_read(next(tags), 500)),
    lambda: reads_client.pass_reads([make_read(next(tags), 500) for _ in range(2)]),
    reads_client.get_completed_reads,
    other_client.get_basecalling_config,
    other_client.get_alignment_sam_header,
    lambda: (other_client.finish(0), other_client.disconnect()),  # one controlling thread
    lambda: pybasecall.PlovanClient.get_server_information(address, 5000),
    lambda: pybasecall.PlovanClient.get_server_stats(address, 5000),
]
if not connected:
    # Destroying a client gives up the lock as well. Not looped on a server: a
    # connect still under way at exit would leave its engine registering
    # while the process destroys the library's static objects.
    CALLS.append(make_client)

came_back = []
for call in CALLS:
    event = threading.Event()

    def loop(call=call, event=event):
        while True:
            call()
            event.set()

    threading.Thread(target=loop, daemon=True).start()
    came_back.append(event)
for event in came_back:
    event.wait()
print("every thread is in its loop")
"""


@pytest.mark.parametrize("mode", ["connected", "never connected"])
def test_exit_with_daemon_threads_inside_calls(server, mode):
    env = dict(os.environ)
    tests_dir = str(pathlib.Path(__file__).parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [tests_dir, env.get("PYTHONPATH")]))
    finished = subprocess.run([sys.executable, "-c", SCRIPT, server.address, mode.split()[0]],
                              env=env, capture_output=True, text=True, timeout=240)
    assert (finished.returncode, finished.stderr) == (0, "")
    assert finished.stdout == "every thread is in its loop\n"
