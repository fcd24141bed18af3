"""PlovanClient against the test server: the read flow over one and several
library clients, rotation, connect rollback, the combined results, the
static queries and calls from several Python threads."""

import json
import os
import signal
import sys
import threading
import time

import pytest

import pybasecall
from conftest import CONFIG, connect_client, finish_and_collect, flat, make_read

NO_SERVER = "127.0.0.1:1"


def tags_of(groups):
    return [read["read_tag"] for read in flat(groups)]


@pytest.mark.parametrize("num_threads", [1, 3])
def test_reads_pass_and_come_back_called(server, num_threads):
    client = connect_client(server.address, num_threads)
    assert client.get_status() == pybasecall.connected
    assert repr(client) == "\n".join(["PlovanClient(status=connected)"] * num_threads)
    assert client.get_error_message() == ""

    for tag in range(1, 5):
        assert client.pass_read(make_read(tag)) == pybasecall.read_accepted
    assert client.pass_reads([make_read(tag, 300) for tag in range(5, 9)]) == \
        pybasecall.read_accepted

    groups = finish_and_collect(client)
    assert sorted(tags_of(groups)) == list(range(1, 9))
    assert all(len(group) == 1 for group in groups)
    read = groups[0][0]
    assert list(read) == ["read_tag", "sub_tag", "priority", "metadata", "datasets"]
    assert read["priority"] == pybasecall.medium_priority
    assert read["metadata"]["read_id"] == f"read_{read['read_tag']}"
    assert isinstance(read["datasets"]["sequence"], str)
    assert client.get_completed_reads() == []

    # finish ends every connection.
    assert client.get_status() == pybasecall.disconnected
    assert client.disconnect() == pybasecall.no_connection
    assert client.finish(0) == pybasecall.no_connection
    # Settings are accepted again once disconnected.
    assert client.set_params({"client_name": "again"}) == pybasecall.success


def test_a_read_without_samples_in_a_list_comes_back_uncalled(server):
    """It has nothing to call; the rest of its list is called and the
    connection stays up."""
    client = connect_client(server.address)
    reads = [make_read(tag, 0 if tag == 3 else 1000) for tag in range(1, 5)]
    assert client.pass_reads(reads) == pybasecall.read_accepted

    collected = []
    deadline = time.monotonic() + 30
    while len(collected) < 4 and time.monotonic() < deadline:
        collected.extend(flat(client.get_completed_reads()))
        threading.Event().wait(0.005)
    assert sorted(read["read_tag"] for read in collected) == [1, 2, 3, 4]
    assert client.get_status() == pybasecall.connected, client.get_error_message()
    assert client.finish(0) == pybasecall.success
    assert client.get_completed_reads() == []
    called = sorted(read["read_tag"] for read in collected if "sequence" in read["datasets"])
    assert called == [1, 2, 4]
    client.disconnect()


def test_sub_reads_come_back_in_their_parents_group(start_server):
    server = start_server("--sub-reads", "2")
    client = connect_client(server.address)
    assert client.pass_read(make_read(7)) == pybasecall.read_accepted
    groups = finish_and_collect(client)
    assert len(groups) == 1
    assert sorted(read["sub_tag"] for read in groups[0]) == [0, 1, 2]
    client.disconnect()


def test_reads_go_to_the_clients_in_rotation(start_server):
    """A duplex configuration lets the library itself refuse a read without
    a channel: that refusal still takes its turn, while a dict that does not
    convert takes none. The groups of client 0 come first."""
    server = start_server("--duplex")
    client = connect_client(server.address, 3)
    duplex = {"channel": 1, "mux": 2, "run_id": "run", "sampling_rate": 4000.0,
              "start_time": 10}
    assert client.pass_read(make_read(1, **duplex)) == pybasecall.read_accepted   # client 0
    assert client.pass_read({"read_tag": 9}) == pybasecall.bad_read                # no turn
    assert client.pass_read(make_read(2)) == pybasecall.bad_read                   # client 1
    assert client.pass_reads([make_read(3, **duplex)]) == pybasecall.read_accepted  # client 2
    assert client.pass_read(make_read(4, **duplex)) == pybasecall.read_accepted   # client 0
    tags = tags_of(finish_and_collect(client))
    assert sorted(tags[:2]) == [1, 4]
    assert tags[2:] == [3]
    client.disconnect()


def test_a_failed_connect_disconnects_the_clients_before_it(start_server):
    server = start_server("--refuse-connect-from", "2")
    client = pybasecall.PlovanClient(server.address, CONFIG, 3)
    result = client.connect()
    assert result not in (pybasecall.success, pybasecall.failed)
    assert client.get_status() == pybasecall.disconnected
    message = client.get_error_message()
    assert message.startswith("[") and "\n" not in message
    assert repr(client).splitlines() == [
        "PlovanClient(status=disconnected)",
        f"PlovanClient(status=error, {message})",
        "PlovanClient(status=disconnected)",
    ]
    # The second client refuses settings while in error; the call says so.
    assert client.set_params({"client_name": "x"}) == pybasecall.already_connected
    # Only the second client had something to disconnect; the result is that
    # of the last client that had none.
    assert client.disconnect() == pybasecall.no_connection
    assert repr(client).splitlines() == ["PlovanClient(status=disconnected)"] * 3


def test_a_connect_that_throws_disconnects_the_clients_before_it(start_server, tmp_path):
    """The index path is made absolute by each client as it connects: it
    stops resolving (its folder goes, and with it the current directory)
    while the server holds the first client's registration."""
    server = start_server("--hold-connect")
    folder = tmp_path / "index"
    folder.mkdir()
    (folder / "genome.mmi").write_text("index")
    client = pybasecall.PlovanClient(server.address, CONFIG, 2)
    assert client.set_params({"align_ref": "genome.mmi", "query_timeout": 300,
                              "connection_timeout": 300}) == pybasecall.success

    released = threading.Event()

    def release_first_client():
        while client.get_status() != pybasecall.connecting:
            if released.wait(0.01):
                return
        (folder / "genome.mmi").unlink()
        folder.rmdir()
        server.process.send_signal(signal.SIGUSR1)
        released.set()

    previous = os.getcwd()
    os.chdir(folder)
    watcher = threading.Thread(target=release_first_client)
    watcher.start()
    try:
        with pytest.raises(RuntimeError):
            client.connect()
    finally:
        released.set()
        watcher.join()
        os.chdir(previous)
    assert repr(client).splitlines() == ["PlovanClient(status=disconnected)"] * 2


def test_finish_and_disconnect_combine_the_clients_results(server):
    client = connect_client(server.address, 2)
    with pytest.raises(RuntimeError, match="^Negative timeout specified for finish\\(\\) method.$"):
        client.finish(-1)
    assert client.disconnect() == pybasecall.success
    assert client.disconnect() == pybasecall.no_connection
    assert client.finish(0) == pybasecall.no_connection
    assert client.connect() == pybasecall.success
    assert client.finish(0) == pybasecall.success


def test_configuration_and_header_come_from_the_first_client(server):
    client = pybasecall.PlovanClient(server.address, CONFIG)
    assert client.get_basecalling_config() == ({}, pybasecall.no_connection)
    assert client.get_alignment_sam_header() == ("", pybasecall.no_connection)
    assert client.connect() == pybasecall.success
    config, result = client.get_basecalling_config()
    assert result == pybasecall.success
    assert config["model_stride"] == 5
    assert config["config_name"] == CONFIG
    header, result = client.get_alignment_sam_header()
    assert result == pybasecall.success
    assert isinstance(header, str)
    assert "PlovanClient" in client.get_internal_state()
    client.disconnect()


def test_static_queries_answer_from_a_server(server):
    kits, result = pybasecall.PlovanClient.get_barcode_kits(server.address, 2000)
    assert result == pybasecall.success
    assert kits and list(kits[0]) == ["kit_name", "first_index", "last_index",
                                      "first_inner_index", "last_inner_index", "is_both_ends",
                                      "is_dual"]
    lamp, result = pybasecall.PlovanClient.get_lamp_kits(server.address, 2000)
    assert result == pybasecall.success
    assert len(lamp[0]["targets"]) == 2
    stats, result = pybasecall.PlovanClient.get_server_stats(server.address, 2000)
    assert result == pybasecall.success
    assert list(stats) == ["lifetime_reads_in", "lifetime_reads_out", "period_reads_in",
                           "period_reads_out", "client_statistics"]
    information, result = pybasecall.PlovanClient.get_server_information(server.address, 2000)
    assert result == pybasecall.success
    json.loads(information)
    state, result = pybasecall.PlovanClient.get_server_internal_state(server.address, 2000)
    assert result == pybasecall.success
    assert "ServerInformation" in json.loads(state)


@pytest.mark.parametrize("query, unanswered", [
    ("get_barcode_kits", None),
    ("get_lamp_kits", None),
    ("get_server_stats", None),
    ("get_server_information", "No information available"),
    ("get_server_internal_state", None),
])
def test_static_queries_without_a_server_time_out(query, unanswered):
    assert getattr(pybasecall.PlovanClient, query)(NO_SERVER, 100) == \
        (unanswered, pybasecall.timed_out)


def test_reads_pass_and_are_collected_from_several_threads(server):
    client = connect_client(server.address, 3, {"max_reads_queued": 4})
    per_thread = 25
    results = []
    collected = []
    passing_done = threading.Event()

    def pass_some(first_tag):
        for tag in range(first_tag, first_tag + per_thread):
            results.append(client.pass_read(make_read(tag, 1000), 60000))

    def collect():
        while not passing_done.is_set():
            collected.extend(flat(client.get_completed_reads()))
            passing_done.wait(0.005)

    collector = threading.Thread(target=collect)
    collector.start()
    passers = [threading.Thread(target=pass_some, args=(1 + i * per_thread,)) for i in range(4)]
    for thread in passers:
        thread.start()
    for thread in passers:
        thread.join()
    passing_done.set()
    collector.join()

    assert results == [pybasecall.read_accepted] * (4 * per_thread)
    collected.extend(flat(finish_and_collect(client)))
    assert sorted(read["read_tag"] for read in collected) == list(range(1, 4 * per_thread + 1))
    client.disconnect()


def test_destroying_a_client_lets_other_threads_run(server):
    """The server is stopped, so the engines' last DISCONNECT waits for an
    answer while the client is destroyed. With a switch interval far beyond
    the test, the other thread gets the interpreter only when this one gives
    it up: during the destruction, or after it."""
    client = connect_client(server.address, 2, {"query_timeout": 60000})
    order = []
    destroying = threading.Event()

    def continue_server():
        destroying.wait()
        order.append("other thread")
        server.process.send_signal(signal.SIGCONT)

    helper = threading.Thread(target=continue_server)
    helper.start()
    interval = sys.getswitchinterval()
    server.process.send_signal(signal.SIGSTOP)
    sys.setswitchinterval(1000)
    try:
        destroying.set()
        del client
        order.append("destroyed")
    finally:
        sys.setswitchinterval(interval)
        server.process.send_signal(signal.SIGCONT)
        helper.join()
    assert order == ["other thread", "destroyed"]
