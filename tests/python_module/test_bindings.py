"""The class "PlovanClient" as bound: docstrings, argument names and types,
the number of library clients and the version getters."""

import re

import pytest

import pybasecall
from pybasecall import PlovanClient

DOC_SUMMARIES = [
    ("get_error_message", "Get the error message, if any."),
    ("get_status", "Get the status of the client."),
    ("get_completed_reads", "Get completed reads."),
    ("pass_read", "Pass a read to the caller."),
    ("pass_reads", "Pass a read to the caller."),
    ("get_software_version",
     "Get the Plovan software version that the library was compiled from."),
    ("get_server_stats", "Query method for retrieving the server statistics."),
    ("finish", "Blocks until all reads are finished processing."),
    ("get_server_internal_state", "For diagnostics/debugging use only."),
    ("set_params", "Parameter setter for connection to the server."),
    ("get_alignment_sam_header",
     "Get the SAM header for the alignment index file in use by this client."),
    ("get_protocol_version", "Get the Plovan protocol version that the server client is using."),
    ("connect", "Connect to basecall server."),
    ("get_server_information",
     "Confirm that a server at the specified address exists, and get basic information"),
    ("get_internal_state", "For diagnostics/debugging use only."),
    ("disconnect",
     "Puts the client into the 'disconnected' state, disconnecting from the server if required"),
    ("__init__", "Constructor connects to a basecall service at the specified port."),
    ("get_lamp_kits", "Query method for retrieving lamp kits supported by the server."),
    ("get_barcode_kits", "Query method for retrieving barcode kits supported by the server."),
    ("get_basecalling_config", "Get the basecalling config used by this client."),
]


@pytest.mark.parametrize("member, summary", DOC_SUMMARIES)
def test_docstrings_open_with_their_summary_line(member, summary):
    lines = getattr(PlovanClient, member).__doc__.splitlines()
    # pybind11 puts the signature first.
    assert summary in lines[:4]


def test_docstrings_document_arguments_and_codes():
    assert ":param wait_duration_ms:" in PlovanClient.pass_read.__doc__
    assert "Any other fields will be ignored by the client." in PlovanClient.pass_read.__doc__
    assert "Possible return values are:" in PlovanClient.set_params.__doc__
    assert "* max_server_read_failures (int)" in PlovanClient.set_params.__doc__
    assert "Possible return codes are:" in PlovanClient.connect.__doc__


CODE_LISTS = [
    ("get_status", "values", pybasecall.status),
    ("set_params", "values", pybasecall.result),
    ("pass_read", "codes", pybasecall.pass_read_result),
    ("pass_reads", "codes", pybasecall.pass_read_result),
    ("get_server_stats", "codes", pybasecall.result),
    ("finish", "codes", pybasecall.result),
    ("get_alignment_sam_header", "codes", pybasecall.result),
    ("connect", "codes", pybasecall.result),
    ("get_server_information", "codes", pybasecall.result),
    ("disconnect", "codes", pybasecall.result),
    ("get_lamp_kits", "codes", pybasecall.result),
    ("get_barcode_kits", "codes", pybasecall.result),
    ("get_basecalling_config", "codes", pybasecall.result),
]


@pytest.mark.parametrize("member, kind, codes", CODE_LISTS)
def test_code_lists_open_with_their_phrase_on_one_line(member, kind, codes):
    lines = [line.strip() for line in getattr(PlovanClient, member).__doc__.splitlines()]
    assert any(line.endswith(f"Possible return {kind} are:") for line in lines)


@pytest.mark.parametrize("member, kind, codes", CODE_LISTS)
def test_code_lists_name_values_the_method_returns(member, kind, codes):
    """Code written from help() compares against the names listed: each must
    be a value of the type the method returns."""
    lines = [line.strip() for line in getattr(PlovanClient, member).__doc__.splitlines()]
    start = next(i for i, line in enumerate(lines) if line.endswith(f"Possible return {kind} are:"))
    named = [re.match(r"\* (\w+)", line).group(1) for line in lines[start + 1:]
             if line.startswith("* ")]
    assert named
    assert [name for name in named if name not in codes.__members__] == []


def test_constructor_takes_one_to_a_hundred_clients():
    for count in (0, 101):
        with pytest.raises(RuntimeError, match="^Invalid number of worker threads specified.$"):
            PlovanClient("127.0.0.1:1", "cfg", count)
    assert "disconnected" in repr(PlovanClient("127.0.0.1:1", "cfg"))
    assert repr(PlovanClient("127.0.0.1:1", "cfg", 100)).count("\n") == 99


def test_static_queries_take_their_arguments_by_position_only():
    with pytest.raises(TypeError):
        PlovanClient.get_barcode_kits(address="127.0.0.1:1", timeout=10)
    with pytest.raises(TypeError):
        PlovanClient.get_server_stats("127.0.0.1:1", -1)


def test_argument_types_are_checked_at_the_call():
    client = PlovanClient("127.0.0.1:1", "cfg")
    with pytest.raises(TypeError):
        client.pass_reads(({"read_tag": 1},))
    with pytest.raises(TypeError):
        client.pass_read({}, "10")
    # The dict is converted before the wait is looked at.
    assert client.pass_read({}, -1) == pybasecall.bad_read


def test_versions_are_tuples_of_three_ints():
    assert PlovanClient.get_protocol_version() == (16, 0, 0)
    version = PlovanClient.get_software_version()
    assert len(version) == 3 and all(isinstance(number, int) for number in version)
