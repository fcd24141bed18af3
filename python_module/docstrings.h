/*
 * Holds the help text of every bound client member as an inline constexpr C string, so one
 * definition is shared by every file that includes the header. Each text is a raw literal
 * delimited by doc(...)doc, which lets it hold quotes and backslashes unescaped. The server
 * queries place the two macros between raw pieces, and adjacent literals join into one string at
 * compile time, so the shared wording is written once. Both macros are undefined at the end, which
 * keeps them out of every file that includes the header.
 */
#pragma once

// The docstrings of the PlovanClient class's members, in reStructuredText
// field style. pass_read and pass_reads share one text.

namespace pybasecall::docs {

// The server queries share their arguments and the codes most of them list.
#define PYBASECALL_QUERY_PARAMS                          \
    ":param address: The address of the server.\n"       \
    ":param timeout: The time-out for server messages, " \
    "in milliseconds.\n"
// Each code line is indented four spaces and ends in a newline, so after a :returns: field and a
// blank line it forms a bullet list nested in that field. The list ends the string, so the macro
// must come last in any text that uses it.
#define PYBASECALL_QUERY_CODES                                            \
    "    * success\n"                                                     \
    "    * failed\n"                                                      \
    "    * bad_reply: The protocol version was rejected by the client.\n" \
    "    * bad_request: The request was rejected by the server.\n"        \
    "    * invalid_response\n"                                            \
    "    * timed_out: No server at the address, or no answer.\n"

// The text begins right after the opening parenthesis, so the first line is the summary, and the
// newline before the closing delimiter belongs to the string.
inline constexpr const char* get_error_message = R"doc(Get the error message, if any.

:returns: The current error message string, if any.
)doc";

// Lines after a field name are indented four spaces, so reStructuredText keeps them and the bullet
// list inside the :returns: field.
inline constexpr const char* get_status = R"doc(Get the status of the client.

:returns: A status code. Possible return values are:

    * connected
    * disconnected: Not connected, but functioning properly.
    * error_state
)doc";

// Describes a nested shape: one inner list per entry, holding several dicts when the read was
// split into parts and one dict otherwise.
inline constexpr const char* get_completed_reads = R"doc(Get completed reads.

:returns: A list of lists of completed reads. It is empty when no reads are
    available. Each entry is a list of dicts of basecalled reads; it has
    length 1 when the read was not split.
)doc";

// Serves both pass_read and pass_reads, so the paragraph on lists is part of this one text. Its
// code names are those of the Python pass_read_result enumeration, where read_accepted stands for
// the library value success. Its :raises: fields come before :returns:.
inline constexpr const char* pass_read = R"doc(Pass a read to the caller.

:param read: A dict containing the raw data for a read.
:param wait_duration_ms: Optional. When the input queue is full, the call
    blocks until there is space or this time runs out. Zero does not block.

The dict must contain the following fields:

    * read_tag (int): A 32-bit non-negative value, unique to this client.
    * raw_data (ndarray): 1-D NumPy array of signed 16-bit integers, the raw
      signal.
    * read_id (string): Should not be empty.
    * daq_offset (float): Added to the digitiser values for conversion to pA.
    * daq_scaling (float): Multiplies the digitiser values for conversion to pA.

Any other fields will be ignored by the client.

pass_reads takes a list of such dicts (or of mappings dict() accepts) and
passes all of them or none.

:raises ValueError: wait_duration_ms is negative; or, once every read is
    valid, a read_tag is already queued or in flight on this client (the
    server matches reads by tag; a read too short to be sent is not checked
    by pass_read), or two reads of a pass_reads list share one.
:raises RuntimeError: A dict key is not a str, or a value of an accepted type
    does not fit its field (a read_tag beyond 64 bits, a channel beyond 32
    bits, a negative start_time, a duration beyond 64 bits).
:raises TypeError: An argument of another type (wait_duration_ms must fit a
    C int), or an item of the pass_reads list that dict() cannot take (which
    may also raise its ValueError).
:raises MemoryError: Memory ran out.

An exception raised by the caller's own conversion code (__index__,
__float__, __bool__, a mapping's keys() or __getitem__) passes through as it
is. On any exception no read was passed.

:returns: A pass_read_result. Possible return codes are:

    * read_accepted
    * not_accepting_reads: The client is inactive, or finish() has been called.
    * queue_full
    * bad_read: The read is malformed, or misses necessary fields.
)doc";

// No shared macro is used here; the literal only wraps onto the next line for length, and the
// tuple order is major, minor, patch.
inline constexpr const char* get_software_version =
        R"doc(Get the Plovan software version that the library was compiled from.

:returns: A tuple of the major, minor and patch version numbers.
)doc";

// Four pieces join into one literal. The first ends in a blank line, so the parameter fields start
// their own paragraph, and the returns piece ends in one, so the shared code list begins as a
// block.
inline constexpr const char* get_server_stats =
        R"doc(Query method for retrieving the server statistics.

)doc" PYBASECALL_QUERY_PARAMS
        R"doc(:returns: A tuple of the statistics and a result code. Possible return codes are:

)doc" PYBASECALL_QUERY_CODES;

// Its timeout is in seconds, unlike the millisecond timeouts of the server queries, and zero means
// no limit rather than no wait.
inline constexpr const char* finish = R"doc(Blocks until all reads are finished processing.

:param timeout: The time to wait, in seconds; zero for no limit.
:returns: A result code. Possible return codes are:

    * success
    * not_ready: The time elapsed before all reads had come back.
    * failed: The client is now in the error state.
    * no_connection
)doc";

// Takes the shared parameter fields but not the shared code list, so its :returns: field names no
// codes.
inline constexpr const char* get_server_internal_state =
        R"doc(For diagnostics/debugging use only.

)doc" PYBASECALL_QUERY_PARAMS
        R"doc(:returns: A tuple of a string describing the server's internal state and a
    result code.
)doc";

// The key list is written by hand. The keys that are accepted, and the type each is converted to,
// come from the two tables in parameter_tables.cpp, so a key added there is documented only once
// it is also added here.
inline constexpr const char* set_params = R"doc(Parameter setter for connection to the server.

:param params: A dictionary of named parameters. The allowed parameters are:

    * client_name (str): A name for the client, shown in server log entries.
    * query_timeout (int): Milliseconds to wait for a server response.
      Default 2000.
    * server_file_load_timeout (int): Seconds to wait for files to be loaded
      on the server. Default 180.
    * pass_read_timeout (int): The wait used when pass_read gets no
      wait_duration_ms. Default 0: zero does not block.
    * connection_timeout (int): Milliseconds for a server connection attempt.
      Default 15000.
    * reconnect_timeout (int): Seconds to reconnect after a broken connection.
      Default 300.
    * max_message_size (int): Samples per block sent to the server; must be
      greater than 0. Default 256000.
    * max_reads_queued (int): Reads or read batches queued for sending.
      Default 20.
    * max_server_read_failures (int): Reconnections a read may be in flight
      for before it is no longer resubmitted. Default 10.
    * priority (ReadPriority): low, medium or high. Default medium.
    * move_and_trace_enabled (bool): True to return trace and move data.
      Default False.
    * post_out (bool): True to return full posterior state data. Default False.
    * barcode_kits (list): Strings naming each barcode kit. Default: no
      barcoding.
    * lamp_kit (str): Default: no LAMP barcoding.
    * require_barcodes_both_ends (bool): Default False.
    * detect_mid_strand_barcodes (bool): Mark a read unclassified if barcodes
      appear within the strand. Default False.
    * detect_mid_strand_adapter (bool): Mark a read unclassified if the
      adapter appears within the strand. Default False.
    * min_score_barcode_front (float): Default 60.
    * min_score_barcode_rear (float): Default: the front minimum.
    * min_score_barcode_mid (float): Default 50.
    * detect_adapter (bool): Detect adapters at the front and rear.
    * detect_primer (bool): Detect primers at the front and rear.
    * min_score_adapter (float): Default 60.
    * min_score_primer (float): Default 60.
    * enable_trim_barcodes (bool): Default False.
    * trim_adapters (bool): Default False.
    * trim_primers (bool): Default False.
    * align_ref (str): Index file for alignment. Default: no alignment.
    * bed_file (str): BED file for alignment. Default: none.
    * align_type (str): Valid values are "auto", "coarse" and "full".
      Default "auto".
    * min_score_lamp (float): Default 80.
    * min_score_lamp_mask (float): Default 50.
    * min_score_lamp_target (float): Default 50.
    * additional_lamp_context_bases (int): Default 2.
    * barcode_list (list): Barcodes to filter against. Default: no
      restriction.
    * pair_by_channel (bool): Default False: pairing for duplex is cached by
      time, not by channel.

:returns: A result code. Possible return values are:

    * success
    * already_connected: Parameters cannot change once connected.
    * failed: The dict is not formatted correctly, or max_message_size is 0.
      Nothing of the dict is stored.
)doc";

// Lists two codes, both named as in the Python result enumeration.
inline constexpr const char* get_alignment_sam_header =
        R"doc(Get the SAM header for the alignment index file in use by this client.

:returns: A tuple of the SAM header and a result code. Possible return codes are:

    * success
    * no_connection
)doc";

inline constexpr const char* get_protocol_version =
        R"doc(Get the Plovan protocol version that the server client is using.

:returns: A tuple of the major, minor and patch version numbers.
)doc";

// States that any code but success leaves the error state; the disconnect text explains how to
// clear it before calling connect again.
inline constexpr const char* connect = R"doc(Connect to basecall server.

:returns: A result code. Every result other than success leaves the client in
    the error state. Possible return codes are:

    * success
    * failed
    * already_connected
    * timed_out
    * invalid_response
    * basecall_config_unavailable
    * barcode_kit_unavailable
    * align_index_unavailable
    * bed_file_unavailable
)doc";

// The JSON example sits in a literal block: the double colon ending the sentence and the deeper
// indentation keep reStructuredText from reading its braces and quotes as markup. Its code list is
// written out in full rather than taken from the shared macro.
inline constexpr const char* get_server_information =
        R"doc(Confirm that a server at the specified address exists, and get basic information
about the server.

)doc" PYBASECALL_QUERY_PARAMS
        R"doc(:returns: A tuple of the server information and a result code. On success the
    text is JSON server information, for example::

        {
            "plovan_version": "7.1.0",
            "protocol_version": "16.0.0",
            "processing mode": "GPU",
            "CUDA Devices": {
                "num devices": 2,
                "device_0": {"ID": 0, "name": "Graphics Card Model A"},
                "device_1": {"ID": 1, "name": "Graphics Card Model B"}
            },
            "Unused CUDA Devices": {
                "num devices": 1,
                "device_2": {"ID": 2, "name": "Graphics Card Model C"}
            }
        }

    The processing mode is CPU or GPU. More fields may be added.
    Possible return codes are:

    * success
    * failed
    * bad_reply
    * bad_request
    * invalid_response
    * timed_out
)doc";

inline constexpr const char* get_internal_state = R"doc(For diagnostics/debugging use only.

:returns: A string describing the internal state of the client.
)doc";

// Pairs with connect: a caller recovering from an error calls this first, at the cost of the reads
// the client holds.
inline constexpr const char* disconnect =
        R"doc(Puts the client into the 'disconnected' state, disconnecting from the server if required

This clears any error state: to reconnect after an error, call it before
connect(). It resets the client, losing the reads it holds and its error
information.

:returns: A result code. Possible return codes are:

    * success
    * no_connection: Already disconnected.
)doc";

// Help text of the constructor. Its num_threads is the number of library clients the wrapper
// creates, which the constructor limits to 1 through k_max_clients.
inline constexpr const char* init =
        R"doc(Constructor connects to a basecall service at the specified port.

:param address: The address the server listens to.
:param config: The name of the configuration to use on the server.
:param num_threads: The number of internal worker threads that talk to the
    server.
)doc";

// Uses the same four-piece layout as get_server_stats. Each kit dict begins with its name and
// index range, and LAMP kits add a list of targets.
inline constexpr const char* get_lamp_kits =
        R"doc(Query method for retrieving lamp kits supported by the server.

)doc" PYBASECALL_QUERY_PARAMS
        R"doc(:returns: A tuple of a list of LAMP kit definitions and a result code.
    Possible return codes are:

)doc" PYBASECALL_QUERY_CODES;

// Uses the same four-piece layout. Barcode kit dicts add the inner index range and the both-ends
// and dual flags.
inline constexpr const char* get_barcode_kits =
        R"doc(Query method for retrieving barcode kits supported by the server.

)doc" PYBASECALL_QUERY_PARAMS
        R"doc(:returns: A tuple of a list of barcode kit definitions and a result code.
    Possible return codes are:

)doc" PYBASECALL_QUERY_CODES;

// On failure the dict is empty rather than None, because get_basecalling_config builds a dict only
// on success.
inline constexpr const char* get_basecalling_config =
        R"doc(Get the basecalling config used by this client.

:returns: A tuple of a dict of the configuration and a result code.
    Possible return codes are:

    * success
    * no_connection
)doc";

#undef PYBASECALL_QUERY_PARAMS
#undef PYBASECALL_QUERY_CODES

}  // namespace pybasecall::docs
