/*
 * Tests validate_and_trace_metadata, which treats the barcode metadata keys of a read as a group
 * that must be either all present or all absent, and reports the first key that breaks that rule.
 * RecordingContext stands in for the trace domain. It stores the name and text of each trace call
 * so a test can compare the single report, and its enabled flag decides whether validation runs at
 * all. Each case reads failed_metadata_validation_count before the call, so the expectations hold
 * whatever earlier calls already added to that counter. The expected report text ends with the
 * count after the increment.
 */
#include "basecall_client/metadata_validation.h"

#include "basecall_client/metadata_keys.h"
#include "support/read_builders.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using basecall_service::failed_metadata_validation_count;
using basecall_service::validate_and_trace_metadata;
using common::diagnostics::tracing::details::TraceContext;

// Records the events of an enabled (or disabled) domain.
class RecordingContext final : public TraceContext {
public:
    // The flag is fixed for the context's lifetime and is only read back through is_enabled.
    explicit RecordingContext(bool enabled) : m_enabled(enabled) {}

    // Entering and leaving scopes are ignored, because the tests check only trace events.
    void enter(const std::string&) override {}
    void leave(const std::string&, std::uint64_t) override {}
    void leave(const std::string&) override {}
    // The overloads that take a number or a lazy text all funnel into the two-string trace, so
    // events gets one pair per call whichever overload the code under test uses. The lazy text is
    // built at once.
    void trace(const std::string& name, const std::string& text, std::uint64_t) override {
        trace(name, text);
    }
    void trace(const std::string& name, std::function<std::string()> text) override {
        trace(name, text());
    }
    void trace(const std::string& name, const std::string& text) override {
        events.emplace_back(name, text);
    }
    // The disabled test relies on validation asking this before it does any work.
    bool is_enabled() const override { return m_enabled; }

    // Events are kept in call order, and the field is public so tests can inspect it directly.
    std::vector<std::pair<std::string, std::string>> events;

private:
    bool m_enabled;
};

// The expectations assume this order. A report names the first offending key in it: with
// lamp_target_score and barcode_mid_rear_score present, the report names barcode_mid_rear_score
// because it comes earlier.
const std::vector<std::string> barcode_keys = {"barcode_arrangement",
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

TEST(MetadataValidation, ReportsTheFirstKeyThatBreaksAllOrNone) {
    struct Case {
        const char* name;
        std::vector<std::string> present;
        bool with_read_id;
        // This is the full expected text without the trailing count, which the loop appends. An
        // empty text means no event is expected and the counter must not change.
        std::string report;  // empty: none
    };
    std::vector<std::string> all_but_kit = barcode_keys;
    // Index 2 is barcode_kit, so this case expects barcode_kit to be reported as missing while
    // barcode_arrangement is present.
    all_but_kit.erase(all_but_kit.begin() + 2);
    // The count is left off because it depends on the counter's value when the case runs.
    const std::string read_7 = " Read ID: read_7, Read tag: 7, failed validation count: ";
    const Case cases[] = {
            {"none", {}, true, ""},
            {"all", barcode_keys, true, ""},
            {"one missing", all_but_kit, true,
             "ctx Missing metadata key, barcode_arrangement is present but barcode_kit is "
             "missing." +
                     read_7},
            {"only the arrangement",
             {"barcode_arrangement"},
             true,
             "ctx Missing metadata key, barcode_arrangement is present but "
             "barcode_full_arrangement is missing." +
                     read_7},
            {"one unexpected",
             {"lamp_target_score", "barcode_mid_rear_score"},
             false,
             "ctx Unexpected metadata key, barcode_arrangement is missing but "
             "barcode_mid_rear_score is present. Read ID: unknown, Read tag: 7, failed "
             "validation count: "},
    };
    for (const auto& test : cases) {
        interfaces::ReadHolder read;
        // Tag 7 is always set, so every report says Read tag 7. The read id is set only when
        // with_read_id is true; without it the report says unknown.
        read.set_read_tag(7);
        if (test.with_read_id) {
            basecall_service::metadata_keys::set_read_id(read.get_metadata(), "read_7");
        }
        for (const auto& key : test.present) {
            // Only the presence of a key matters to these expectations, so each key gets the same
            // int32 value.
            read.get_metadata().set(key, std::int32_t{1});
        }
        RecordingContext domain(true);
        const auto count_before = failed_metadata_validation_count();
        // The context callback's text, ctx, opens the report.
        validate_and_trace_metadata(domain, read, [] { return std::string("ctx"); });
        if (test.report.empty()) {
            EXPECT_TRUE(domain.events.empty()) << test.name;
            EXPECT_EQ(failed_metadata_validation_count(), count_before) << test.name;
            continue;
        }
        // ASSERT rather than EXPECT, so events[0] is never read when the vector is empty.
        ASSERT_EQ(domain.events.size(), 1U) << test.name;
        EXPECT_EQ(domain.events[0].first, "validate_and_trace_metadata");
        // For example, a counter at 4 before the call means the text must end in count: 5.
        EXPECT_EQ(domain.events[0].second, test.report + std::to_string(count_before + 1))
                << test.name;
        EXPECT_EQ(failed_metadata_validation_count(), count_before + 1) << test.name;
    }
}

// With the domain off, even a read that would be reported (barcode_kit present without
// barcode_arrangement) produces no event and no count. The context callback is never invoked, so
// the enabled check comes before the context is built.
TEST(MetadataValidation, DoesNothingWhileItsDomainIsOff) {
    auto read = plovan_test::make_read(3, 1000);
    read->get_metadata().set("barcode_kit", std::string("kit"));
    RecordingContext domain(false);
    const auto count_before = failed_metadata_validation_count();
    bool context_built = false;
    validate_and_trace_metadata(domain, *read, [&] {
        context_built = true;
        return std::string();
    });
    EXPECT_FALSE(context_built);
    EXPECT_TRUE(domain.events.empty());
    EXPECT_EQ(failed_metadata_validation_count(), count_before);
}

}  // namespace
