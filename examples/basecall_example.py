#!/usr/bin/python3
"""Streams synthetic reads to a basecall server through pybasecall and
collects the called reads: the Python twin of basecall_example.cpp.

    basecall_example.py --address 127.0.0.1:5555 [--config NAME] [--reads N]
                        [--batch N] [--block-size SAMPLES] [--queue-limit ENTRIES]
                        [--align-ref FILE] [--clients N]

Construct a client, set its parameters, connect, pass reads in batches while
collecting what has come back, finish, and print a summary. Exits non-zero
when anything failed or a read did not come back called.
"""

import argparse
import sys
import time

import numpy as np

import pybasecall


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True)
    parser.add_argument("--config", default="dna_r10.4.1_e8.2_400bps_fast")
    parser.add_argument("--reads", type=int, default=1000)
    parser.add_argument("--batch", type=int, default=50)
    parser.add_argument("--block-size", type=int, default=256000)
    parser.add_argument("--queue-limit", type=int, default=20)
    parser.add_argument("--align-ref", default="")
    parser.add_argument("--clients", type=int, default=1,
                        help="library clients the reads are spread over")
    options = parser.parse_args()
    if options.batch < 1:
        parser.error("--batch must be at least 1")
    return options


def make_read(tag, random):
    """A read as an acquisition program would hand it over: the raw signal
    (a random walk around a level) and the metadata the server needs."""
    length = int(random.integers(4000, 20001))
    signal = (500.0 + np.cumsum(random.normal(0.0, 8.0, length))).astype(np.int16)
    return {
        "read_tag": tag,
        "read_id": f"example_read_{tag}",
        "raw_data": signal,
        "daq_offset": 10.0,
        "daq_scaling": 0.18,
    }


class Tally:
    def __init__(self):
        self.back = 0
        self.called = 0
        self.sub_reads = 0

    def collect(self, client):
        """Counts what has come back since the last call. A group holds one
        read and the sub reads the server split off it."""
        for group in client.get_completed_reads():
            for read in group:
                if read["sub_tag"] != 0:
                    self.sub_reads += 1
                    continue
                self.back += 1
                if "sequence" in read["datasets"]:
                    self.called += 1


def show_progress(passed, tally, total):
    print(f"\rpassed {passed}/{total}, back {tally.back}", end="", file=sys.stderr, flush=True)


def main():
    options = parse_options()
    major, minor, patch = pybasecall.PlovanClient.get_software_version()
    print(f"pybasecall over plovan_client {major}.{minor}.{patch}")

    client = pybasecall.PlovanClient(options.address, options.config, options.clients)
    params = {
        "client_name": "plovan_example_py",
        "max_message_size": options.block_size,
        "max_reads_queued": options.queue_limit,
    }
    if options.align_ref:
        params["align_ref"] = options.align_ref
    if client.set_params(params) != pybasecall.success:
        print("basecall_example.py: the parameters were refused", file=sys.stderr)
        return 1

    connected = client.connect()
    if connected != pybasecall.success:
        print(f"basecall_example.py: connect: {connected.name} {client.get_error_message()}",
              file=sys.stderr)
        return 1

    start = time.monotonic()
    random = np.random.default_rng(42)
    tally = Tally()
    passed = 0
    samples = 0
    batch = []
    while passed < options.reads:
        if not batch:
            batch = [make_read(tag, random)
                     for tag in range(passed + 1, min(passed + options.batch, options.reads) + 1)]
        # Waits up to a second for room; a refused batch is passed again.
        result = client.pass_reads(batch, 1000)
        if result == pybasecall.read_accepted:
            passed += len(batch)
            samples += sum(read["raw_data"].size for read in batch)
            batch = []
        elif result != pybasecall.queue_full:
            print(f"\nbasecall_example.py: pass_reads: {result.name} "
                  f"{client.get_error_message()}", file=sys.stderr)
            return 1
        tally.collect(client)
        show_progress(passed, tally, options.reads)

    # Everything is passed: collect until every read is back (or a minute has
    # gone by), then finish.
    give_up = time.monotonic() + 60
    while (tally.back < passed and client.get_status() == pybasecall.connected
           and time.monotonic() < give_up):
        time.sleep(0.01)
        tally.collect(client)
        show_progress(passed, tally, options.reads)
    seconds = time.monotonic() - start
    finished = client.finish(60)
    tally.collect(client)
    print(file=sys.stderr)
    client.disconnect()

    print(f"reads in:            {passed}")
    print(f"reads back called:   {tally.called}")
    print(f"reads back uncalled: {tally.back - tally.called}")
    print(f"sub reads:           {tally.sub_reads}")
    print(f"reads per second:    {passed / seconds:.1f}")
    print(f"samples per second:  {samples / seconds:.1f}")
    print(f"finish:              {finished.name}")
    return 0 if finished == pybasecall.success and tally.called == passed else 1


if __name__ == "__main__":
    sys.exit(main())
