"""Read dicts into reads. A client that never connected answers every read
that converted with not_accepting_reads, and one that did not with bad_read,
so the conversion is seen without a server; what was stored is seen in the
reads a server sends back."""

import numpy as np
import pytest

import pybasecall
from conftest import connect_client, finish_and_collect, flat, make_read, make_samples

ACCEPTED = pybasecall.not_accepting_reads
REFUSED = pybasecall.bad_read


def packed_int16_field(values):
    """An int16 field of a packed structured array: byte stride 3, and every
    other element at an odd address."""
    records = np.zeros(len(values), dtype=[("flag", "i1"), ("value", "i2")])
    records["value"] = values
    return records["value"]


CONVERSIONS = [
    ("complete read", {}, ACCEPTED),
    ("daq_offset as an int", {"daq_offset": 0}, REFUSED),
    ("daq_scaling as a str", {"daq_scaling": "1.0"}, REFUSED),
    ("a float subclass", {"daq_offset": np.float64(0.5)}, ACCEPTED),
    ("read_tag -1", {"read_tag": -1}, REFUSED),
    ("read_tag 2**32", {"read_tag": 4294967296}, REFUSED),
    ("read_tag 2**32 - 1", {"read_tag": 4294967295}, ACCEPTED),
    ("read_tag True", {"read_tag": True}, ACCEPTED),
    ("read_tag as a float", {"read_tag": 1.0}, REFUSED),
    ("float32 raw data", {"raw_data": np.zeros(10, np.float32)}, REFUSED),
    ("uint16 raw data", {"raw_data": np.zeros(10, np.uint16)}, REFUSED),
    ("two-dimensional raw data", {"raw_data": np.zeros((2, 50), np.int16)}, REFUSED),
    ("big-endian raw data", {"raw_data": np.zeros(10, ">i2")}, REFUSED),
    ("a list as raw data", {"raw_data": [1, 2, 3]}, REFUSED),
    ("reversed raw data", {"raw_data": np.arange(10, dtype=np.int16)[::-1]}, ACCEPTED),
    ("empty raw data", {"raw_data": np.zeros(0, np.int16)}, ACCEPTED),
    ("packed structured field", {"raw_data": packed_int16_field([1, 2, 3, 4])}, ACCEPTED),
    ("empty read_id", {"read_id": ""}, REFUSED),
    ("empty run_id", {"run_id": ""}, ACCEPTED),
    ("override_scaling 1", {"override_scaling": 1}, REFUSED),
    ("override_scaling True", {"override_scaling": True}, ACCEPTED),
    ("scaling_med as an int", {"scaling_med": 3}, REFUSED),
    ("channel as a float", {"channel": 1.0}, REFUSED),
    ("mux -1", {"mux": -1}, ACCEPTED),
    ("unknown keys", {"foo": object(), "alignment_sam_record": 5}, ACCEPTED),
]


@pytest.mark.parametrize("change, expected", [c[1:] for c in CONVERSIONS],
                         ids=[c[0] for c in CONVERSIONS])
def test_read_dict_conversion(change, expected):
    client = pybasecall.PlovanClient("127.0.0.1:1", "cfg")
    assert client.pass_read(make_read(1, 100, **change)) == expected
    assert client.pass_reads([make_read(2, 100), make_read(3, 100, **change)]) == expected


@pytest.mark.parametrize("missing", ["read_tag", "raw_data", "read_id", "daq_offset",
                                     "daq_scaling"])
def test_every_required_key_is_needed(missing):
    read = make_read(1)
    del read[missing]
    client = pybasecall.PlovanClient("127.0.0.1:1", "cfg")
    assert client.pass_read(read) == REFUSED


@pytest.mark.parametrize("change", [
    {"read_tag": 2 ** 70},
    {"channel": 2147483648},
    {"start_time": -1},
    {"duration": 2 ** 64},
    {1: "key that is no str"},
    {b"read_tag": 1},
], ids=["read_tag 2**70", "channel 2**31", "negative start_time", "duration 2**64", "int key",
        "bytes key"])
def test_values_that_cannot_be_represented_raise(change):
    read = make_read(1, 100)
    read.update(change)
    client = pybasecall.PlovanClient("127.0.0.1:1", "cfg")
    with pytest.raises(RuntimeError):
        client.pass_read(read)


def test_negative_wait_raises_only_after_the_dicts_converted():
    client = pybasecall.PlovanClient("127.0.0.1:1", "cfg")
    message = "^wait_duration_ms. Must be greater than or equal to zero.$"
    with pytest.raises(ValueError, match=message):
        client.pass_read(make_read(1), -1)
    with pytest.raises(ValueError, match=message):
        client.pass_reads([make_read(1)], -1)
    assert client.pass_reads([make_read(1), {"read_tag": 2}], -1) == REFUSED


def test_a_read_tag_in_use_raises_value_error(start_server):
    """The server discards the reads, so the first stays in flight."""
    client = connect_client(start_server("--discard-reads").address)
    message = "^A read with tag 1 is already queued or in flight.$"
    with pytest.raises(ValueError, match=message):
        client.pass_reads([make_read(1), make_read(2), make_read(1)])
    assert client.pass_read(make_read(1)) == pybasecall.read_accepted
    with pytest.raises(ValueError, match=message):
        client.pass_read(make_read(1))
    with pytest.raises(ValueError, match=message):
        client.pass_reads([make_read(2), make_read(1)])
    client.disconnect()


def test_pass_reads_takes_mappings_and_raises_for_other_items():
    client = pybasecall.PlovanClient("127.0.0.1:1", "cfg")
    assert client.pass_reads([list(make_read(1).items())]) == ACCEPTED
    with pytest.raises(TypeError):
        client.pass_reads([5])


def test_stored_values_come_back_with_the_called_read(server):
    client = connect_client(server.address)
    samples = make_samples(4000, 9)
    reversed_view = samples[::-1].copy()[::-1]  # same values, negative stride
    passed = [
        make_read(1, raw_data=samples, mux=-1, channel=-7, run_id="", sampling_rate=4000.0,
                  start_time=2 ** 63, duration=12000450138, override_scaling=True,
                  scaling_med=2.7, scaling_mad=1.25),
        make_read(2, raw_data=reversed_view),
        make_read(3, raw_data=packed_int16_field(samples)),
        make_read(4, raw_data=np.lib.stride_tricks.as_strided(samples[:1], (4000,), (0,))),
    ]
    before = [dict(read) for read in passed]
    for read in passed:
        assert client.pass_read(read) == pybasecall.read_accepted
    # The caller's dicts are never changed.
    assert [list(read) for read in passed] == [list(read) for read in before]

    reads = {read["read_tag"]: read for read in flat(finish_and_collect(client))}
    assert sorted(reads) == [1, 2, 3, 4]
    metadata = reads[1]["metadata"]
    assert metadata["mux"] == 4294967295
    assert metadata["channel"] == -7
    assert metadata["run_id"] == ""
    assert metadata["scaling_override"] is True
    assert metadata["scaling_override_median"] == pytest.approx(2.7)
    assert metadata["daq_offset"] == 0.5
    # The server calls reads from their samples: equal samples, equal calls.
    sequence = reads[1]["datasets"]["sequence"]
    assert len(sequence) > 0
    assert reads[2]["datasets"]["sequence"] == sequence
    assert reads[3]["datasets"]["sequence"] == sequence
    assert reads[4]["datasets"]["sequence"] != sequence
    assert set(reads[4]["datasets"]["sequence"]) == {sequence[0]}
    client.disconnect()


@pytest.mark.parametrize("hook", ["keys", "__getitem__"])
def test_pass_reads_converts_the_list_as_it_was_passed(hook):
    """A mapping in the list empties the list while it is read: every item the
    list held is still converted, the refused last one included."""
    reads = [make_read(2, 100), {"read_tag": 3}]
    source = make_read(1, 100)

    class Mapping:
        def keys(self):
            if hook == "keys":
                reads.clear()
            return list(source)

        def __getitem__(self, key):
            if hook == "__getitem__":
                reads.clear()
            return source[key]

    client = pybasecall.PlovanClient("127.0.0.1:1", "cfg")
    reads.insert(0, Mapping())
    assert client.pass_reads(reads) == REFUSED
    reads[:] = [Mapping(), make_read(2, 100)]
    assert client.pass_reads(reads) == ACCEPTED


def test_a_read_dict_emptied_by_its_own_value_still_converts_as_passed():
    """pybind11 falls back on __int__ for an int beyond 64 bits; that code
    empties the dict."""
    read = make_read(1, 100)

    class Channel(int):
        def __int__(self):
            read.clear()
            return 2 ** 70

    read["channel"] = Channel(2 ** 70)
    client = pybasecall.PlovanClient("127.0.0.1:1", "cfg")
    with pytest.raises(RuntimeError):
        client.pass_read(read)
