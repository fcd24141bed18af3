#include "basecall_client/read_buffer.h"

#include "basecall_client/metadata_keys.h"
#include "basecall_client/read_messages.h"
#include "common/utils/waiting.h"
#include "data_model/system_errors.h"

#include <gsl/util>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <utility>

namespace basecall_service {

namespace {

using interfaces::ReadHolder;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t max_wire_tag = 0xFFFFFFFFULL;

std::atomic<std::uint64_t> g_failed_validation_count{0};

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

}  // namespace

ReadBuffer::ReadBuffer() = default;

ReadBuffer::~ReadBuffer() {
    auto scope = trace_scope("~ReadBuffer");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_no_more_data = true;
        scope.trace("creating latch for thread count: " +
                    std::to_string(m_num_queue_read_waiting_threads));
        m_queue_read_latch = std::make_unique<common::Latch>(m_num_queue_read_waiting_threads);
    }
    m_input_queue_event.notify_all();
    scope.trace("notified m_input_queue_event");
    m_queue_read_latch->wait();
    scope.trace("m_queue_read_latch zeroed");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        scope.trace("acquired queue mutex");
    }
}

void ReadBuffer::set_block_size(std::uint64_t block_size) {
    m_block_size = block_size;
    trace("set_block_size", std::to_string(block_size));
}

void ReadBuffer::set_max_input_queue_size(std::uint64_t max_entries) {
    m_max_input_queue_size = max_entries;
    trace("set_max_input_queue_size", std::to_string(max_entries));
}

void ReadBuffer::set_max_read_failures(std::uint64_t max_failures) {
    m_max_read_failures = max_failures;
    trace("set_max_read_failures", std::to_string(max_failures));
}

bool ReadBuffer::wait_for_room(std::unique_lock<std::mutex>& lock,
                               std::int64_t timeout_ms,
                               const common::diagnostics::tracing::ScopedTrace* scope) {
    const auto note = [scope](const char* text) {
        if (scope != nullptr) {
            scope->trace(text);
        }
    };
    if (m_no_more_data) {
        note("exiting before wait (m_no_more_data)");
        return false;
    }
    // Counted while waiting, so the destructor can wait for every caller it
    // woke to leave; the count drops with the mutex still held.
    ++m_num_queue_read_waiting_threads;
    const auto leave_wait = gsl::finally([this, scope] {
        const auto remaining = --m_num_queue_read_waiting_threads;
        if (m_queue_read_latch) {
            m_queue_read_latch->count_down();
            if (scope != nullptr) {
                scope->trace("counted down latch. m_num_queue_read_waiting_threads: " +
                             std::to_string(remaining));
            }
        }
    });
    const auto has_room = [this] {
        return m_queued_reads.size() < m_max_input_queue_size || m_no_more_data;
    };
    bool room = false;
    if (timeout_ms <= 0) {
        room = has_room();
    } else {
        const auto deadline = common::saturating_deadline(std::chrono::milliseconds(timeout_ms));
        if (deadline == Clock::time_point::max()) {
            m_input_queue_event.wait(lock, has_room);
            room = true;
        } else {
            room = m_input_queue_event.wait_until(lock, deadline, has_room);
        }
    }
    if (!room || m_no_more_data) {
        note(m_no_more_data ? "no more data" : "timeout");
        return false;
    }
    return true;
}

void ReadBuffer::check_new_tag_locked(std::uint64_t tag) const {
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
        std::lock_guard<std::mutex> lock(m_mutex);
        block_size = m_block_size;
        connection_id = m_connection_id;
    }
    auto messages = make_raw_block_messages(read, block_size, connection_id);

    std::unique_lock<std::mutex> lock(m_mutex);
    scope.trace("lock acquired");
    if (wait_guaranteed_flag != nullptr) {
        wait_guaranteed_flag->count_down();
        scope.trace("signalled wait_guaranteed_flag");
    }
    if (!wait_for_room(lock, timeout_ms, &scope)) {
        return false;
    }
    check_new_tag_locked(read.get_read_tag());
    // A registration while the messages were built makes them stale.
    if (block_size != m_block_size || connection_id != m_connection_id) {
        messages = make_raw_block_messages(read, m_block_size, m_connection_id);
    }
    validate_and_trace_metadata(read, "Queuing read to be sent to the server.");
    queue_read_impl(std::make_unique<ReadHolder>(std::move(read)), std::move(messages));
    return true;
}

struct ReadBuffer::BuiltEntry {
    std::vector<ReadPtr> raw_block_reads;
    std::vector<std::vector<ipc_tools::Message>> raw_block_messages;
    std::vector<QueueEntry> batches;
    std::vector<ipc_tools::Message> batch_messages;
};

namespace {

// Splits reads (list order) into reads sent as raw blocks and batches within
// the block size; indices into `durations`.
void partition_reads(const std::vector<std::uint64_t>& durations,
                     std::uint64_t block_size,
                     std::vector<std::size_t>& raw_block_reads,
                     std::vector<std::vector<std::size_t>>& batches) {
    std::vector<std::size_t> open_batch;
    std::uint64_t open_samples = 0;
    const auto close_batch = [&] {
        if (open_batch.size() == 1) {
            raw_block_reads.push_back(open_batch.front());
        } else if (open_batch.size() > 1) {
            batches.push_back(open_batch);
        }
        open_batch.clear();
        open_samples = 0;
    };
    for (std::size_t index = 0; index < durations.size(); ++index) {
        const std::uint64_t duration = durations[index];
        if (duration > block_size) {
            raw_block_reads.push_back(index);
            continue;
        }
        if (open_samples + duration > block_size) {
            close_batch();
        }
        open_batch.push_back(index);
        open_samples += duration;
    }
    if (!open_batch.empty()) {
        batches.push_back(open_batch);
    }
}

}  // namespace

bool ReadBuffer::queue_reads(ReadList& reads, std::int64_t timeout_ms) {
    auto scope = prefixed_trace_scope("queue_reads");
    std::vector<std::uint64_t> durations;
    durations.reserve(reads.size());
    std::set<std::uint64_t> tags;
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
        std::lock_guard<std::mutex> lock(m_mutex);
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

    std::vector<std::size_t> raw_block_indices;
    std::vector<std::vector<std::size_t>> batch_indices;
    partition_reads(durations, block_size, raw_block_indices, batch_indices);

    const auto build = [&](std::uint64_t size, const std::string& id) {
        std::vector<std::vector<ipc_tools::Message>> raw_messages;
        std::vector<ipc_tools::Message> batch_messages;
        for (const auto index : raw_block_indices) {
            raw_messages.push_back(make_raw_block_messages(*held[index], size, id));
        }
        for (const auto& batch : batch_indices) {
            std::vector<const ReadHolder*> members;
            for (const auto index : batch) {
                members.push_back(held[index].get());
            }
            batch_messages.push_back(make_batch_message(members, id));
        }
        return std::make_pair(std::move(raw_messages), std::move(batch_messages));
    };

    std::pair<std::vector<std::vector<ipc_tools::Message>>, std::vector<ipc_tools::Message>> built;
    try {
        built = build(block_size, connection_id);
    } catch (...) {
        give_back();
        throw;
    }

    std::unique_lock<std::mutex> lock(m_mutex);
    if (!wait_for_room(lock, timeout_ms, nullptr)) {
        give_back();
        return false;
    }
    try {
        for (const auto& read : held) {
            check_new_tag_locked(read->get_read_tag());
        }
        if (block_size != m_block_size || connection_id != m_connection_id) {
            built = build(m_block_size, m_connection_id);
        }
    } catch (...) {
        give_back();
        throw;
    }

    for (std::size_t position = 0; position < raw_block_indices.size(); ++position) {
        queue_read_impl(std::move(held[raw_block_indices[position]]),
                        std::move(built.first[position]));
    }
    for (std::size_t position = 0; position < batch_indices.size(); ++position) {
        QueueEntry batch;
        for (const auto index : batch_indices[position]) {
            batch.push_back(std::move(held[index]));
        }
        queue_reads_impl(std::move(batch), std::move(built.second[position]));
    }
    return true;
}

void ReadBuffer::queue_read_impl(ReadPtr read, std::vector<ipc_tools::Message>&& messages) {
    if (messages.empty()) {
        // Nothing to send (no samples): the server could never return it.
        m_reads_out.push_back(std::move(read));
        counter_event("put_read_on_output_queue", "Retrieved: ", m_reads_out.size());
        return;
    }
    m_tags_in_buffer.insert(read->get_read_tag());
    m_message_queue_in.push_back(std::move(messages));
    QueueEntry entry;
    entry.push_back(std::move(read));
    m_queued_reads.push_back(std::move(entry));
    ++m_num_queued_reads;
    counter_event("queue_read_impl", "Queued: ", m_num_queued_reads);
}

void ReadBuffer::queue_reads_impl(QueueEntry&& batch, ipc_tools::Message&& message) {
    std::vector<ipc_tools::Message> messages;
    messages.push_back(std::move(message));
    m_message_queue_in.push_back(std::move(messages));
    m_num_queued_reads += batch.size();
    for (const auto& read : batch) {
        m_tags_in_buffer.insert(read->get_read_tag());
    }
    m_queued_reads.push_back(std::move(batch));
    counter_event("queue_reads_impl", "Queued: ", m_num_queued_reads);
}

void ReadBuffer::put_read_on_output_queue(ReadHolder& read) {
    validate_and_trace_metadata(read,
                                "Read placed directly on output queue without sending to server.");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reads_out.push_back(std::make_unique<ReadHolder>(std::move(read)));
    counter_event("put_read_on_output_queue", "Retrieved: ", m_reads_out.size());
}

void ReadBuffer::get_reads_out(ReadList& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return_reads_of_finished_worker_locked();
    if (m_reads_out.empty()) {
        return;
    }
    for (const auto& read : m_reads_out) {
        validate_and_trace_metadata(*read, "Read being returned from basecall client.");
    }
    counter_event("get_reads_out", "Completed: ", m_reads_out.size());
    out.splice(out.end(), m_reads_out);
}

std::uint64_t ReadBuffer::num_reads_out() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return_reads_of_finished_worker_locked();
    return m_reads_out.size();
}

bool ReadBuffer::is_empty() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queued_reads.empty() && m_submitted_reads.empty();
}

std::uint64_t ReadBuffer::num_queued_reads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_num_queued_reads;
}

std::uint64_t ReadBuffer::num_submitted_reads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_submitted_reads.size();
}

std::vector<ipc_tools::Message>& ReadBuffer::front_messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_message_queue_in.empty()) {
        quarn::system_errors::throw_invalid_vector_subscript();
    }
    return m_message_queue_in.front();
}

void ReadBuffer::reads_submitted() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queued_reads.empty()) {
            return;
        }
        for (auto& read : m_queued_reads.front()) {
            const auto tag = read->get_read_tag();
            m_submitted_reads[tag] = std::move(read);
            --m_num_queued_reads;
        }
        m_queued_reads.pop_front();
        m_message_queue_in.pop_front();
        counter_event("reads_submitted", "Queued: ", m_num_queued_reads);
        counter_event("reads_submitted", "Submitted: ", m_submitted_reads.size());
    }
    m_input_queue_event.notify_all();
}

ReadHolder* ReadBuffer::get_submitted_read(std::uint64_t read_tag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_submitted_reads.find(read_tag);
    return found == m_submitted_reads.end() ? nullptr : found->second.get();
}

ReadHolder* ReadBuffer::create_sub_read(ReadHolder&& prepared) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& slot = m_sub_read_templates[{prepared.get_read_tag(), prepared.get_sub_tag()}];
    if (!slot) {
        slot = std::make_unique<ReadHolder>(std::move(prepared));
    }
    return slot.get();
}

void ReadBuffer::read_retrieved(std::uint64_t read_tag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    read_retrieved_impl(read_tag);
}

void ReadBuffer::read_retrieved_impl(std::uint64_t read_tag) {
    const auto found = m_submitted_reads.find(read_tag);
    if (found == m_submitted_reads.end()) {
        quarn::system_errors::throw_invalid_map_key();
    }
    m_reads_out.push_back(std::move(found->second));
    validate_and_trace_metadata(*m_reads_out.back(),
                                "Read returned from server, placing on output queue.");
    m_submitted_reads.erase(found);
    m_tags_in_buffer.erase(read_tag);
    release_parked_sub_reads(read_tag);
    // Templates left by a reply that failed part-way are of no further use.
    drop_sub_read_templates(read_tag);
    counter_event("read_retrieved_impl", "Submitted: ", m_submitted_reads.size());
    counter_event("read_retrieved_impl", "Retrieved: ", m_reads_out.size());
}

std::uint64_t ReadBuffer::release_parked_sub_reads(std::uint64_t read_tag) {
    const auto parked = m_parked_sub_reads.find(read_tag);
    if (parked == m_parked_sub_reads.end()) {
        return 0;
    }
    std::uint64_t released = 0;
    for (auto& [sub_tag, sub_read] : parked->second) {
        m_reads_out.push_back(std::move(sub_read));
        ++released;
    }
    m_parked_sub_reads.erase(parked);
    return released;
}

void ReadBuffer::drop_sub_read_templates(std::uint64_t read_tag) {
    auto first = m_sub_read_templates.lower_bound({read_tag, 0});
    auto last = first;
    while (last != m_sub_read_templates.end() && last->first.first == read_tag) {
        ++last;
    }
    m_sub_read_templates.erase(first, last);
}

void ReadBuffer::sub_read_retrieved(std::uint64_t read_tag, std::uint64_t sub_tag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    sub_read_retrieved_impl(read_tag, sub_tag);
}

void ReadBuffer::sub_read_retrieved_impl(std::uint64_t read_tag, std::uint64_t sub_tag) {
    const auto found = m_sub_read_templates.find({read_tag, sub_tag});
    if (found == m_sub_read_templates.end()) {
        return;
    }
    validate_and_trace_metadata(*found->second, [sub_tag] {
        return "Sub read, with sub_tag: " + std::to_string(sub_tag) +
                ", returned from server, placing on output queue.";
    });
    if (m_submitted_reads.count(read_tag) == 0) {
        // The parent has already gone out: parking would strand the sub read.
        m_reads_out.push_back(std::move(found->second));
    } else {
        m_parked_sub_reads[read_tag][sub_tag] = std::move(found->second);
    }
    m_sub_read_templates.erase(found);
}

void ReadBuffer::batch_retrieved(const std::vector<ReadHolder*>& holders) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Sub reads first, so that each follows its parent to the output whatever
    // the order of the reply.
    for (const auto* holder : holders) {
        if (holder->get_sub_tag() != 0) {
            sub_read_retrieved_impl(holder->get_read_tag(), holder->get_sub_tag());
        }
    }
    for (const auto* holder : holders) {
        if (holder->get_sub_tag() == 0) {
            read_retrieved_impl(holder->get_read_tag());
        }
    }
}

std::uint64_t ReadBuffer::hand_back_uncalled(std::deque<ReadPtr>& reads, const char* context) {
    std::uint64_t handed_back = 0;
    for (auto& read : reads) {
        const auto tag = read->get_read_tag();
        validate_and_trace_metadata(*read, context);
        m_reads_out.push_back(std::move(read));
        m_tags_in_buffer.erase(tag);
        ++handed_back;
        handed_back += release_parked_sub_reads(tag);
        drop_sub_read_templates(tag);
    }
    reads.clear();
    return handed_back;
}

std::uint64_t ReadBuffer::clear_submitted_reads() {
    auto scope = trace_scope("clear_submitted_reads");
    std::lock_guard<std::mutex> lock(m_mutex);
    auto lost = take_submitted_reads();
    const auto handed_back =
            hand_back_uncalled(lost, "Read lost by the server, returned uncalled.");
    counter_event("clear_submitted_reads", "Retrieved: ", m_reads_out.size());
    return handed_back;
}

std::uint64_t ReadBuffer::return_unfinished_reads() {
    std::uint64_t handed_back = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handed_back = return_unfinished_reads_locked();
    }
    m_input_queue_event.notify_all();
    return handed_back;
}

std::uint64_t ReadBuffer::return_unfinished_reads_locked() {
    auto in_flight = take_submitted_reads();
    auto queued = take_queued_reads();
    const char* context = "Read returned uncalled as the client stopped.";
    std::uint64_t handed_back = hand_back_uncalled(in_flight, context);
    handed_back += hand_back_uncalled(queued, context);
    for (auto& [tag, sub_reads] : m_parked_sub_reads) {
        for (auto& [sub_tag, sub_read] : sub_reads) {
            m_reads_out.push_back(std::move(sub_read));
            ++handed_back;
        }
    }
    m_parked_sub_reads.clear();
    m_sub_read_templates.clear();
    m_tags_in_buffer.clear();
    counter_event("return_unfinished_reads", "Retrieved: ", m_reads_out.size());
    return handed_back;
}

void ReadBuffer::set_worker_finished() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_worker_finished = true;
}

void ReadBuffer::return_reads_of_finished_worker_locked() {
    if (m_worker_finished &&
        (!m_submitted_reads.empty() || !m_queued_reads.empty() || !m_parked_sub_reads.empty())) {
        return_unfinished_reads_locked();
    }
}

std::deque<ReadBuffer::ReadPtr> ReadBuffer::take_queued_reads() {
    std::deque<ReadPtr> reads;
    for (auto& entry : m_queued_reads) {
        for (auto& read : entry) {
            reads.push_back(std::move(read));
        }
    }
    m_queued_reads.clear();
    m_message_queue_in.clear();
    m_num_queued_reads = 0;
    return reads;
}

std::deque<ReadBuffer::ReadPtr> ReadBuffer::take_submitted_reads() {
    std::deque<ReadPtr> reads;
    for (auto& [tag, read] : m_submitted_reads) {
        reads.push_back(std::move(read));
    }
    m_submitted_reads.clear();
    return reads;
}

std::deque<ReadBuffer::ReadPtr> ReadBuffer::fetch_and_empty_submitted_reads(bool& within_limit) {
    auto scope = trace_scope("fetch_and_empty_submitted_reads");
    for (const auto& [tag, read] : m_submitted_reads) {
        if (++m_read_failure_counts[tag] > m_max_read_failures) {
            within_limit = false;
        }
    }
    auto reads = take_submitted_reads();
    if (!within_limit) {
        m_read_failure_counts.clear();
    }
    return reads;
}

void ReadBuffer::requeue(std::deque<ReadPtr>& reads) {
    for (auto& read : reads) {
        std::vector<ipc_tools::Message> messages;
        try {
            messages = make_raw_block_messages(*read, m_block_size, m_connection_id);
        } catch (const std::exception&) {
            // It was serialised once already, so only a setting can fail it
            // now; it goes back uncalled rather than being lost.
            std::deque<ReadPtr> unsendable;
            unsendable.push_back(std::move(read));
            hand_back_uncalled(unsendable,
                               "Read could not be serialised again, returned uncalled.");
            continue;
        }
        validate_and_trace_metadata(*read, "Requeued read following successful (re)connection.");
        m_tags_in_buffer.erase(read->get_read_tag());
        queue_read_impl(std::move(read), std::move(messages));
    }
    reads.clear();
}

void ReadBuffer::set_connection_id(const std::string& connection_id) {
    common::diagnostics::tracing::ScopedTrace scope(trace_context(), "set_connection_id", true);
    scope.trace(connection_id);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connection_id = connection_id;
    auto queued = take_queued_reads();
    bool within_limit = true;
    auto in_flight = fetch_and_empty_submitted_reads(within_limit);
    scope.trace("requeuing reads, total: " +
                std::to_string(queued.size() + (within_limit ? in_flight.size() : 0)));
    if (within_limit) {
        requeue(in_flight);
    } else {
        hand_back_uncalled(in_flight, "Read skipped due to repeated server failures.");
        counter_event("set_connection_id", "Retrieved: ", m_reads_out.size());
    }
    requeue(queued);
}

void ReadBuffer::set_no_more_data() {
    auto scope = trace_scope("set_no_more_data");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_no_more_data = true;
    }
    m_input_queue_event.notify_all();
}

void ReadBuffer::report_state(common::diagnostics::state::StateLogger& logger) {
    std::lock_guard<std::mutex> lock(m_mutex);
    logger.log("m_queued_reads (awaiting pushing to server)", std::uint64_t{m_num_queued_reads});
    logger.log("m_message_queue_in (awaiting sending to server)",
               std::uint64_t{m_message_queue_in.size()});
    logger.log("m_submitted_reads (pushed to server not yet pulled)",
               std::uint64_t{m_submitted_reads.size()});
    logger.log("m_reads_out (output queue of reads from server)",
               std::uint64_t{m_reads_out.size()});
    logger.log("m_max_input_queue_size", std::uint64_t{m_max_input_queue_size});
    logger.log("m_block_size ", std::uint64_t{m_block_size});
    logger.log("m_connection_id ", std::string(m_connection_id));
}

std::uint64_t ReadBuffer::failed_validation_count() {
    return g_failed_validation_count.load();
}

void ReadBuffer::validate_and_trace_metadata(const ReadHolder& read, const char* context) {
    validate_and_trace_metadata(read, [context] { return std::string(context); });
}

void ReadBuffer::validate_and_trace_metadata(const ReadHolder& read,
                                             const std::function<std::string()>& context) {
    using ValidationDomain = common::diagnostics::tracing::TraceDomain<MetadataValidationTrace>;
    const auto trace_context = ValidationDomain::prefixed_trace_context();
    if (!trace_context->is_enabled()) {
        return;
    }
    static const char* const barcode_keys[] = {"barcode_arrangement",
                                               "barcode_full_arrangement",
                                               "barcode_kit",
                                               "barcode_variant",
                                               "barcode_score",
                                               "barcode_front_id",
                                               "barcode_front_score",
                                               "barcode_front_refseq",
                                               "barcode_front_foundseq",
                                               "barcode_front_begin_index",
                                               "barcode_rear_id",
                                               "barcode_rear_score",
                                               "barcode_rear_refseq",
                                               "barcode_rear_foundseq",
                                               "barcode_rear_end_index",
                                               "barcode_mid_front_score",
                                               "barcode_mid_rear_score",
                                               "lamp_barcode_id",
                                               "lamp_barcode_score",
                                               "lamp_target_id",
                                               "lamp_target_score"};
    const auto& metadata = read.get_metadata();
    const bool has_arrangement = metadata.has("barcode_arrangement");
    for (const char* key : barcode_keys) {
        if (metadata.has(key) == has_arrangement) {
            continue;
        }
        const auto count = ++g_failed_validation_count;
        const std::string* read_id = nullptr;
        const bool has_read_id =
                metadata.get(metadata_keys::read_id(), read_id) && read_id != nullptr;
        std::string text = context();
        text += has_arrangement ? " Missing metadata key, barcode_arrangement is present but "
                                : " Unexpected metadata key, barcode_arrangement is missing but ";
        text += key;
        text += has_arrangement ? " is missing." : " is present.";
        text += " Read ID: " + (has_read_id ? *read_id : std::string("unknown"));
        text += ", Read tag: " + std::to_string(read.get_read_tag());
        text += ", failed validation count: " + std::to_string(count);
        trace_context->trace("validate_and_trace_metadata", text);
        return;
    }
}

}  // namespace basecall_service
