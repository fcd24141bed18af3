#!/usr/bin/python3
"""Streams synthetic reads to a basecall server through pybasecall and
collects the called reads: the Python twin of basecall_example.cpp, with the
same options.

    basecall_example.py --address 127.0.0.1:5555 [--config NAME] [--reads N]
                        [--batch N] [--block-size SAMPLES] [--queue-limit ENTRIES]
                        [--align-ref FILE] [--clients N]
                        [--sam FILE [--modbase-threshold PERCENT]]

Construct a client, set its parameters, connect, pass reads in batches while
collecting what has come back, finish, and print a summary. With --sam the
called reads are written as a SAM file as they come back. Exits with 2 on a
bad option, before connecting, and with 1 when anything failed (pybasecall's
errors included) or a read did not come back called.
"""

import argparse
import re
import sys
import time

import numpy as np

try:
    import pybasecall
except ImportError as error:
    # Built into build/python_module, or installed (see the README).
    sys.exit(f"basecall_example.py: cannot import pybasecall: {error}; put the folder that "
             "holds it on PYTHONPATH")

# The threshold, in percent, of the base modifications in the SAM records
# pybasecall attaches to called reads.
MODULE_THRESHOLD = 5.0

# The counts and sizes the library takes are unsigned 64-bit numbers.
UINT64_MAX = 2**64 - 1


def whole_number(lowest, highest=UINT64_MAX):
    """An option type: a whole number from lowest to highest written in
    decimal digits only, so that "3.5", "-1" and numbers past 64 bits are
    refused rather than cut, wrapped or taken as no reads (int() alone would
    also take "+5", " 5" and "5_000")."""
    def parse(text):
        if re.fullmatch(r"[0-9]+", text) and lowest <= int(text) <= highest:
            return int(text)
        raise argparse.ArgumentTypeError(
            f'takes a whole number from {lowest} to {highest}, not "{text}"')
    return parse


def percentage(text):
    """An option type: a percentage from 0 to 100 in decimal digits with an
    optional fraction ("80", "80.5"); no sign, exponent, "nan" or "inf"."""
    if re.fullmatch(r"[0-9]+\.?[0-9]*|\.[0-9]+", text) and float(text) <= 100:
        return float(text)
    raise argparse.ArgumentTypeError(f'takes a percentage from 0 to 100, not "{text}"')


def parse_options():
    parser = argparse.ArgumentParser(
        description="Streams synthetic reads to a basecall server and collects the called "
                    "reads.", allow_abbrev=False,
        usage="%(prog)s --address HOST:PORT [--config NAME] [--reads N]\n"
              "       [--batch N] [--block-size SAMPLES] [--queue-limit ENTRIES]\n"
              "       [--align-ref FILE] [--clients N]\n"
              "       [--sam FILE [--modbase-threshold PERCENT]]")
    parser.add_argument("--address", required=True, metavar="HOST:PORT",
                        help="the basecall server")
    parser.add_argument("--config", default="dna_r10.4.1_e8.2_400bps_fast", metavar="NAME",
                        help="basecalling configuration (default %(default)s)")
    parser.add_argument("--reads", type=whole_number(0), default=1000, metavar="N",
                        help="reads to pass (default %(default)s)")
    parser.add_argument("--batch", type=whole_number(1), default=50, metavar="N",
                        help="reads passed in one call (default %(default)s)")
    parser.add_argument("--block-size", type=whole_number(1), default=256000, metavar="SAMPLES",
                        help="samples sent in one message (default %(default)s)")
    parser.add_argument("--queue-limit", type=whole_number(1), default=20, metavar="ENTRIES",
                        help="reads or batches queued for sending (default %(default)s)")
    parser.add_argument("--align-ref", default="", metavar="FILE",
                        help="alignment index the server aligns the reads to")
    parser.add_argument("--clients", type=whole_number(1, 100), default=1, metavar="N",
                        help="library clients the reads are spread over, 1 to 100 "
                             "(default %(default)s)")
    parser.add_argument("--sam", default="", metavar="FILE",
                        help="write the called reads to FILE as SAM")
    parser.add_argument("--modbase-threshold", type=percentage, default=0.0, metavar="PERCENT",
                        help="list the base modifications at least this likely in the SAM "
                             "file (default 0: all that pybasecall's records hold, which "
                             f"are those of at least {MODULE_THRESHOLD:g} percent)")
    return parser.parse_args()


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


def threshold_cutoff(percent):
    """A threshold in percent on the 0 to 255 scale of the probabilities in
    the ML tag, converted as the library converts it."""
    scaled = np.float32(percent) / np.float32(100.0) * np.float32(256.0)
    if not scaled > 0:
        return 0
    return 255 if scaled >= 255 else int(scaled)


def keep_likely_modifications(line, cutoff):
    """The SAM line with only the base modifications at least cutoff likely
    in its MM and ML tags, as the library would have written them at that
    threshold: a base without a motif (MM mode ".") keeps a position when any
    of its modifications reaches the cutoff, and then every modification of
    that base lists it; a base with a motif (mode "?") lists its motif
    positions whatever their probabilities."""
    fields = line.split("\t")
    mm_at = next((i for i, field in enumerate(fields) if field.startswith("MM:Z:")), None)
    ml_at = next((i for i, field in enumerate(fields) if field.startswith("ML:B:C")), None)
    if mm_at is None or ml_at is None:
        return line
    probabilities = [int(value) for value in fields[ml_at].split(",")[1:]]
    # One group per modification: its head ("C+m."), and for each position
    # it lists, the position among the base's occurrences and its probability.
    groups = []
    for text in fields[mm_at][len("MM:Z:"):].split(";")[:-1]:
        head, *skips = text.split(",")
        positions, position = [], -1
        for skip in skips:
            position += int(skip) + 1
            positions.append(position)
        groups.append((head, list(zip(positions, probabilities))))
        probabilities = probabilities[len(skips):]
    likely = {}  # base -> the positions kept, for the bases without a motif
    for head, calls in groups:
        if head.endswith("."):
            kept = likely.setdefault(head[0], set())
            kept.update(position for position, probability in calls if probability >= cutoff)
    mm, ml = "MM:Z:", "ML:B:C"
    for head, calls in groups:
        mm += head
        previous = -1
        for position, probability in calls:
            if head.endswith(".") and position not in likely[head[0]]:
                continue
            mm += f",{position - previous - 1}"
            ml += f",{probability}"
            previous = position
        mm += ";"
    fields[mm_at], fields[ml_at] = mm, ml
    return "\t".join(fields)


class SamFile:
    def __init__(self, path, header, modbase_threshold):
        self.out = open(path, "w", encoding="utf-8")
        self.out.write(header)
        # pybasecall's records hold the modifications of at least its own
        # threshold; a higher one is applied here.
        cutoff = threshold_cutoff(modbase_threshold)
        self.cutoff = cutoff if cutoff > threshold_cutoff(MODULE_THRESHOLD) else None
        self.records = 0
        self.failures = 0

    def write(self, read):
        """The record pybasecall attached to a read with alignments or base
        modifications: one line per alignment (one unmapped line when there
        is none), the first with the MM/ML, mv and metadata tags. A read
        without one is reported and left out."""
        record = read["metadata"].get("alignment_sam_record")
        if not record:
            print(f"\nbasecall_example.py: no SAM lines for {read['metadata'].get('read_id')}",
                  file=sys.stderr)
            self.failures += 1
            return
        for line in record.split("\n"):
            if self.cutoff is not None:
                line = keep_likely_modifications(line, self.cutoff)
            self.out.write(line + "\n")
            self.records += 1


def sam_header(client):
    """The alignment index's SAM header when the server loaded one (it names
    the references the records align to), else the smallest valid header."""
    header, _ = client.get_alignment_sam_header()
    if not header:
        return "@HD\tVN:1.6\tSO:unknown\n"
    return header if header.endswith("\n") else header + "\n"


class Tally:
    def __init__(self, sam=None):
        self.back = 0
        self.called = 0
        self.sub_reads = 0
        self.sam = sam  # every called read goes here, sub reads too

    def collect(self, client):
        """Counts what has come back since the last call. A group holds one
        read and the sub reads the server split off it."""
        for group in client.get_completed_reads():
            for read in group:
                is_called = "sequence" in read["datasets"]
                if is_called and self.sam is not None:
                    self.sam.write(read)
                if read["sub_tag"] != 0:
                    self.sub_reads += 1
                    continue
                self.back += 1
                if is_called:
                    self.called += 1


def show_progress(passed, tally, total):
    print(f"\rpassed {passed}/{total}, back {tally.back}", end="", file=sys.stderr, flush=True)


def run(options):
    """Raises what pybasecall raises, for example RuntimeError when a
    relative --align-ref names no file."""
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
    if options.sam:
        # The moves and base modifications behind the mv, MM and ML tags
        # come back only when asked for.
        params["move_and_trace_enabled"] = True
    if client.set_params(params) != pybasecall.success:
        print("basecall_example.py: the parameters were refused", file=sys.stderr)
        return 1

    connected = client.connect()
    if connected != pybasecall.success:
        print(f"basecall_example.py: connect: {connected.name} {client.get_error_message()}",
              file=sys.stderr)
        return 1

    sam = None
    if options.sam:
        try:
            sam = SamFile(options.sam, sam_header(client), options.modbase_threshold)
        except OSError as error:
            print(f"basecall_example.py: cannot write {options.sam}: {error}", file=sys.stderr)
            return 1

    start = time.monotonic()
    random = np.random.default_rng(42)
    tally = Tally(sam)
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
    sam_written = True
    if sam:
        try:
            sam.out.close()
        except OSError as error:
            print(f"basecall_example.py: writing {options.sam} failed: {error}", file=sys.stderr)
            sam_written = False
        sam_written = sam_written and sam.failures == 0
        print(f"SAM records:         {sam.records} in {options.sam}")
        print(f"reads without SAM:   {sam.failures}")
    all_called = tally.called == passed
    return 0 if finished == pybasecall.success and all_called and sam_written else 1


def main():
    options = parse_options()
    try:
        return run(options)
    except (RuntimeError, ValueError) as error:
        print(f"basecall_example.py: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
