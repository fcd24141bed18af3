#pragma once

// The object behind the Python class "PlovanClient": one to a hundred
// library clients, all made with the same server address and configuration,
// shown to Python as one client. Parameters, connect, finish and disconnect
// go to every library client in order; reads are spread over them in
// rotation; completed reads are gathered from all of them.
//
// Threads. Every member runs with the interpreter lock held except around the
// library calls that may block (connect, finish and disconnect for their
// whole loop; pass_read, pass_reads, the configuration and header queries
// and the static server queries around their one call; get_completed_reads
// while it takes and prepares the reads). Python objects and m_next_client
// are only touched with the lock held, so concurrent pass_read calls take
// the clients strictly in rotation. connect, finish, disconnect and
// set_params belong to one controlling thread, as in the library.

#include "plovan/plovan_client.h"
#include "plovan/types.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace pybasecall {

namespace py = pybind11;

class PlovanClientPy {
public:
    static constexpr int k_max_clients = 100;

    /// Throws std::runtime_error "Invalid number of worker threads
    /// specified." when num_threads is not 1 to 100.
    PlovanClientPy(const std::string& address, const std::string& config, int num_threads);
    /// Destroying the library clients joins their engines' threads, which may
    /// take seconds: the interpreter lock is let go meanwhile.
    ~PlovanClientPy();

    PlovanClientPy(const PlovanClientPy&) = delete;
    PlovanClientPy& operator=(const PlovanClientPy&) = delete;

    /// already_connected while the first client is not disconnected; failed
    /// for a dict that does not convert; otherwise the priority and the
    /// parameters go to every client in order and the first result that is
    /// not success is returned (the clients before it keep what they took).
    plovan::Result set_params(const py::dict& params);

    /// The first client's status.
    plovan::ConnectionStatus get_status() const;
    /// The non-empty messages of all clients, one line each.
    py::str get_error_message() const;
    py::str get_internal_state() const;

    /// success when every client connected. When a client fails or throws,
    /// the clients before it are disconnected again and its result (or
    /// exception) is passed on; the clients after it are not touched.
    plovan::Result connect();
    /// The first client's result, replaced by every later result that is not
    /// success. A negative timeout throws std::runtime_error.
    plovan::Result finish(int timeout);
    plovan::Result disconnect();

    /// bad_read when the dict does not convert (before the wait is looked
    /// at); std::invalid_argument for a negative wait; otherwise the next
    /// client's result. The caller's dict is never changed.
    plovan::PassReadResult pass_read(const py::dict& read, int wait_duration_ms);
    /// As pass_read, all reads of the list to one client.
    plovan::PassReadResult pass_reads(const py::list& reads, int wait_duration_ms);
    /// Every waiting read of every client as a list of groups of read dicts.
    py::list get_completed_reads();

    /// (configuration dict, result) of the first client.
    py::tuple get_basecalling_config() const;
    /// (SAM header, result) of the first client.
    py::tuple get_alignment_sam_header() const;
    py::str repr() const;

    // Server queries: (answer or None, result); the library turns every
    // server or network failure into the result.
    static py::tuple get_barcode_kits(const std::string& address, unsigned int timeout);
    static py::tuple get_lamp_kits(const std::string& address, unsigned int timeout);
    static py::tuple get_server_stats(const std::string& address, unsigned int timeout);
    static py::tuple get_server_information(const std::string& address, unsigned int timeout);
    static py::tuple get_server_internal_state(const std::string& address, unsigned int timeout);
    static py::tuple get_software_version();
    static py::tuple get_protocol_version();

private:
    // The client for the next pass_read or pass_reads; advances the rotation.
    plovan::PlovanClient& next_client();
    // Disconnects clients 0 to count - 1, after a later client failed.
    void roll_back_connect(std::size_t count);

    std::vector<std::unique_ptr<plovan::PlovanClient>> m_clients;
    // Always below m_clients.size(); read and advanced with the lock held.
    std::size_t m_next_client = 0;
};

}  // namespace pybasecall
