/*
 * Checks the client's public enumerations, their conversion from the engine's status and error
 * codes, VersionTag, and self-assignment of the client's record types. For each enumeration the
 * test pins the exact text that to_string and operator<< write, and the error raised for a value
 * outside it. It then checks that the engine's basecall_service ClientStatus and ConnectionError
 * values convert to the client's ConnectionStatus and Result, and what text VersionTag builds.
 * Copy and move self-assignment must leave the record types unchanged. The two templates hold the
 * repeated steps: one checks a single out-of-range enum value, and one checks a record type
 * against a predicate that describes its expected contents.
 */
#include "plovan/types.h"
#include "client_api/src/status_conversion.h"
#include "plovan/server_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace plovan {
namespace {

using testing::StrEq;
using testing::ThrowsMessage;

// Converting, and streaming, a value outside the enumeration throws this
// text and writes nothing.
template <typename Enum>
void expect_unrecognised(int value, const std::string& text) {
    const auto bad = static_cast<Enum>(value);
    // to_string must throw std::runtime_error whose what() equals the given text exactly, so each
    // enumeration's wording is pinned character for character.
    EXPECT_THAT([&] { to_string(bad); }, ThrowsMessage<std::runtime_error>(StrEq(text)));
    std::ostringstream stream;
    // Streaming goes through the same check, so operator<< throws instead of writing a fallback.
    // The empty buffer shows the failure comes before any character is written.
    EXPECT_THROW(stream << bad, std::runtime_error);
    EXPECT_EQ(stream.str(), "");
}

// Each enumerator's text is its identifier spelled exactly, and operator<< writes that same text
// with nothing added, as the joined line shows.
TEST(PublicEnumsTest, TextsAndStreamOutput) {
    EXPECT_EQ(to_string(Result::success), "success");
    EXPECT_EQ(to_string(Result::already_connected), "already_connected");
    EXPECT_EQ(to_string(Result::file_load_timeout), "file_load_timeout");
    EXPECT_EQ(to_string(Result::bad_reply), "bad_reply");
    EXPECT_EQ(to_string(Result::invalid_aligner_options), "invalid_aligner_options");
    EXPECT_EQ(to_string(PassReadResult::not_accepting_reads), "not_accepting_reads");
    EXPECT_EQ(to_string(PassReadResult::bad_read), "bad_read");
    EXPECT_EQ(to_string(ConnectionStatus::loading_alignment_index), "loading_alignment_index");
    EXPECT_EQ(to_string(ConnectionStatus::error), "error");

    std::ostringstream stream;
    stream << Result::timed_out << "|" << PassReadResult::queue_full << "|"
           << ConnectionStatus::connected;
    EXPECT_EQ(stream.str(), "timed_out|queue_full|connected");
}

TEST(PublicEnumsTest, ValuesOutsideTheEnumerationThrow) {
    // The three messages differ in wording and not only in the type named, so each is matched in
    // full. For ConnectionStatus, 8 lies just past the 0 to 7 that the ClientStatus loop below
    // produces.
    expect_unrecognised<Result>(16, "unrecognised Result value");
    expect_unrecognised<PassReadResult>(4, "unrecognised PassReadResult");
    expect_unrecognised<ConnectionStatus>(8, "unrecognised connection status");
}

// Unlike the other enumerations, an out-of-range priority yields the fixed text
// "invalid_priority_value" instead of throwing. The values -1 and 3 probe both sides of the three
// valid priorities.
TEST(PublicEnumsTest, PriorityTextNeverThrows) {
    EXPECT_EQ(to_string(Read::HIGH_PRIORITY), "HIGH_PRIORITY");
    EXPECT_EQ(to_string(Read::MEDIUM_PRIORITY), "MEDIUM_PRIORITY");
    EXPECT_EQ(to_string(Read::LOW_PRIORITY), "LOW_PRIORITY");
    EXPECT_EQ(to_string(static_cast<Read::Priority>(-1)), "invalid_priority_value");
    EXPECT_EQ(to_string(static_cast<Read::Priority>(3)), "invalid_priority_value");
}

TEST(PublicEnumsTest, EngineCodesMapByNumberAndRefuseOthers) {
    using basecall_service::ClientStatus;
    using basecall_service::ConnectionError;
    // Every ClientStatus from 0 to 7 must come back as the ConnectionStatus with the same integer,
    // so the two enumerations have to keep matching numbering. The value 8 is the first one
    // refused.
    for (int value = 0; value <= 7; ++value) {
        EXPECT_EQ(static_cast<int>(to_connection_status(static_cast<ClientStatus>(value))), value);
    }
    EXPECT_THAT([] { to_connection_status(static_cast<ClientStatus>(8)); },
                ThrowsMessage<std::runtime_error>(
                        StrEq("unrecognised basecall_service::ClientStatus value")));

    // Each engine error maps to the Result of the same name. The table lists 13 pairs, and 13 is
    // the first value to_result refuses.
    const std::pair<ConnectionError, Result> errors[] = {
            {ConnectionError::no_error, Result::success},
            {ConnectionError::bad_request, Result::bad_request},
            {ConnectionError::bad_reply, Result::bad_reply},
            {ConnectionError::timed_out, Result::timed_out},
            {ConnectionError::invalid_response, Result::invalid_response},
            {ConnectionError::basecall_config_unavailable, Result::basecall_config_unavailable},
            {ConnectionError::barcode_kit_unavailable, Result::barcode_kit_unavailable},
            {ConnectionError::align_index_unavailable, Result::align_index_unavailable},
            {ConnectionError::bed_file_unavailable, Result::bed_file_unavailable},
            {ConnectionError::align_index_no_seq, Result::align_index_no_seq},
            {ConnectionError::invalid_aligner_options, Result::invalid_aligner_options},
            {ConnectionError::file_load_timeout, Result::file_load_timeout},
            {ConnectionError::failed, Result::failed},
    };
    for (const auto& [error, result] : errors) {
        // Streaming the engine's own text for the error labels which row failed.
        EXPECT_EQ(to_result(error), result) << basecall_service::to_string(error);
    }
    EXPECT_THAT([] { to_result(static_cast<ConnectionError>(13)); },
                ThrowsMessage<std::runtime_error>(StrEq("unrecognised ConnectionError value")));
}

// The text is the three numbers joined by dots with no checking, so a negative part keeps its
// sign, as 1.-1.0 shows.
TEST(VersionTest, TagTextJoinsTheThreeNumbers) {
    EXPECT_EQ(VersionTag(16, 0, 0).text, "16.0.0");
    EXPECT_EQ(VersionTag(1, -1, 0).text, "1.-1.0");
    const VersionTag tag(7, 1, 0);
    EXPECT_EQ(tag.major, 7);
    EXPECT_EQ(tag.minor, 1);
    EXPECT_EQ(tag.patch, 0);
}

// Assigning a record to itself, by copy and by move, must leave it as `same`
// finds it at first.
template <typename Record, typename Same>
void expect_self_assignment_changes_nothing(Record record, const Same& same) {
    // The predicate is first checked on the untouched copy, so a later failure means the
    // assignment changed the record and not that the predicate was wrong.
    ASSERT_TRUE(same(record));
    // Going through this alias makes both assignments target the same object: first a self copy,
    // then a self move.
    Record& itself = record;
    record = itself;
    EXPECT_TRUE(same(record)) << "copy";
    record = std::move(itself);
    // A self move must not empty the record, so the same predicate still has to pass.
    EXPECT_TRUE(same(record)) << "move";
}

TEST(RecordsTest, AssigningARecordToItselfChangesNothing) {
    expect_self_assignment_changes_nothing(VersionTag(16, 0, 1), [](const VersionTag& tag) {
        return tag.major == 16 && tag.minor == 0 && tag.patch == 1 && tag.text == "16.0.1";
    });

    server_query::ServerStatistics statistics;
    statistics.lifetime_reads_in = 1;
    statistics.lifetime_reads_out = 2;
    statistics.period_reads_in = 3;
    statistics.period_reads_out = 4;
    // Each inner pair fills one client entry's input_read_count and then its output_read_count,
    // which is why the predicate reads 5, 6 and 7, 8.
    statistics.client_statistics = {{5, 6}, {7, 8}};
    expect_self_assignment_changes_nothing(statistics, [](const auto& record) {
        const auto& clients = record.client_statistics;
        return record.lifetime_reads_in == 1 && record.lifetime_reads_out == 2 &&
                record.period_reads_in == 3 && record.period_reads_out == 4 &&
                clients.size() == 2 && clients[0].input_read_count == 5 &&
                clients[0].output_read_count == 6 && clients[1].input_read_count == 7 &&
                clients[1].output_read_count == 8;
    });

    // The name pattern is printf-style, so barcode 3 with "%02i" gives "barcode03". Getting that
    // name back shows the pattern survived both assignments.
    expect_self_assignment_changes_nothing(
            server_query::BarcodeKitDefinition("KIT", 1, 12, 0, 0, false, false, false,
                                               "barcode%02i"),
            [](const auto& kit) { return kit.generate_barcode_name(3, 0) == "barcode03"; });
    expect_self_assignment_changes_nothing(
            server_query::LampKitDefinition("LAMP", 0, 95, "lamp%02i", {"target"}),
            [](const auto& kit) {
                // 7 with "lamp%02i" gives "lamp07", and the single target must still be there.
                return kit.generate_barcode_name(7) == "lamp07" && kit.targets().size() == 1;
            });
}

}  // namespace
}  // namespace plovan
