"""The interpreter exits while daemon threads are inside calls that give up
the interpreter lock. During finalization the interpreter ends such a thread
when it takes the lock back; the process must still end with the script's
own status."""

import concurrent.futures
import os
import pathlib
import re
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


# The sanitizer modes preload the sanitizer's runtime into the interpreter.
SANITIZED = re.search(r"lib(clang_rt\.)?[at]san", os.environ.get("LD_PRELOAD", "")) is not None


def script_environment():
    """The scripts import the module as the tests do, and conftest too."""
    env = dict(os.environ)
    tests_dir = str(pathlib.Path(__file__).parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [tests_dir, env.get("PYTHONPATH")]))
    # Threads left running at exit are what these tests are about.
    env["TSAN_OPTIONS"] = env.get("TSAN_OPTIONS", "") + " report_thread_leaks=0"
    return env


@pytest.mark.parametrize("mode", ["connected", "never connected"])
def test_exit_with_daemon_threads_inside_calls(server, mode):
    env = script_environment()
    finished = subprocess.run([sys.executable, "-c", SCRIPT, server.address, mode.split()[0]],
                              env=env, capture_output=True, text=True, timeout=240)
    assert (finished.returncode, finished.stderr) == (0, "")
    assert finished.stdout == "every thread is in its loop\n"


# Daemon threads keep library engines busy while the main thread returns:
# the process then runs its exit handlers and destroys its statics while the
# engines' own threads go on registering, logging and calling reads. The
# moment of exit is drawn at random, so that the runs between them meet the
# engines at every step. The connecting script imports nothing it does not
# need (NumPy, say): the shorter the interpreter's own clean-up, the likelier
# an engine is still at work when the statics go.
BUSY_SCRIPT = r"""
import random
import sys
import threading
import time

import pybasecall

address, mode, clients, threads = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
busy = threading.Event()


def connect_and_disconnect(client):
    while True:
        client.connect()
        busy.set()
        client.disconnect()


def pass_and_collect(client):
    from conftest import make_read

    assert client.set_params({"move_and_trace_enabled": True}) == pybasecall.success
    assert client.connect() == pybasecall.success, client.get_error_message()
    tags = iter(range(1, 1 << 30))
    while True:
        client.pass_reads([make_read(next(tags), 2000) for _ in range(4)], 100)
        for group in client.get_completed_reads():
            if any("alignment_sam_record" in read["metadata"] for read in group):
                busy.set()


for _ in range(threads):
    threading.Thread(target=connect_and_disconnect if mode == "connect" else pass_and_collect,
                     args=(pybasecall.PlovanClient(address, "test_config", clients),),
                     daemon=True).start()
busy.wait()
time.sleep(random.uniform(0.0, 0.3))
print("busy")
"""

# (what each daemon thread does, library clients of each, daemon threads,
# runs): several threads make it likelier that some engine is in the middle
# of a step when the process exits.
BUSY_EXITS = [
    ("connect", 1, 4, 12),
    ("connect", 10, 4, 30),
    ("connect", 100, 1, 6),
    ("reads", 4, 2, 12),
]


@pytest.mark.parametrize("mode, clients, threads, runs", BUSY_EXITS)
def test_exit_while_engines_are_busy(start_server, mode, clients, threads, runs):
    server = start_server("--alignments", "--base-mods", "--base-mod-alphabet", "ACmGT",
                          "--base-mod-names", "5mC", "--base-mod-context", "_:XG:_:_")
    env = script_environment()
    command = [sys.executable, "-c", BUSY_SCRIPT, server.address, mode, str(clients), str(threads)]

    def run_once(_):
        finished = subprocess.run(command, env=env, capture_output=True, text=True, timeout=240)
        return finished.returncode, finished.stderr, finished.stdout

    # A few at a time: the fault shows in some runs only, and a loaded
    # machine shows it no less often. Under a sanitizer each process is many
    # times slower, and what it checks it checks in every run: fewer do.
    if SANITIZED:
        runs = max(1, runs // 6)
    with concurrent.futures.ThreadPoolExecutor(max_workers=2 if SANITIZED else 4) as pool:
        outcomes = list(pool.map(run_once, range(runs)))
    failed = [outcome for outcome in outcomes if outcome != (0, "", "busy\n")]
    assert failed == [], f"{len(failed)} of {runs} runs failed"
