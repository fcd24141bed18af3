"""The C++ example and its Python twin take the same options and, run with
the option set the README quotes, both stream reads through the test server
and write SAM files that htslib reads back. Both, and the test server
program they run against, refuse a bad option value before they connect or
bind."""

import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import pysam
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYTHON_EXAMPLE = ROOT / "examples" / "basecall_example.py"


def commands():
    build = os.environ.get("PLOVAN_BUILD_DIR")
    if not build:
        pytest.fail("PLOVAN_BUILD_DIR does not name the build tree")
    return {"C++": [str(pathlib.Path(build, "examples", "plovan_example"))],
            "Python": [sys.executable, str(PYTHON_EXAMPLE)]}


def readme_options():
    """The options of the scripts/example command the README gives as its
    example."""
    readme = (ROOT / "README.md").read_text()
    match = re.search(r"for\s+example\s+`scripts/example (--[^`]*)`", readme)
    assert match, "README.md quotes no scripts/example command with options"
    return match.group(1).split()


def option_names(text):
    """The options a help text lists, each at the start of a line."""
    return set(re.findall(r"^ +(?:-\w, )?(--[a-z][a-z-]*)", text, re.MULTILINE))


def test_both_examples_list_the_options_the_readme_uses():
    listed = {name: option_names(subprocess.run([*command, "--help"], capture_output=True,
                                                text=True, check=True).stdout)
              for name, command in commands().items()}
    assert listed["C++"] == listed["Python"]
    assert listed["C++"] >= {"--address", "--help", "--sam", "--clients"}
    assert {option for option in readme_options() if option.startswith("--")} <= listed["C++"]


def test_both_examples_run_with_the_readme_options(start_server, tmp_path):
    # Two modifications of C without a motif: the threshold decides which
    # positions are listed, and a position stays for both when either
    # reaches it.
    server = start_server("--alignments", "--base-mods", "--base-mod-alphabet", "ACmhGT",
                          "--base-mod-names", "5mC 5hmC", "--base-mod-context", "_:_:_:_")
    options = readme_options()
    threshold = float(options[options.index("--modbase-threshold") + 1])
    cutoff = int(threshold / 100 * 256)
    reads = 20
    for name, command in commands().items():
        sam = tmp_path / f"{name}.sam"
        run = subprocess.run([*command, "--address", server.address, "--align-ref", "/ref.mmi",
                              *options, "--reads", str(reads), "--sam", str(sam)],
                             capture_output=True, text=True, timeout=600)
        assert run.returncode == 0, f"{name}:\n{run.stdout}\n{run.stderr}"
        written = int(re.search(r"^SAM records: +(\d+) ", run.stdout, re.MULTILINE)[1])
        with pysam.AlignmentFile(str(sam)) as file:
            records = list(file)
        assert len(records) == written, name
        primary = [record for record in records
                   if not record.is_secondary and not record.is_supplementary]
        assert len(primary) == reads, name
        listed = 0
        for record in primary:
            calls = {"m": {}, "h": {}}
            for (base, _, code), positions in record.modified_bases.items():
                assert base == "C", name
                calls[code] = dict(positions)
            assert calls["m"].keys() == calls["h"].keys(), name
            for position in calls["m"]:
                assert max(calls["m"][position], calls["h"][position]) >= cutoff, name
            listed += len(calls["m"])
        assert listed > 0, name


# Values the examples refuse: not written in full, wrapped, cut, out of the
# option's range, or past 64 bits.
BAD_EXAMPLE_VALUES = [
    ("--reads", "-5"), ("--reads", "3.5"), ("--reads", "18446744073709551616"),
    ("--reads", "+5"), ("--reads", "1e3"), ("--reads", ""),
    ("--batch", "-1"), ("--batch", "0"),
    ("--block-size", "0"),
    ("--queue-limit", "0"),
    ("--clients", "0"), ("--clients", "101"),
    ("--modbase-threshold", "150"), ("--modbase-threshold", "-3"),
    ("--modbase-threshold", "nan"), ("--modbase-threshold", "inf"),
    ("--modbase-threshold", "80%"), ("--modbase-threshold", "1e1"),
]


@pytest.mark.parametrize("option, value", BAD_EXAMPLE_VALUES)
def test_both_examples_refuse_a_bad_value_before_they_connect(option, value):
    # Nothing listens at the address: only the option check ends a run with 2.
    for name, command in commands().items():
        run = subprocess.run([*command, "--address", "127.0.0.1:1", option, value],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 2, f"{name}:\n{run.stdout}\n{run.stderr}"
        # One line names the option, its range and the value.
        line = rf'{option}:? takes a [a-z ]+ from \d+ to \d+, not "{re.escape(value)}"$'
        assert re.search(line, run.stderr, re.MULTILINE), f"{name}:\n{run.stderr}"


def test_both_examples_take_the_ends_of_the_ranges(start_server):
    server = start_server()
    for name, command in commands().items():
        run = subprocess.run([*command, "--address", server.address, "--reads", "0",
                              "--batch", "18446744073709551615", "--block-size", "1",
                              "--queue-limit", "1", "--clients", "100",
                              "--modbase-threshold", "99.5"],
                             capture_output=True, text=True, timeout=600)
        assert run.returncode == 0, f"{name}:\n{run.stdout}\n{run.stderr}"


def test_the_python_example_without_the_module_says_where_to_find_it(tmp_path):
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    installed = subprocess.run([sys.executable, "-c", "import pybasecall"], env=environment,
                               cwd=tmp_path, capture_output=True)
    if installed.returncode == 0:
        pytest.skip("pybasecall is installed where Python finds it without PYTHONPATH")
    run = subprocess.run([sys.executable, str(PYTHON_EXAMPLE), "--address", "127.0.0.1:1"],
                         capture_output=True, text=True, timeout=120, env=environment,
                         cwd=tmp_path)
    assert run.returncode == 1, run.stderr
    assert run.stderr.startswith("basecall_example.py: cannot import pybasecall: "), run.stderr
    assert "PYTHONPATH" in run.stderr and "Traceback" not in run.stderr


def test_both_examples_end_a_library_error_with_its_message(start_server, tmp_path):
    # The library cannot make a client of a relative index path that names
    # no file (relative to the working directory, an empty folder).
    server = start_server()
    for name, command in commands().items():
        run = subprocess.run([*command, "--address", server.address, "--reads", "3",
                              "--align-ref", "relative.mmi"],
                             capture_output=True, text=True, timeout=600, cwd=tmp_path)
        assert run.returncode == 1, f"{name}:\n{run.stdout}\n{run.stderr}"
        assert re.search(r"^(plovan_example|basecall_example\.py): .*relative\.mmi",
                         run.stderr, re.MULTILINE), f"{name}:\n{run.stderr}"
        assert "Traceback" not in run.stderr and "terminate" not in run.stderr, name


@pytest.mark.parametrize("option, value, takes", [
    ("--port", "-1", "0 to 65535"), ("--port", "70000", "0 to 65535"),
    ("--port", "abc", "0 to 65535"),
    ("--model-stride", "abc", "1 to 4294967295"), ("--model-stride", "-3", "1 to 4294967295"),
    ("--model-stride", "0", "1 to 4294967295"),
    ("--sub-reads", "-1", "0 to 4294967294"), ("--sub-reads", "1.5", "0 to 4294967294"),
    ("--sub-reads", "4294967295", "0 to 4294967294"),
    ("--refuse-connect-from", "0", "1 to 18446744073709551615"),
    ("--refuse-connect-from", "-1", "1 to 18446744073709551615"),
])
def test_the_test_server_program_refuses_a_bad_value_before_it_binds(option, value, takes):
    program = os.environ.get("PLOVAN_TEST_SERVER_APP")
    process = subprocess.Popen([program, option, value], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    # A server that took the value prints its port and serves until stopped.
    port = process.stdout.readline()
    if port:
        process.terminate()
    _, errors = process.communicate()
    assert not port, f"{option} {value} taken: serving on {port}"
    assert process.returncode == 2, errors
    assert f'{option} takes a whole number from {takes}, not "{value}"' in errors


def test_the_test_server_program_ends_a_bind_failure_with_its_message(start_server):
    # The port is held by another server.
    held = start_server()
    run = subprocess.run([os.environ.get("PLOVAN_TEST_SERVER_APP"), "--port", str(held.port)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 1, run.stderr
    assert run.stdout == ""
    assert run.stderr == "plovan_test_server_app: cannot serve: Address already in use\n"


def load_python_example():
    spec = importlib.util.spec_from_file_location("basecall_example", PYTHON_EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("tags, kept", [
    # Without a motif a position stays when any modification of its base
    # reaches the cutoff; the skips count from the last position kept.
    ("MM:Z:C+m.,0,1,0;C+h.,0,1,0;\tML:B:C,200,10,20,30,10,150",
     "MM:Z:C+m.,0,2;C+h.,0,2;\tML:B:C,200,20,30,150"),
    ("MM:Z:C+m.,2;A+a.,0;\tML:B:C,99,100", "MM:Z:C+m.;A+a.,0;\tML:B:C,100"),
    # A base with a motif lists its motif positions whatever their
    # probabilities.
    ("MM:Z:C+m?,0,4;\tML:B:C,3,250", "MM:Z:C+m?,0,4;\tML:B:C,3,250"),
])
def test_the_python_twin_applies_the_threshold_as_the_library_does(tags, kept):
    example = load_python_example()
    line = "read\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t####\tqs:i:9\t{}\tdx:i:0"
    assert example.keep_likely_modifications(line.format(tags), 100) == line.format(kept)
