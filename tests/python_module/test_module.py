"""What the module shows besides the client: enumerations and the test
functions over fixed sample data."""

import numpy as np
import pytest

import pybasecall

ENUMS = [
    (pybasecall.status, {
        "disconnected": 0, "preparing_connection": 1, "loading_config": 2,
        "loading_alignment_index": 3, "loading_bed_file": 4, "connecting": 5,
        "connected": 6, "error_state": 7}),
    (pybasecall.result, {
        "success": 0, "no_connection": 1, "already_connected": 2, "not_ready": 3,
        "timed_out": 4, "invalid_response": 5, "basecall_config_unavailable": 6,
        "barcode_kit_unavailable": 7, "align_index_unavailable": 8,
        "bed_file_unavailable": 9, "failed": 12, "bad_request": 13, "bad_reply": 14,
        "invalid_aligner_options": 15}),
    (pybasecall.pass_read_result, {
        "read_accepted": 0, "not_accepting_reads": 1, "queue_full": 2, "bad_read": 3}),
    (pybasecall.read_priority, {
        "high_priority": 0, "medium_priority": 1, "low_priority": 2}),
]


@pytest.mark.parametrize("enum, values", ENUMS, ids=lambda e: getattr(e, "__name__", ""))
def test_enumerations_have_their_values_exported_to_the_module(enum, values):
    assert {name: int(value) for name, value in enum.__members__.items()} == values
    for name, number in values.items():
        assert getattr(pybasecall, name) == enum(number)


def test_result_values_without_a_name_still_arrive_as_results():
    for number in (10, 11):
        value = pybasecall.result(number)
        assert int(value) == number
        assert value not in pybasecall.result.__members__.values()


def test_metadata_to_dict_keeps_value_kinds():
    assert pybasecall.test_metadata_to_dict() == {
        "channel": 4, "daq_scaling": 2.700000047683716, "duration": 12000450138,
        "read_id": "Test read-id"}


def test_datasets_to_dict_copies_arrays_and_strings():
    datasets = pybasecall.test_datasets_to_dict()
    assert list(datasets) == ["raw_data", "sequence", "state_data"]
    assert datasets["raw_data"].dtype == np.int16
    np.testing.assert_array_equal(datasets["raw_data"], np.arange(1000))
    assert datasets["sequence"] == "ACGTCGTGTT"
    assert datasets["state_data"].dtype == np.uint8
    assert datasets["state_data"].shape == (100, 40)
    assert (datasets["state_data"] == 128).all()


def test_dict_to_readholder_round_trip():
    read = pybasecall.test_dict_to_readholder()
    assert read["read_tag"] == 4294967286
    assert read["sub_tag"] == 0
    assert read["priority"] == pybasecall.medium_priority
    assert read["metadata"] == {
        "daq_offset": 1.5, "daq_scaling": 2.5, "read_id": "test_read", "scaling_override": True,
        "scaling_override_med_abs_dev": 4.5, "scaling_override_median": 3.5}
    assert list(read["datasets"]) == ["raw_data"]
    np.testing.assert_array_equal(read["datasets"]["raw_data"], np.arange(100))


def test_readholder_to_dict_orders_its_keys():
    read = pybasecall.test_readholder_to_dict()
    assert list(read) == ["read_tag", "sub_tag", "priority", "metadata", "datasets"]
    assert read["read_tag"] == 4294967286
    assert read["metadata"]["daq_offset"] == pytest.approx(1.8)
    assert list(read["datasets"]) == ["raw_data", "sequence", "state_data"]


def test_config_details_to_dict_orders_keys_by_name():
    details = pybasecall.test_config_details_to_dict()
    assert list(details) == [
        "config_name", "duplex", "int8_mode", "label_length", "model_stride", "model_type",
        "model_version_id", "qscore_offset", "qscore_scale", "temp_bias", "temp_weight"]
    assert details["duplex"] is False
    assert details["model_stride"] == 1


@pytest.mark.parametrize("items, expected", [
    (["a", "b"], (True, "a b")),
    (["a", 3, "b"], (False, "a")),
    ([], (True, "")),
    (["a", "", "b"], (True, "a  b")),
    (["", "a"], (True, "a")),
])
def test_str_list_concat(items, expected):
    assert pybasecall.test_str_list_concat(items) == expected
