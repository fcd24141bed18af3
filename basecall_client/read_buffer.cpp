/*
 * Moves reads from callers to the worker and back. queue_read and queue_reads serialise messages
 * outside the mutex from a snapshot of the block size and connection id. Under the mutex they then
 * wait for room, check tags, rebuild the messages if a registration changed those settings, and
 * push entries on m_queued_reads. reads_submitted moves the front entry's reads into
 * m_submitted_reads by tag. The retrieval calls move finished reads, then their parked sub reads,
 * to m_reads_out, which get_reads_out splices to the caller. Registration, server loss, error and
 * a finished worker requeue or hand back whatever is still held.
 */
#include "basecall_client/read_buffer.h"

#include "basecall_client/metadata_keys.h"
#include "basecall_client/metadata_validation.h"
#include "basecall_client/read_batching.h"
#include "basecall_client/read_messages.h"
#include "common/utils/waiting.h"
#include "data_model/system_errors.h"

#include <gsl/util>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace basecall_service {

namespace {

using interfaces::ReadHolder;

// Tags above this do not fit the 32-bit field the server matches replies by; check_tag_width
// rejects them before anything is queued.
constexpr std::uint64_t max_wire_tag = 0xFFFFFFFFULL;

constexpr const char* bypass_context =
        "Read placed directly on output queue without sending to server.";

// Counter events are lazy: their text is built only when the high-frequency
// domain is enabled. The value is taken now, while the caller holds the mutex.
void counter_event(const char* name, const char* prefix, std::uint64_t value) {
    ReadBuffer::prefixed_trace_context()->trace(name, std::function<std::string()>([prefix, value] {
                                                    return prefix + std::to_string(value);
                                                }));
}

void check_tag_width(const ReadHolder& read) {
    if (read.get_read_tag() > max_wire_tag) {
        throw std::invalid_argument("Read tag " + std::to_string(read.get_read_tag()) +
                                    " does not fit in the 32 bits the server matches reads by.");
    }
}

[[noreturn]] void throw_duplicate_tag(std::uint64_t tag) {
    throw std::invalid_argument("A read with tag " + std::to_string(tag) +
                                " is already queued or in flight.");
}

// The messages of one queue_reads call, in the order of its partition.
struct ListMessages {
    std::vector<std::vector<ipc_tools::Message>> raw_block_reads;
    std::vector<ipc_tools::Message> batches;
};

// Serialises every raw-block read and every batch in partition order, so position i of each result
// pairs with position i of the same list in the partition. A throw from serialisation leaves the
// reads untouched.
ListMessages make_list_messages(const std::vector<ReadBuffer::ReadPtr>& reads,
                                const ReadPartition& partition,
                                std::uint64_t block_size,
                                const std::string& connection_id) {
    ListMessages messages;
    for (const auto index : partition.raw_block_reads) {
        messages.raw_block_reads.push_back(
                make_raw_block_messages(*reads[index], block_size, connection_id));
    }
    for (const auto& batch : partition.batches) {
        std::vector<const ReadHolder*> members;
        for (const auto index : batch) {
            members.push_back(reads[index].get());
        }
        messages.batches.push_back(make_batch_message(members, connection_id));
    }
    return messages;
}

}  // namespace

ReadBuffer::ReadBuffer() = default;

ReadBuffer::~ReadBuffer() {
    auto scope = trace_scope("~ReadBuffer");
    {
        common::MutexLock lock(m_mutex);
        // With intake closed, has_room_locked is true and every waiter's wait ends and returns
        // false; callers arriving later return before counting themselves, so the latch only needs
        // the callers counted right now.
        m_no_more_data = true;
        scope.trace("creating latch for thread count: " +
                    std::to_string(m_num_queue_read_waiting_threads));
        // Sized under the same mutex the count is kept under, so each counted caller counts it
        // down once in its leave_wait.
        m_queue_read_latch = std::make_unique<common::Latch>(m_num_queue_read_waiting_threads);
    }
    m_input_queue_event.notify_all();
    scope.trace("notified m_input_queue_event");
    m_queue_read_latch->wait();
    scope.trace("m_queue_read_latch zeroed");
    {
        // Waiters count the latch down while still holding the mutex, so taking it once more makes
        // sure the last of them has released it before the members go.
        common::MutexLock lock(m_mutex);
        scope.trace("acquired queue mutex");
    }
}

void ReadBuffer::set_block_size(std::uint64_t block_size) {
    m_block_size = block_size;
    trace("set_block_size", std::to_string(block_size));
}

void ReadBuffer::set_max_input_queue_size(std::uint64_t max_entries) {
    // With the default limit of 0 no entry count is below the limit, so has_room_locked stays
    // false until this is set or intake closes.
    m_max_input_queue_size = max_entries;
    trace("set_max_input_queue_size", std::to_string(max_entries));
}

void ReadBuffer::set_max_read_failures(std::uint64_t max_failures) {
    m_max_read_failures = max_failures;
    trace("set_max_read_failures", std::to_string(max_failures));
}

bool ReadBuffer::has_room_locked() const {
    // Counts entries, not reads: a batch of many reads takes one slot.
    return m_queued_reads.num_entries() < m_max_input_queue_size || m_no_more_data;
}

bool ReadBuffer::wait_for_room_locked(common::MutexLock& lock,
                                      std::int64_t timeout_ms,
                                      const common::diagnostics::tracing::ScopedTrace* scope) {
    const auto note = [scope](const char* text) {
        if (scope != nullptr) {
            scope->trace(text);
        }
    };
    // A caller arriving after the destructor set the flag leaves here uncounted, so the latch
    // never waits for it.
    if (m_no_more_data) {
        note("exiting before wait (m_no_more_data)");
        return false;
    }
    // Counted while waiting, so the destructor can wait for every caller it
    // woke to leave; the count drops with the mutex still held.
    ++m_num_queue_read_waiting_threads;
    // Runs on every way out, a throw included, while the caller's lock is still held; outside the
    // destructor the latch is null and only the count drops.
    const auto leave_wait = gsl::finally([this, scope]() PLOVAN_REQUIRES(m_mutex) {
        const auto remaining = --m_num_queue_read_waiting_threads;
        if (m_queue_read_latch) {
            m_queue_read_latch->count_down();
            if (scope != nullptr) {
                scope->trace("counted down latch. m_num_queue_read_waiting_threads: " +
                             std::to_string(remaining));
            }
        }
    });
    const bool room = wait_until_room_locked(lock, timeout_ms);
    // A wake from set_no_more_data or the destructor finds room only because intake closed, which
    // still refuses the read.
    if (!room || m_no_more_data) {
        note(m_no_more_data ? "no more data" : "timeout");
        return false;
    }
    return true;
}

bool ReadBuffer::wait_until_room_locked(common::MutexLock& lock, std::int64_t timeout_ms) {
    if (timeout_ms <= 0) {
        return has_room_locked();
    }
    const auto deadline = common::saturating_deadline(std::chrono::milliseconds(timeout_ms));
    // A loop, because a wake may be spurious or another caller may take the freed slot first.
    while (!has_room_locked()) {
        // A deadline at the end of time is no deadline: waiting until it
        // would overflow inside the wait.
        if (deadline == common::SteadyClock::time_point::max()) {
            m_input_queue_event.wait(lock.native());
        } else if (m_input_queue_event.wait_until(lock.native(), deadline) ==
                   std::cv_status::timeout) {
            // On timeout the state is tested once more, so a slot freed just at the deadline still
            // counts.
            return has_room_locked();
        }
    }
    return true;
}

void ReadBuffer::check_new_tag_locked(std::uint64_t tag) const {
    // m_tags_in_buffer covers queued and submitted reads alike, so a tag still awaiting its reply
    // also blocks a new read.
    if (m_tags_in_buffer.count(tag) != 0) {
        throw_duplicate_tag(tag);
    }
}

bool ReadBuffer::queue_read(ReadHolder& read, std::int64_t timeout_ms) {
    auto scope = prefixed_trace_scope("queue_read");
    return testable_queue_read(read, timeout_ms, nullptr);
}

bool ReadBuffer::testable_queue_read(ReadHolder& read,
                                     std::int64_t timeout_ms,
                                     common::Latch* wait_guaranteed_flag) {
    auto scope = prefixed_trace_scope("testable_queue_read");
    // Also counts the flag down on every exit, so a caller that throws or bypasses before the
    // mutex still releases the test; one that reached the mutex counts it down twice.
    const auto signal_flag = gsl::finally([&scope, wait_guaranteed_flag] {
        if (wait_guaranteed_flag != nullptr) {
            scope.trace("on exit signalling wait_guaranteed_flag");
            wait_guaranteed_flag->count_down();
        }
    });

    const auto& metadata = read.get_metadata();
    const std::uint64_t duration = metadata_keys::get_duration(metadata);
    const std::uint64_t model_stride =
            metadata_keys::get_required<std::uint64_t>(metadata, metadata_keys::model_stride());
    // duration < 20 * stride, without the product overflowing.
    if (duration / short_read_strides < model_stride) {
        put_read_on_output_queue(read);
        return true;
    }

    check_tag_width(read);
    std::uint64_t block_size = 0;
    std::string connection_id;
    {
        common::MutexLock lock(m_mutex);
        block_size = m_block_size;
        connection_id = m_connection_id;
    }
    // A throw here (block size 0, a missing key) leaves the buffer unchanged and the read with the
    // caller.
    auto messages = make_raw_block_messages(read, block_size, connection_id);

    common::MutexLock lock(m_mutex);
    scope.trace("lock acquired");
    // Counted down only once the mutex is held, so the test knows this caller has passed the lock
    // and is at the wait.
    if (wait_guaranteed_flag != nullptr) {
        wait_guaranteed_flag->count_down();
        scope.trace("signalled wait_guaranteed_flag");
    }
    if (!wait_for_room_locked(lock, timeout_ms, &scope)) {
        return false;
    }
    // Checked only after the wait, because another caller may have queued the same tag while this
    // one waited; on a throw the wait's count has already dropped.
    check_new_tag_locked(read.get_read_tag());
    // A registration while the messages were built makes them stale.
    if (block_size != m_block_size || connection_id != m_connection_id) {
        messages = make_raw_block_messages(read, m_block_size, m_connection_id);
    }
    validate_and_trace_metadata(read, "Queuing read to be sent to the server.");
    queue_read_impl(std::make_unique<ReadHolder>(std::move(read)), std::move(messages));
    return true;
}

bool ReadBuffer::queue_reads(ReadList& reads, std::int64_t timeout_ms) {
    auto scope = prefixed_trace_scope("queue_reads");
    std::vector<std::uint64_t> durations;
    durations.reserve(reads.size());
    std::set<std::uint64_t> tags;
    // A first pass over the list, before any read leaves it: a missing duration, an oversized tag
    // or a tag repeated within the list throws with the list unchanged.
    for (const auto& read : reads) {
        durations.push_back(metadata_keys::get_duration(read->get_metadata()));
        check_tag_width(*read);
        if (!tags.insert(read->get_read_tag()).second) {
            throw_duplicate_tag(read->get_read_tag());
        }
    }

    std::uint64_t block_size = 0;
    std::string connection_id;
    {
        common::MutexLock lock(m_mutex);
        block_size = m_block_size;
        connection_id = m_connection_id;
    }

    // From here on the reads sit in `held`, in list order, until they are
    // queued; give_back restores the caller's list exactly.
    std::vector<ReadPtr> held;
    held.reserve(reads.size());
    for (auto& read : reads) {
        held.push_back(std::move(read));
    }
    reads.clear();
    const auto give_back = [&held, &reads] {
        for (auto& read : held) {
            reads.push_back(std::move(read));
        }
        held.clear();
    };

    // The grouping comes from the snapshot block size and is kept even if a registration changes
    // it later; only the messages are then rebuilt, with the new size.
    const ReadPartition partition = partition_reads(durations, block_size);
    ListMessages messages;
    try {
        messages = make_list_messages(held, partition, block_size, connection_id);
    } catch (...) {
        give_back();
        throw;
    }

    common::MutexLock lock(m_mutex);
    // One wait for the whole list: a single free slot admits it, however many entries it adds.
    if (!wait_for_room_locked(lock, timeout_ms, nullptr)) {
        give_back();
        return false;
    }
    try {
        // Tags are checked against the buffer only now, after the wait, for the same reason as in
        // testable_queue_read.
        for (const auto& read : held) {
            check_new_tag_locked(read->get_read_tag());
        }
        if (block_size != m_block_size || connection_id != m_connection_id) {
            messages = make_list_messages(held, partition, m_block_size, m_connection_id);
        }
    } catch (...) {
        give_back();
        throw;
    }

    // A read without samples would come back without a duration, failing the
    // whole batch it came back in; it takes the way of a short read instead,
    // now that its list is accepted.
    for (const auto index : partition.empty_reads) {
        // No tag is recorded for these, as for short reads in queue_read.
        validate_and_trace_metadata(*held[index], bypass_context);
        bypass_locked(std::move(held[index]));
    }
    // Positions pair reads with messages because make_list_messages kept the partition's order;
    // raw-block entries go on the queue before any batch.
    for (std::size_t position = 0; position < partition.raw_block_reads.size(); ++position) {
        queue_read_impl(std::move(held[partition.raw_block_reads[position]]),
                        std::move(messages.raw_block_reads[position]));
    }
    for (std::size_t position = 0; position < partition.batches.size(); ++position) {
        QueueEntry batch;
        for (const auto index : partition.batches[position]) {
            batch.push_back(std::move(held[index]));
        }
        queue_reads_impl(std::move(batch), std::move(messages.batches[position]));
    }
    return true;
}

void ReadBuffer::queue_read_impl(ReadPtr read, std::vector<ipc_tools::Message>&& messages) {
    if (messages.empty()) {
        // Nothing to send (no samples): the server could never return it.
        bypass_locked(std::move(read));
        return;
    }
    // The tag is recorded only when the read really enters the queue, so check_new_tag_locked sees
    // it from now until it is retrieved or handed back.
    m_tags_in_buffer.insert(read->get_read_tag());
    InputQueue::Entry entry;
    entry.reads.push_back(std::move(read));
    entry.messages = std::move(messages);
    m_queued_reads.push(std::move(entry));
    counter_event("queue_read_impl", "Queued: ", m_queued_reads.num_reads());
    m_queued_event.notify_all();
}

void ReadBuffer::queue_reads_impl(QueueEntry&& batch, ipc_tools::Message&& message) {
    for (const auto& read : batch) {
        // Every member's tag is recorded, while the whole batch takes one queue entry with one
        // message.
        m_tags_in_buffer.insert(read->get_read_tag());
    }
    InputQueue::Entry entry;
    entry.reads = std::move(batch);
    entry.messages.push_back(std::move(message));
    m_queued_reads.push(std::move(entry));
    counter_event("queue_reads_impl", "Queued: ", m_queued_reads.num_reads());
    m_queued_event.notify_all();
}

void ReadBuffer::put_read_on_output_queue(ReadHolder& read) {
    // Validated before the lock is taken; the read goes out without its tag being recorded.
    validate_and_trace_metadata(read, bypass_context);
    common::MutexLock lock(m_mutex);
    bypass_locked(std::make_unique<ReadHolder>(std::move(read)));
}

void ReadBuffer::bypass_locked(ReadPtr read) {
    m_reads_out.push_back(std::move(read));
    counter_event("put_read_on_output_queue", "Retrieved: ", m_reads_out.size());
}

void ReadBuffer::get_reads_out(ReadList& out) {
    common::MutexLock lock(m_mutex);
    // A finished worker's leftover reads are handed back first, so they come out in this same
    // call.
    return_reads_of_finished_worker_locked();
    if (m_reads_out.empty()) {
        return;
    }
    for (const auto& read : m_reads_out) {
        validate_and_trace_metadata(*read, "Read being returned from basecall client.");
    }
    counter_event("get_reads_out", "Completed: ", m_reads_out.size());
    // splice relinks the list nodes, leaving m_reads_out empty without moving any read.
    out.splice(out.end(), m_reads_out);
}

std::uint64_t ReadBuffer::num_reads_out() {
    common::MutexLock lock(m_mutex);
    return_reads_of_finished_worker_locked();
    return m_reads_out.size();
}

bool ReadBuffer::is_empty() const {
    common::MutexLock lock(m_mutex);
    return m_queued_reads.empty() && m_submitted_reads.empty();
}

std::uint64_t ReadBuffer::num_queued_reads() const {
    common::MutexLock lock(m_mutex);
    return m_queued_reads.num_reads();
}

bool ReadBuffer::wait_for_queued_read(std::chrono::steady_clock::duration duration) {
    // The deadline is fixed before the lock is taken, so time spent waiting for the mutex counts
    // against the duration.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    common::MutexLock lock(m_mutex);
    while (m_queued_reads.empty()) {
        if (m_queued_event.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
            return !m_queued_reads.empty();
        }
    }
    return true;
}

std::uint64_t ReadBuffer::num_submitted_reads() const {
    common::MutexLock lock(m_mutex);
    return m_submitted_reads.size();
}

std::vector<ipc_tools::Message>& ReadBuffer::front_messages() {
    common::MutexLock lock(m_mutex);
    if (m_queued_reads.empty()) {
        quarn::system_errors::throw_invalid_vector_subscript();
    }
    return m_queued_reads.front_messages();
}

void ReadBuffer::reads_submitted() {
    {
        common::MutexLock lock(m_mutex);
        if (m_queued_reads.empty()) {
            return;
        }
        // The whole front entry leaves the queue at once; its reads are keyed by tag and keep
        // their place in m_tags_in_buffer until retrieved or handed back.
        for (auto& read : m_queued_reads.pop_front()) {
            const auto tag = read->get_read_tag();
            m_submitted_reads[tag] = std::move(read);
        }
        counter_event("reads_submitted", "Queued: ", m_queued_reads.num_reads());
        counter_event("reads_submitted", "Submitted: ", m_submitted_reads.size());
    }
    // Notified after the lock is released: the freed slot may let a blocked caller in.
    m_input_queue_event.notify_all();
}

void ReadBuffer::push_failed() {
    reads_submitted();
}

ReadHolder* ReadBuffer::get_submitted_read(std::uint64_t read_tag) {
    common::MutexLock lock(m_mutex);
    const auto found = m_submitted_reads.find(read_tag);
    return found == m_submitted_reads.end() ? nullptr : found->second.get();
}

ReadHolder* ReadBuffer::create_sub_read(ReadHolder&& prepared) {
    common::MutexLock lock(m_mutex);
    return m_sub_reads.create_template(std::move(prepared));
}

std::set<std::uint64_t> ReadBuffer::parked_sub_tags(std::uint64_t read_tag) const {
    common::MutexLock lock(m_mutex);
    return m_sub_reads.parked_sub_tags(read_tag);
}

void ReadBuffer::read_retrieved(std::uint64_t read_tag) {
    common::MutexLock lock(m_mutex);
    read_retrieved_impl(read_tag);
}

void ReadBuffer::read_retrieved_impl(std::uint64_t read_tag) {
    const auto found = m_submitted_reads.find(read_tag);
    // A tag that is not submitted throws before anything changes.
    if (found == m_submitted_reads.end()) {
        quarn::system_errors::throw_invalid_map_key();
    }
    // The parent goes out first; then its entry is erased and its tag freed, so a new read with
    // that tag may be queued, and its parked sub reads follow it to the output.
    m_reads_out.push_back(std::move(found->second));
    validate_and_trace_metadata(*m_reads_out.back(),
                                "Read returned from server, placing on output queue.");
    m_submitted_reads.erase(found);
    m_tags_in_buffer.erase(read_tag);
    m_sub_reads.release_parked(read_tag, m_reads_out);
    // Templates left by a reply that failed part-way are of no further use.
    m_sub_reads.drop_templates(read_tag);
    counter_event("read_retrieved_impl", "Submitted: ", m_submitted_reads.size());
    counter_event("read_retrieved_impl", "Retrieved: ", m_reads_out.size());
}

void ReadBuffer::sub_read_retrieved(std::uint64_t read_tag, std::uint64_t sub_tag) {
    common::MutexLock lock(m_mutex);
    sub_read_retrieved_locked(read_tag, sub_tag);
}

void ReadBuffer::sub_read_retrieved_locked(std::uint64_t read_tag, std::uint64_t sub_tag) {
    ReadPtr sub_read = m_sub_reads.take_template(read_tag, sub_tag);
    if (!sub_read) {
        return;
    }
    validate_and_trace_metadata(*sub_read, [sub_tag] {
        return "Sub read, with sub_tag: " + std::to_string(sub_tag) +
                ", returned from server, placing on output queue.";
    });
    if (m_submitted_reads.count(read_tag) == 0) {
        // The parent has already gone out: parking would strand the sub read.
        m_reads_out.push_back(std::move(sub_read));
    } else {
        m_sub_reads.park(read_tag, sub_tag, std::move(sub_read));
    }
}

void ReadBuffer::batch_retrieved(const std::vector<ReadHolder*>& holders) {
    common::MutexLock lock(m_mutex);
    // Sub reads first, so that each follows its parent to the output whatever
    // the order of the reply.
    for (const auto* holder : holders) {
        // Example: a reply listing parent 7 then its sub read 1, whose template exists. The sub
        // read, taken first, finds 7 still submitted and is parked; the parent then goes out and
        // releases it right after itself.
        if (holder->get_sub_tag() != 0) {
            sub_read_retrieved_locked(holder->get_read_tag(), holder->get_sub_tag());
        }
    }
    for (const auto* holder : holders) {
        if (holder->get_sub_tag() == 0) {
            read_retrieved_impl(holder->get_read_tag());
        }
    }
}

std::uint64_t ReadBuffer::hand_back_uncalled_locked(std::deque<ReadPtr>& reads,
                                                    const char* context) {
    // The count includes each read and every parked sub read released after it.
    std::uint64_t handed_back = 0;
    for (auto& read : reads) {
        const auto tag = read->get_read_tag();
        validate_and_trace_metadata(*read, context);
        m_reads_out.push_back(std::move(read));
        m_tags_in_buffer.erase(tag);
        ++handed_back;
        handed_back += m_sub_reads.release_parked(tag, m_reads_out);
        m_sub_reads.drop_templates(tag);
    }
    reads.clear();
    return handed_back;
}

std::uint64_t ReadBuffer::clear_submitted_reads() {
    auto scope = trace_scope("clear_submitted_reads");
    common::MutexLock lock(m_mutex);
    // Reads still in the queue are left alone; only the in-flight ones, taken in ascending tag
    // order, go back.
    auto lost = take_submitted_reads_locked();
    const auto handed_back =
            hand_back_uncalled_locked(lost, "Read lost by the server, returned uncalled.");
    counter_event("clear_submitted_reads", "Retrieved: ", m_reads_out.size());
    return handed_back;
}

std::uint64_t ReadBuffer::return_unfinished_reads() {
    std::uint64_t handed_back = 0;
    {
        common::MutexLock lock(m_mutex);
        handed_back = return_unfinished_reads_locked();
    }
    // Everything queued has gone, so every blocked caller finds room.
    m_input_queue_event.notify_all();
    return handed_back;
}

std::uint64_t ReadBuffer::return_unfinished_reads_locked() {
    auto in_flight = take_submitted_reads_locked();
    auto queued = m_queued_reads.take_reads();
    const char* context = "Read returned uncalled as the client stopped.";
    std::uint64_t handed_back = hand_back_uncalled_locked(in_flight, context);
    handed_back += hand_back_uncalled_locked(queued, context);
    handed_back += m_sub_reads.release_all_parked(m_reads_out);
    m_sub_reads.drop_all_templates();
    // Cleared outright, since nothing is queued or submitted afterwards.
    m_tags_in_buffer.clear();
    counter_event("return_unfinished_reads", "Retrieved: ", m_reads_out.size());
    return handed_back;
}

void ReadBuffer::set_worker_finished() {
    common::MutexLock lock(m_mutex);
    m_worker_finished = true;
}

void ReadBuffer::return_reads_of_finished_worker_locked() {
    // Only when something is still held, so the calls after the first hand-back do nothing.
    if (m_worker_finished &&
        (!m_submitted_reads.empty() || !m_queued_reads.empty() || m_sub_reads.has_parked())) {
        return_unfinished_reads_locked();
    }
}

std::deque<ReadBuffer::ReadPtr> ReadBuffer::take_submitted_reads_locked() {
    std::deque<ReadPtr> reads;
    // The map iterates in ascending tag order, which is the order the reads come out in.
    for (auto& [tag, read] : m_submitted_reads) {
        reads.push_back(std::move(read));
    }
    m_submitted_reads.clear();
    return reads;
}

std::deque<ReadBuffer::ReadPtr> ReadBuffer::fetch_and_empty_submitted_reads(bool& within_limit) {
    auto scope = trace_scope("fetch_and_empty_submitted_reads");
    for (const auto& [tag, read] : m_submitted_reads) {
        // A missing count starts at 0, so the first registration that finds a read in flight makes
        // it 1. With a limit of 10 the eleventh such registration makes it 11 and sets
        // within_limit false; the caller passes true in.
        if (++m_read_failure_counts[tag] > m_max_read_failures) {
            within_limit = false;
        }
    }
    auto reads = take_submitted_reads_locked();
    if (!within_limit) {
        // All counts restart, including those of reads no longer in flight; under the limit they
        // are kept.
        m_read_failure_counts.clear();
    }
    return reads;
}

void ReadBuffer::requeue(std::deque<ReadPtr>& reads) {
    for (auto& read : reads) {
        // Uses the current settings, so a registration's new connection id reaches every requeued
        // read. A batch taken back from the queue is requeued read by read, each as its own
        // raw-block entry.
        std::vector<ipc_tools::Message> messages;
        try {
            messages = make_raw_block_messages(*read, m_block_size, m_connection_id);
        } catch (const std::exception&) {
            // It was serialised once already, so only a setting can fail it
            // now; it goes back uncalled rather than being lost.
            std::deque<ReadPtr> unsendable;
            unsendable.push_back(std::move(read));
            hand_back_uncalled_locked(unsendable,
                                      "Read could not be serialised again, returned uncalled.");
            continue;
        }
        validate_and_trace_metadata(*read, "Requeued read following successful (re)connection.");
        // The tag is freed and then recorded again by queue_read_impl, unless the read has no
        // messages and goes straight out.
        m_tags_in_buffer.erase(read->get_read_tag());
        queue_read_impl(std::move(read), std::move(messages));
    }
    reads.clear();
}

void ReadBuffer::set_connection_id(const std::string& connection_id) {
    common::diagnostics::tracing::ScopedTrace scope(trace_context(), "set_connection_id", true);
    scope.trace(connection_id);
    common::MutexLock lock(m_mutex);
    // Stored before requeuing, so requeue serialises under the new id.
    m_connection_id = connection_id;
    // Queued reads are taken out before the in-flight ones are counted, but requeued after them,
    // so the in-flight reads go to the front.
    auto queued = m_queued_reads.take_reads();
    bool within_limit = true;
    auto in_flight = fetch_and_empty_submitted_reads(within_limit);
    scope.trace("requeuing reads, total: " +
                std::to_string(queued.size() + (within_limit ? in_flight.size() : 0)));
    if (within_limit) {
        requeue(in_flight);
    } else {
        // Over the limit, every read then in flight goes back, not only the one that passed it.
        hand_back_uncalled_locked(in_flight, "Read skipped due to repeated server failures.");
        counter_event("set_connection_id", "Retrieved: ", m_reads_out.size());
    }
    // Queued reads are requeued whichever way the in-flight ones went.
    requeue(queued);
}

void ReadBuffer::set_no_more_data() {
    auto scope = trace_scope("set_no_more_data");
    {
        common::MutexLock lock(m_mutex);
        m_no_more_data = true;
    }
    // Notified outside the lock; each waiter then finds intake closed and returns false.
    m_input_queue_event.notify_all();
}

void ReadBuffer::report_state(common::diagnostics::state::StateLogger& logger) {
    common::MutexLock lock(m_mutex);
    logger.log("m_queued_reads (awaiting pushing to server)",
               std::uint64_t{m_queued_reads.num_reads()});
    logger.log("m_message_queue_in (awaiting sending to server)",
               std::uint64_t{m_queued_reads.num_entries()});
    logger.log("m_submitted_reads (pushed to server not yet pulled)",
               std::uint64_t{m_submitted_reads.size()});
    logger.log("m_reads_out (output queue of reads from server)",
               std::uint64_t{m_reads_out.size()});
    logger.log("m_max_input_queue_size", std::uint64_t{m_max_input_queue_size});
    logger.log("m_block_size ", std::uint64_t{m_block_size});
    logger.log("m_connection_id ", std::string(m_connection_id));
}

std::uint64_t ReadBuffer::failed_validation_count() {
    return failed_metadata_validation_count();
}

void ReadBuffer::validate_and_trace_metadata(const ReadHolder& read, const char* context) {
    // Only the pointer is captured; the string is built only if a report is made.
    validate_and_trace_metadata(read, [context] { return std::string(context); });
}

void ReadBuffer::validate_and_trace_metadata(const ReadHolder& read,
                                             const std::function<std::string()>& context) {
    using ValidationDomain = common::diagnostics::tracing::TraceDomain<MetadataValidationTrace>;
    basecall_service::validate_and_trace_metadata(*ValidationDomain::prefixed_trace_context(), read,
                                                  context);
}

}  // namespace basecall_service
