#pragma once
// The client-side store of reads between the callers of the client engine and
// its "client_worker" thread.
//
// Every read the buffer accepts is in exactly one place at a time (queued with
// its serialised messages, submitted to the server, a sub-read template, a
// parked sub read, or the output list) and comes back to the caller through
// get_reads_out exactly once, called or uncalled. Reads are moved between
// places, never copied.
//
// The buffer keeps the life cycle of a read and the lock; the parts it uses
// under that lock have files of their own: the batching policy
// (read_batching.h), the queue of entries with their messages
// (input_queue.h), the sub reads (sub_read_tracker.h) and the check of the
// barcode keys (metadata_validation.h).

#include "basecall_client/input_queue.h"
#include "basecall_client/sub_read_tracker.h"
#include "common/diagnostics/state/state_logging.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "common/utils/latch.h"
#include "common/utils/mutex.h"
#include "data_model/read_holder.h"
#include "ipc_tools/message.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace basecall_service {

class ReadBuffer : public common::diagnostics::tracing::TraceDomain<ReadBuffer>,
                   public common::diagnostics::state::StateProvider {
public:
    // Tag type of the metadata-validation trace domain.
    struct MetadataValidationTrace {};

    using ReadPtr = std::unique_ptr<interfaces::ReadHolder>;
    using ReadList = std::list<ReadPtr>;
    // One read, or all reads of one batch.
    using QueueEntry = std::vector<ReadPtr>;

    static constexpr std::uint64_t default_block_size = 256000;
    static constexpr std::uint64_t default_max_read_failures = 10;
    // Reads shorter than this many model strides are not worth calling and go
    // straight to the output.
    static constexpr std::uint64_t short_read_strides = 20;

    ReadBuffer();
    // Closes intake, wakes every caller blocked in queue_read / queue_reads
    // and waits until each has left before anything is destroyed.
    ~ReadBuffer() override;

    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    // Settings, applied by the worker before the buffer is shared, so they
    // take no lock (and are left out of the lock analysis).
    // A block size of 0 cannot cut reads: queueing a read that needs raw
    // blocks then throws std::invalid_argument.
    void set_block_size(std::uint64_t block_size) PLOVAN_NO_THREAD_SAFETY_ANALYSIS;
    void set_max_input_queue_size(std::uint64_t max_entries) PLOVAN_NO_THREAD_SAFETY_ANALYSIS;
    void set_max_read_failures(std::uint64_t max_failures) PLOVAN_NO_THREAD_SAFETY_ANALYSIS;

    // Worker, after every successful registration: stores the id and
    // re-serialises everything queued or in flight under it. In-flight reads
    // are requeued first (ascending tag, one raw-block entry each), then the
    // queued ones in their old order. A read found in flight at more than the
    // failure limit of registrations is handed back uncalled to the output
    // together with every other read then in flight (and their parked sub
    // reads), and all failure counts restart.
    void set_connection_id(const std::string& connection_id);

    // Callers. Accepts one read, waiting up to timeout_ms (<= 0: no waiting)
    // for room in the queue. Returns false, leaving the read with the caller,
    // when intake is closed or the queue stays full. A read whose duration is
    // below 20 model strides bypasses the queue and goes to the output (no
    // limit, no wait, accepted even when intake is closed).
    // Throws, leaving the read with the caller:
    //  - std::out_of_range "Key '<key>' not found." for a missing or mistyped
    //    "duration", "model_stride" or any key the messages need;
    //  - std::invalid_argument when the read tag does not fit in the 32 bits
    //    the wire carries, or a read with the same tag is already queued or in
    //    flight (the server matches reads by tag), or the block size is 0.
    bool queue_read(interfaces::ReadHolder& read, std::int64_t timeout_ms);

    // queue_read with a hook for tests: wait_guaranteed_flag (may be null) is
    // counted down once the caller holds the buffer's mutex, so a test knows
    // when a caller has reached the wait. queue_read runs it with null; only
    // tests pass a flag.
    bool testable_queue_read(interfaces::ReadHolder& read,
                             std::int64_t timeout_ms,
                             common::Latch* wait_guaranteed_flag);

    // Callers. Accepts the whole list or nothing: reads longer than the block
    // size go as raw blocks, the others are packed in list order into batches
    // within the block size (a batch closed while holding one read goes as raw
    // blocks); all raw-block reads are queued before the batches. No short-read
    // bypass, except for a read of duration 0, whose called read could not be
    // taken back: it goes straight to the output once the list is accepted. Waits
    // once for room, whatever the list holds. On false or on an exception the
    // list holds the same reads in the same order as on entry. Throws as
    // queue_read does (tags are checked across the list too).
    bool queue_reads(ReadList& reads, std::int64_t timeout_ms);

    // Callers: appends every finished read, in finishing order, to out.
    void get_reads_out(ReadList& out);
    std::uint64_t num_reads_out();
    // No entry queued and no read submitted (finished reads not counted).
    bool is_empty() const;
    std::uint64_t num_queued_reads() const;
    std::uint64_t num_submitted_reads() const;
    // Worker: waits up to `duration` for an entry to be queued, returning at
    // once when one is; true when something is queued.
    bool wait_for_queued_read(std::chrono::steady_clock::duration duration);

    // Worker. The messages of the front entry; the reference stays valid until
    // the worker's own reads_submitted, set_connection_id or
    // return_unfinished_reads. Must not be called with nothing queued.
    std::vector<ipc_tools::Message>& front_messages();
    // Worker, after the server accepted every message of the front entry.
    void reads_submitted();
    // Worker, when a request failed while the front entry was being pushed:
    // its reads may have reached the server in part, so they count as in
    // flight from now on. The next registration then requeues them first and
    // counts a failure against each, and the failure limit hands back a read
    // whose push fails at every registration, as it does a read the server
    // never returns.
    void push_failed();

    // Worker. The submitted read with that tag, or null. The pointer stays
    // valid until the worker itself hands the read on.
    interfaces::ReadHolder* get_submitted_read(std::uint64_t read_tag);
    // Worker. Makes the prepared copy the template for its (tag, sub tag)
    // unless one exists already; returns the template.
    interfaces::ReadHolder* create_sub_read(interfaces::ReadHolder&& prepared);
    // Worker. Sub tags of the read's sub reads parked until it finishes.
    std::set<std::uint64_t> parked_sub_tags(std::uint64_t read_tag) const;

    // Worker, after decoding. read_retrieved throws std::out_of_range
    // "invalid map<K, T> key" for a tag that is not submitted. A sub read is
    // parked until its parent finishes and then follows it to the output; a
    // sub read whose parent has already gone out follows at once.
    void read_retrieved(std::uint64_t read_tag);
    void sub_read_retrieved(std::uint64_t read_tag, std::uint64_t sub_tag);
    // Worker: a decoded batch, members in reply order. Throws like
    // read_retrieved for a member without sub tag that is not submitted.
    void batch_retrieved(const std::vector<interfaces::ReadHolder*>& holders);

    // Worker, when the server reports it has lost reads of this client: every
    // read in flight goes back to the output uncalled, followed by its parked
    // sub reads; their templates are dropped. Returns how many reads (parents
    // and sub reads) were handed back.
    std::uint64_t clear_submitted_reads();

    // Worker, when it ends in error: hands every read still held back to the
    // output uncalled, so the caller gets each accepted read back: in-flight
    // reads (ascending tag, each followed by its parked sub reads), then queued
    // reads in queue order (batches flattened), then any other parked sub
    // reads. Templates are dropped. Returns how many reads were handed back.
    std::uint64_t return_unfinished_reads();

    // Worker, when it stops for good (a stop request, not an error): it will
    // push and pull no more, so whatever the buffer still holds (queued, in
    // flight, parked sub reads) goes back uncalled, in the order
    // return_unfinished_reads gives, at the next get_reads_out or
    // num_reads_out. Until then is_empty still tells whether every read came
    // back from the server.
    void set_worker_finished();

    // Closes intake for good and wakes every blocked caller.
    void set_no_more_data();

    void report_state(common::diagnostics::state::StateLogger& logger) override;

    // Number of reports made by the metadata validation (process-wide).
    static std::uint64_t failed_validation_count();

private:
    // Helpers entered with m_mutex held carry PLOVAN_REQUIRES(m_mutex); those
    // named after a step of their own (queue_read_impl, queue_reads_impl,
    // read_retrieved_impl, fetch_and_empty_submitted_reads, requeue) keep
    // that name, the others end in _locked.

    // Fewer entries than the limit, or intake closed (which ends every wait).
    bool has_room_locked() const PLOVAN_REQUIRES(m_mutex);
    // False when intake is closed or stays full for timeout_ms (<= 0: no
    // waiting); true when there is room. Counts the caller as waiting
    // meanwhile, and traces why it refused into `scope` (may be null).
    bool wait_for_room_locked(common::MutexLock& lock,
                              std::int64_t timeout_ms,
                              const common::diagnostics::tracing::ScopedTrace* scope)
            PLOVAN_REQUIRES(m_mutex);
    // The wait itself: whether there is room once it ends, testing at once
    // for timeout_ms <= 0.
    bool wait_until_room_locked(common::MutexLock& lock, std::int64_t timeout_ms)
            PLOVAN_REQUIRES(m_mutex);
    void check_new_tag_locked(std::uint64_t tag) const PLOVAN_REQUIRES(m_mutex);
    void queue_read_impl(ReadPtr read, std::vector<ipc_tools::Message>&& messages)
            PLOVAN_REQUIRES(m_mutex);
    void queue_reads_impl(QueueEntry&& batch, ipc_tools::Message&& message)
            PLOVAN_REQUIRES(m_mutex);
    void put_read_on_output_queue(interfaces::ReadHolder& read);
    // A read that is not sent, straight to the output.
    void bypass_locked(ReadPtr read) PLOVAN_REQUIRES(m_mutex);
    void read_retrieved_impl(std::uint64_t read_tag) PLOVAN_REQUIRES(m_mutex);
    void sub_read_retrieved_locked(std::uint64_t read_tag, std::uint64_t sub_tag)
            PLOVAN_REQUIRES(m_mutex);
    // In ascending tag order.
    std::deque<ReadPtr> take_submitted_reads_locked() PLOVAN_REQUIRES(m_mutex);
    std::deque<ReadPtr> fetch_and_empty_submitted_reads(bool& within_limit)
            PLOVAN_REQUIRES(m_mutex);
    void requeue(std::deque<ReadPtr>& reads) PLOVAN_REQUIRES(m_mutex);
    // Each read to the output, followed by its parked sub reads; drops its
    // templates. Returns how many reads went out.
    std::uint64_t hand_back_uncalled_locked(std::deque<ReadPtr>& reads, const char* context)
            PLOVAN_REQUIRES(m_mutex);
    std::uint64_t return_unfinished_reads_locked() PLOVAN_REQUIRES(m_mutex);
    void return_reads_of_finished_worker_locked() PLOVAN_REQUIRES(m_mutex);
    // Runs for every read on its way in and out, so the context text is
    // built only for a report, never while the validation domain is off.
    static void validate_and_trace_metadata(const interfaces::ReadHolder& read,
                                            const char* context);
    static void validate_and_trace_metadata(const interfaces::ReadHolder& read,
                                            const std::function<std::string()>& context);

    // Guards every member below except the two events.
    mutable common::Mutex m_mutex;
    // Blocked queue_read / queue_reads callers wait on it with m_mutex.
    std::condition_variable_any m_input_queue_event;
    // Set when an entry is queued, ending the worker's idle wait.
    std::condition_variable_any m_queued_event;
    InputQueue m_queued_reads PLOVAN_GUARDED_BY(m_mutex);
    std::map<std::uint64_t, ReadPtr> m_submitted_reads PLOVAN_GUARDED_BY(m_mutex);
    // Per read tag: how many registrations found the read in flight.
    std::map<std::uint64_t, std::uint32_t> m_read_failure_counts PLOVAN_GUARDED_BY(m_mutex);
    SubReadTracker m_sub_reads PLOVAN_GUARDED_BY(m_mutex);
    ReadList m_reads_out PLOVAN_GUARDED_BY(m_mutex);
    std::uint64_t m_max_input_queue_size PLOVAN_GUARDED_BY(m_mutex) = 0;
    std::uint64_t m_block_size PLOVAN_GUARDED_BY(m_mutex) = default_block_size;
    std::uint64_t m_max_read_failures PLOVAN_GUARDED_BY(m_mutex) = default_max_read_failures;
    std::string m_connection_id PLOVAN_GUARDED_BY(m_mutex);
    bool m_no_more_data PLOVAN_GUARDED_BY(m_mutex) = false;
    bool m_worker_finished PLOVAN_GUARDED_BY(m_mutex) = false;
    // Tags of every read queued or submitted: the server matches replies by
    // tag, so two reads of one tag must never be in the buffer together.
    std::set<std::uint64_t> m_tags_in_buffer PLOVAN_GUARDED_BY(m_mutex);
    // Callers between taking the mutex and leaving the wait for room; the
    // destructor waits for them on m_queue_read_latch.
    std::uint64_t m_num_queue_read_waiting_threads PLOVAN_GUARDED_BY(m_mutex) = 0;
    std::unique_ptr<common::Latch> m_queue_read_latch PLOVAN_GUARDED_BY(m_mutex);
};

}  // namespace basecall_service
