#!/usr/bin/python3
"""Per-read cost of passing reads and collecting them called through
pybasecall next to the C++ client: the same reads, the same rounds and the
same test servers (one plain, one calling with alignments, so that every
read gets its SAM record).

    /usr/bin/python3 bench/pybasecall/compare.py --build build

Needs a build with the benchmarks on (bench_client_round_trip,
plovan_test_server_app and the module). Prints one markdown table row per
case.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

READS_PER_ROUND = 50
CASES = [(4000, False), (4000, True), (100000, False), (100000, True)]


def start_server(program, *options):
    process = subprocess.Popen([program, "--no-log", *options], stdout=subprocess.PIPE,
                               text=True)
    return process, f"127.0.0.1:{int(process.stdout.readline())}"


def make_signal(tag, samples):
    """The signal of read `tag`; client_round_trip.cpp makes the same one."""
    return ((np.arange(samples, dtype=np.int64) * 7 + tag) % 301 - 150).astype(np.int16)


def python_round_trips(pybasecall, address, samples, rounds):
    """Seconds per read over `rounds` rounds, as the C++ side runs them."""
    client = pybasecall.PlovanClient(address, "bench_config")
    assert client.connect() == pybasecall.success, client.get_error_message()
    reads = [{"read_tag": tag, "read_id": f"read_{tag}", "raw_data": make_signal(tag, samples),
              "daq_offset": 0.5, "daq_scaling": 1.5}
             for tag in range(1, READS_PER_ROUND + 1)]

    def collect():
        return sum(len(group) for group in client.get_completed_reads())

    start = time.perf_counter()
    for _ in range(rounds):
        back = 0
        for read in reads:
            while client.pass_read(read, 1000) == pybasecall.queue_full:
                back += collect()
            back += collect()
        while back < READS_PER_ROUND:
            time.sleep(0.0001)
            back += collect()
    seconds = time.perf_counter() - start
    client.finish(0)
    client.disconnect()
    return seconds / (rounds * READS_PER_ROUND)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build", type=pathlib.Path)
    parser.add_argument("--repetitions", default=5, type=int)
    options = parser.parse_args()
    build = options.build.resolve()
    sys.path.insert(0, str(build / "python_module"))
    import pybasecall

    server_program = str(build / "test_server" / "plovan_test_server_app")
    plain, plain_address = start_server(server_program)
    sam, sam_address = start_server(server_program, "--alignments")
    try:
        environment = dict(os.environ, PLOVAN_BENCH_SERVER=plain_address,
                           PLOVAN_BENCH_SAM_SERVER=sam_address)
        print("| reads | SAM record | C++ per read | Python per read | ratio |")
        print("|---|---|---|---|---|")
        for samples, with_sam in CASES:
            # The two sides take turns, so that a change of the machine's load
            # falls on both; the medians are compared.
            cpp_times = []
            python_times = []
            for _ in range(options.repetitions):
                output = subprocess.run(
                    [str(build / "python_module" / "bench_client_round_trip"),
                     f"--benchmark_filter=samples:{samples}/sam:{int(with_sam)}/",
                     "--benchmark_format=json", "--benchmark_min_time=1"],
                    env=environment, check=True, capture_output=True, text=True).stdout
                (run,) = json.loads(output)["benchmarks"]
                cpp_times.append(1.0 / run["items_per_second"])
                python_times.append(python_round_trips(
                    pybasecall, sam_address if with_sam else plain_address, samples,
                    max(int(run["iterations"]), 5)))
            cpp = statistics.median(cpp_times)
            python = statistics.median(python_times)
            print(f"| {samples:,} samples | {'yes' if with_sam else 'no'} | "
                  f"{cpp * 1e6:,.0f} us | {python * 1e6:,.0f} us | {python / cpp:.2f} |",
                  flush=True)
    finally:
        for process in (plain, sam):
            process.terminate()
            process.wait()


if __name__ == "__main__":
    main()
