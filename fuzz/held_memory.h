#pragma once
// The heap a fuzz input makes the code under test hold, counted by the
// sanitizer's allocation hooks: the peak of live bytes above what was live
// when the count began. A harness compares it with what the input's replies
// carried, so that a reply which makes the client hold far more than it sent
// fails the run at once, long before the fuzzer's RSS limit would notice.
//
// Needs AddressSanitizer (scripts/fuzz builds with it); without it the peak
// reads as 0 and nothing is checked. Single-threaded harnesses only: the
// counts are of the whole process.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLOVAN_FUZZ_COUNTS_HEAP 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace fuzz_support {

class HeldMemory {
public:
    // Starts counting from what is live now.
    HeldMemory() {
        install_hooks();
        const auto live = live_bytes().load(std::memory_order_relaxed);
        m_baseline = live;
        peak_bytes().store(live, std::memory_order_relaxed);
    }

    // The most that was live at once since construction, above the baseline.
    std::uint64_t peak_growth() const {
        const auto peak = peak_bytes().load(std::memory_order_relaxed);
        return peak > m_baseline ? static_cast<std::uint64_t>(peak - m_baseline) : 0;
    }

    // What the client may hold: the replies twice over (a received message
    // and its aligned copy) with room for what decoding makes of them, and
    // for each sample sent enough for the read's sub reads, each a copy of
    // the read with keys of its own.
    static std::uint64_t allowed_growth(std::uint64_t bytes_received, std::uint64_t samples_sent) {
        constexpr std::uint64_t per_received_byte = 8;
        constexpr std::uint64_t per_sent_sample = 2048;
        constexpr std::uint64_t floor = std::uint64_t{8} << 20;
        return floor + per_received_byte * bytes_received + per_sent_sample * samples_sent;
    }

    // A finding (abort) when the peak is past allowed_growth.
    void check(std::uint64_t bytes_received,
               std::uint64_t samples_sent,
               const char* harness) const {
        const std::uint64_t allowed = allowed_growth(bytes_received, samples_sent);
        if (peak_growth() > allowed) {
            std::fprintf(stderr, "%s: the client held %llu bytes, %llu allowed\n", harness,
                         static_cast<unsigned long long>(peak_growth()),
                         static_cast<unsigned long long>(allowed));
            std::abort();
        }
    }

private:
    // Signed: blocks allocated before the hooks were installed are freed
    // without having been counted.
    static std::atomic<std::int64_t>& live_bytes() {
        static std::atomic<std::int64_t> bytes{0};
        return bytes;
    }
    static std::atomic<std::int64_t>& peak_bytes() {
        static std::atomic<std::int64_t> bytes{0};
        return bytes;
    }

#ifdef PLOVAN_FUZZ_COUNTS_HEAP
    static void on_malloc(const volatile void*, std::size_t size) {
        const auto bytes = static_cast<std::int64_t>(size);
        const auto live = live_bytes().fetch_add(bytes, std::memory_order_relaxed) + bytes;
        auto peak = peak_bytes().load(std::memory_order_relaxed);
        while (live > peak &&
               !peak_bytes().compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
        }
    }
    static void on_free(const volatile void* pointer) {
        // Runs before the block is released, so its size is still known.
        const auto size = __sanitizer_get_allocated_size(const_cast<const void*>(pointer));
        live_bytes().fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    }
    static void install_hooks() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
        (void)installed;
    }
#else
    static void install_hooks() {}
#endif

    std::int64_t m_baseline = 0;
};

}  // namespace fuzz_support
