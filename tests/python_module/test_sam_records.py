"""Completed reads with alignments or base modifications carry the library's
SAM record under "alignment_sam_record", which pysam reads back."""

import logging

import numpy as np
import pysam
import pytest

import pybasecall
from conftest import connect_client, finish_and_collect, flat, make_read

HEADER = pysam.AlignmentHeader.from_dict(
    {"HD": {"VN": "1.6"}, "SQ": [{"SN": "gggg", "LN": 100000},
                                  {"SN": "test_contig", "LN": 100000}]})

# The library's threshold, 5 percent on the 0 to 256 scale of the
# probabilities: int(0.05 * 256).
THRESHOLD = 12


def collect_one_read(server, **params):
    client = connect_client(server.address, 1, {"move_and_trace_enabled": True, **params})
    assert client.pass_read(make_read(1, 2000)) == pybasecall.read_accepted
    reads = flat(finish_and_collect(client))
    client.disconnect()
    assert len(reads) == 1
    return reads[0]


def segments(read):
    return [pysam.AlignedSegment.fromstring(line, HEADER)
            for line in read["metadata"]["alignment_sam_record"].split("\n")]


def test_alignment_records_and_table(start_server):
    read = collect_one_read(start_server("--alignments"))
    primary, secondary, supplementary = segments(read)
    sequence = read["datasets"]["sequence"]
    assert [s.reference_name for s in (primary, secondary, supplementary)] == \
        ["gggg", "test_contig", "test_contig"]
    assert [s.reference_start for s in (primary, secondary, supplementary)] == [100, 200, 300]
    assert primary.query_name == "read_1"
    assert primary.query_sequence == sequence
    assert secondary.is_secondary and secondary.is_reverse
    assert supplementary.is_supplementary
    # Only the first record carries the read's tags.
    assert primary.has_tag("mv") and primary.get_tag("dx") == 0
    assert not secondary.has_tag("dx")

    table = read["datasets"]["align_results"]
    assert table.dtype.itemsize == 320
    assert table.dtype.fields["score"][1:] == (304,)
    assert table.dtype.fields["score"][0] == np.int32
    assert table.dtype.fields["supplementary_alignment"][0] == np.uint8
    assert table.dtype.fields["supplementary_alignment"][1] == 317
    assert list(table["genome"]) == [b"gggg", b"test_contig", b"test_contig"]
    assert list(table["genome_start"]) == [100, 200, 300]
    assert list(table["direction"]) == [b"+", b"-", b"+"]
    assert list(table["secondary_alignment"]) == [0, 1, 0]
    assert list(table["bed_hits"]) == [2, 0, 1]


# The server calls a base only where a sample is odd, so its reads hold C and T
# alone.
@pytest.mark.parametrize("alphabet, names", [("ACmGT", "5mC"), ("ACGTb", "5caU")])
def test_base_modification_probabilities(start_server, alphabet, names):
    server = start_server("--base-mods", "--base-mod-alphabet", alphabet,
                          "--base-mod-names", names, "--base-mod-context", "")
    read = collect_one_read(server)
    (segment,) = segments(read)
    assert segment.is_unmapped

    sequence = read["datasets"]["sequence"]
    probabilities = read["datasets"]["base_mod_probs"].reshape(-1)
    assert probabilities.size == len(sequence) * len(alphabet)
    channel = next(i for i, letter in enumerate(alphabet) if letter.islower())
    base = alphabet[channel - 1]
    expected = [(position, int(probabilities[position * len(alphabet) + channel]))
                for position, letter in enumerate(sequence)
                if letter == base
                and probabilities[position * len(alphabet) + channel] >= THRESHOLD]
    assert expected, "the read has no modified base to look at"
    assert segment.modified_bases == {(base, 0, alphabet[channel]): expected}


def test_a_record_that_cannot_be_built_leaves_the_servers_record(start_server, caplog):
    """An unknown modification name makes the library's SAM output throw;
    the reads are returned all the same, with the server's alignment record,
    and the failure is logged."""
    server = start_server("--alignments", "--base-mods", "--base-mod-alphabet", "ACxGT",
                          "--base-mod-names", "unknown_mod", "--base-mod-context", "")
    client = connect_client(server.address, 2, {"move_and_trace_enabled": True})
    for tag in (1, 2, 3):
        assert client.pass_read(make_read(tag, 2000)) == pybasecall.read_accepted
    with caplog.at_level(logging.WARNING, logger="pybasecall"):
        reads = flat(finish_and_collect(client))
    client.disconnect()

    assert sorted(read["read_tag"] for read in reads) == [1, 2, 3]
    for read in reads:
        record = read["metadata"]["alignment_sam_record"]
        assert "MM:Z:" not in record
        assert record.split("\n")[0].startswith(f"read_{read['read_tag']}\t0\tgggg\t101\t")
    warnings = [r for r in caplog.records if r.name == "pybasecall"]
    assert len(warnings) == 3
    assert all(r.levelno == logging.WARNING for r in warnings)
    assert all("Unknown modified base abbreviation: unknown_mod" in r.getMessage()
               for r in warnings)
