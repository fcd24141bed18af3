/*
 * Tests the metadata_keys helpers that read and write named entries of a Metadata object. Setters
 * store each key with one fixed type, name getters return the key text, a second set replaces the
 * first value, and get_duration throws the same out_of_range error for a missing key and for one
 * stored with another type, while has_duration reports the key as present either way.
 */
#include "basecall_client/metadata_keys.h"

#include "data_model/metadata.h"

#include <gtest/gtest.h>

#include <typeindex>

namespace keys = basecall_service::metadata_keys;
using quarn::data_wrappers::Metadata;

namespace {

// Spot checks of the vocabulary's types as readers downstream expect them: a
// key stored with any other type would read as missing.
TEST(MetadataKeys, SettersStoreTheKeysFixedType) {
    Metadata metadata;
    keys::set_duration(metadata, std::uint64_t{4000});
    keys::set_model_stride(metadata, std::uint64_t{5});
    keys::set_channel(metadata, std::int32_t{12});
    keys::set_mux(metadata, std::uint32_t{2});
    keys::set_trim_front(metadata, std::int32_t{-3});
    keys::set_sequence_length(metadata, std::uint64_t{900});
    keys::set_pt_detect_success(metadata, true);
    keys::set_barcode_front_foundseq_length(metadata, std::int32_t{24});
    keys::set_alignment_direction(metadata, std::string("+"));
    keys::set_alignment_num_supplementary_alignments(metadata, std::int32_t{1});
    keys::set_base_mod_context(metadata, std::string("CG"));
    keys::set_detect_barcodes(metadata, false);
    keys::set_read_number(metadata, std::uint32_t{7});

    // Each key paired with the type its setter must store; the setters above use explicitly typed
    // values.
    const std::vector<std::pair<std::string, std::type_index>> expected = {
            {"duration", typeid(std::uint64_t)},
            {"model_stride", typeid(std::uint64_t)},
            {"channel", typeid(std::int32_t)},
            {"mux", typeid(std::uint32_t)},
            {"trim_front", typeid(std::int32_t)},
            {"sequence_length", typeid(std::uint64_t)},
            {"pt_detect_success", typeid(bool)},
            {"barcode_front_foundseq_length", typeid(std::int32_t)},
            {"alignment_direction", typeid(std::string)},
            {"alignment_num_supplementary_alignments", typeid(std::int32_t)},
            {"base_mod_context", typeid(std::string)},
            {"detect_barcodes", typeid(bool)},
            {"read_number", typeid(std::uint32_t)},
    };
    for (const auto& [key, type] : expected) {
        // type_of yields a type_info, wrapped in type_index so it can be compared and printed; the
        // key is streamed to name any failing entry.
        EXPECT_EQ(std::type_index(metadata.type_of(key)), type) << key;
    }
}

TEST(MetadataKeys, KeyNameGettersGiveTheKeyText) {
    EXPECT_EQ(keys::duration(), "duration");
    EXPECT_EQ(keys::model_stride(), "model_stride");
    EXPECT_EQ(keys::sampling_rate(), "sampling_rate");
    EXPECT_EQ(keys::scaling_med_abs_dev(), "scaling_med_abs_dev");
    EXPECT_EQ(keys::duplex_strand_2(), "duplex_strand_2");
}

TEST(MetadataKeys, SecondSetReplacesFirst) {
    Metadata metadata;
    std::string first = "ACG";
    // Both an rvalue and a const lvalue are accepted, and the later value wins.
    keys::set_base_mod_alphabet(metadata, std::move(first));
    const std::string second = "AC";
    keys::set_base_mod_alphabet(metadata, second);
    EXPECT_EQ(metadata.to_string("base_mod_alphabet"), "AC");
}

TEST(MetadataKeys, GetDurationReportsMissingAndMistypedAlike) {
    Metadata metadata;
    EXPECT_FALSE(keys::has_duration(metadata));
    // First pass runs with the key absent, second with it stored as int32 instead of uint64.
    for (int stored_as_int32 = 0; stored_as_int32 < 2; ++stored_as_int32) {
        if (stored_as_int32 != 0) {
            metadata.set("duration", std::int32_t{10});
            // has_duration only checks that the key is present, so it is true here even though the
            // type is wrong.
            EXPECT_TRUE(keys::has_duration(metadata));
        }
        try {
            keys::get_duration(metadata);
            FAIL() << "expected std::out_of_range";
        } catch (const std::out_of_range& error) {
            // Both passes give the same message, so a caller cannot tell a mistyped key from a
            // missing one.
            EXPECT_STREQ(error.what(), "Key 'duration' not found.");
        }
    }
    // Once stored with the expected type, the same key reads back normally.
    keys::set_duration(metadata, std::uint64_t{42});
    EXPECT_EQ(keys::get_duration(metadata), 42U);
}

}  // namespace
