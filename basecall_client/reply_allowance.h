#pragma once
// What one reply of the server may make the client hold while it is decoded:
// a reply to GET_FIRST_CALLED_BLOCK together with the later blocks fetched for
// it, that is one called read or every member of a completed batch, all
// members counted together.
//
// Every member is decoded before any is written into a read, so the whole
// reply is held at once. A well-formed reply holds little more than it
// carries; what the allowance stops is a reply that makes the client hold far
// more than it sent or was sent: sizes announced but never filled, wire data
// that the reply refers to many times over, one read listed under many sub
// tags.

#include <cstdint>
#include <map>
#include <set>

namespace basecall_service {

// Not thread-safe: one decoding on the worker uses it.
class ReplyAllowance {
public:
    // Held bytes the client allows for each byte the server sent.
    static constexpr std::uint64_t bytes_per_received_byte = 2;
    // For each read the reply names: bytes for each sample the client sent of
    // it, and a fixed part for its keys and its alignment records.
    static constexpr std::uint64_t bytes_per_sent_sample = 64;
    static constexpr std::uint64_t bytes_per_read = std::uint64_t{64} << 10;
    // Allowed to every reply, however small.
    static constexpr std::uint64_t floor_bytes = std::uint64_t{1} << 20;
    // What the keys of one decoded read (or of a copy of one) hold: about
    // 12 KB for all ninety of them.
    static constexpr std::uint64_t bytes_per_decoded_read = std::uint64_t{16} << 10;
    // Distinct sub reads of one read, those parked from earlier replies
    // included.
    static constexpr std::uint64_t max_sub_reads_per_read = 32;

    // A reply (the first or a later block) of this many bytes was received.
    void add_received(std::uint64_t bytes);
    // The reply names this submitted read, of which the client sent
    // `sent_samples`; a read named again adds nothing.
    void add_read(std::uint64_t read_tag, std::uint64_t sent_samples);
    // Counts `bytes` about to be held. False once the total is past the
    // allowance, and from then on: the decoding is to fail.
    bool charge(std::uint64_t bytes);
    bool exceeded() const { return m_exceeded; }

    // A sub read of `read_tag` in the reply, besides the sub tags of that read
    // already parked. False when that would make more than
    // max_sub_reads_per_read distinct sub reads of the read.
    bool add_sub_read(std::uint64_t read_tag,
                      std::uint64_t sub_tag,
                      const std::set<std::uint64_t>& parked_sub_tags);

    std::uint64_t held() const { return m_held; }
    std::uint64_t limit() const { return m_limit; }

private:
    void allow(std::uint64_t bytes);

    std::uint64_t m_limit = floor_bytes;
    std::uint64_t m_held = 0;
    bool m_exceeded = false;
    std::set<std::uint64_t> m_reads;
    std::map<std::uint64_t, std::set<std::uint64_t>> m_sub_tags;
};

}  // namespace basecall_service
