"""set_params: the conversion of each kind of parameter, and the result of
the whole call. What a library client took is read back from its state
report in the internal state."""

import json
import pathlib

import pytest

import pybasecall
from conftest import CONFIG


def find_section(node, name):
    if isinstance(node, dict):
        if name in node:
            return node[name]
        for value in node.values():
            found = find_section(value, name)
            if found is not None:
                return found
    return None


def client_report(client):
    """The state report of the most recently made library client. Each library
    client gives the state of the whole process, so the first text will do."""
    state, _ = json.JSONDecoder().raw_decode(client.get_internal_state().lstrip())
    report = find_section(state, "PlovanClient")
    assert report is not None
    return report


@pytest.fixture
def client():
    return pybasecall.PlovanClient("127.0.0.1:1", CONFIG)


# (params, result, report member, expected value); None: not looked at.
PARAMETERS = [
    ({"barcode_kits": ["A", "B"]}, "success", "m_barcode_kits", "A B"),
    ({"barcode_kits": "A B"}, "success", "m_barcode_kits", "A B"),
    ({"barcode_kits": None}, "success", "m_barcode_kits", ""),
    ({"barcode_kits": ["A", 1]}, "failed", "m_barcode_kits", ""),
    # Anything else would connect without the kits or index the caller named.
    ({"barcode_kits": ("A", "B")}, "failed", "m_barcode_kits", ""),
    ({"align_ref": pathlib.Path("/ref/genome.mmi")}, "failed", "m_align_index_file", ""),
    ({"bed_file": 5}, "failed", "m_bed_file", ""),
    ({"align_ref": "/ref/genome.mmi"}, "success", "m_align_index_file", "/ref/genome.mmi"),
    ({"query_timeout": 2500}, "success", "m_timeout", 2500),
    ({"query_timeout": -1}, "failed", "m_timeout", 2000),
    ({"query_timeout": 2.5}, "failed", "m_timeout", 2000),
    ({"query_timeout": True}, "success", "m_timeout", 1),
    ({"max_message_size": 2 ** 40}, "success", "m_block_size", 2 ** 40),
    ({"max_message_size": -5}, "failed", "m_block_size", 256000),
    ({"max_message_size": 0}, "failed", "m_block_size", 256000),
    ({"min_score_barcode_front": 60}, "success", None, None),
    ({"min_score_barcode_front": "60"}, "failed", None, None),
    ({"num_extra_bases_trim": 2 ** 31}, "failed", None, None),
    ({"move_and_trace_enabled": 1}, "success", "m_disable_events", False),
    ({"move_and_trace_enabled": None}, "success", "m_disable_events", True),
    ({"move_and_trace_enabled": "yes"}, "failed", "m_disable_events", True),
    ({"post_out": 0.0}, "success", "m_enable_state_data", False),
    ({"priority": pybasecall.high_priority}, "success", "priority", 0),
    ({"priority": 0}, "failed", "priority", 1),
    ({"no_such_key": 1}, "failed", None, None),
    ({1: 1}, "failed", None, None),
    ({b"query_timeout": 2500}, "failed", "m_timeout", 2000),
    ({}, "success", None, None),
]


@pytest.mark.parametrize("params, result, member, expected", PARAMETERS,
                         ids=[repr(p[0]) for p in PARAMETERS])
def test_set_params_converts_each_value(client, params, result, member, expected):
    assert client.set_params(params) == getattr(pybasecall, result)
    if member is not None:
        assert client_report(client)[member] == expected


def test_a_refused_dict_changes_no_client(client):
    assert client.set_params({"query_timeout": 2500, "no_such_key": 1}) == pybasecall.failed
    assert client_report(client)["m_timeout"] == 2000


def test_max_message_size_zero_changes_no_client(client):
    """A block of no samples could carry no read: nothing of the dict is
    stored, the priority included."""
    params = {"priority": pybasecall.high_priority, "query_timeout": 2500,
              "max_message_size": 0}
    assert client.set_params(params) == pybasecall.failed
    report = client_report(client)
    assert (report["priority"], report["m_timeout"], report["m_block_size"]) == (1, 2000, 256000)


def test_parameters_and_priority_go_to_every_client():
    client = pybasecall.PlovanClient("127.0.0.1:1", CONFIG, 3)
    assert client.set_params({"priority": pybasecall.low_priority,
                              "client_name": "three"}) == pybasecall.success
    # Only the newest library client is in the report; it is the last one
    # visited.
    report = client_report(client)
    assert report["priority"] == 2


def emptying_value(params, hook, outcome):
    """A value whose conversion hook empties the dict being converted, then
    returns outcome or raises it when it is an exception class."""

    def run(self):
        params.clear()
        if isinstance(outcome, type) and issubclass(outcome, Exception):
            raise outcome("refused")
        return outcome

    return type("Emptying", (), {hook: run})()


# (key, hook, outcome, result, report member, expected value). The dict also
# holds a connection_timeout after the key, which is stored exactly when the
# call succeeds.
EMPTYING_HOOKS = [
    ("query_timeout", "__index__", 2500, "success", "m_timeout", 2500),
    ("query_timeout", "__index__", -1, "failed", "m_timeout", 2000),
    ("num_extra_bases_trim", "__index__", 2 ** 40, "failed", None, None),
    ("min_score_barcode_front", "__float__", 61.5, "success", None, None),
    ("min_score_barcode_front", "__float__", ValueError, "failed", None, None),
    ("post_out", "__bool__", True, "success", "m_enable_state_data", True),
    ("post_out", "__bool__", ValueError, "failed", "m_enable_state_data", False),
]


@pytest.mark.parametrize("key, hook, outcome, result, member, expected", EMPTYING_HOOKS,
                         ids=[f"{h[1]}-{getattr(h[2], '__name__', h[2])}" for h in EMPTYING_HOOKS])
def test_set_params_converts_the_dict_as_it_was_passed(client, key, hook, outcome, result,
                                                       member, expected):
    """The caller's own conversion code empties the dict halfway: the items it
    held when the call began are still the ones converted."""
    params = {}
    params[key] = emptying_value(params, hook, outcome)
    params["connection_timeout"] = 1234
    assert client.set_params(params) == getattr(pybasecall, result)
    report = client_report(client)
    assert report["m_connection_timeout_ms"] == (1234 if result == "success" else 15000)
    if member is not None:
        assert report[member] == expected
