/*
 * Unit tests for Metadata, a string-keyed map of typed values. One test iterates every pair of
 * stored and read types from KnownTypes to show that get succeeds only for the exact stored type.
 * Others cover char-string storage, to_string text and errors, copy, assignment, merge, swap and
 * move, and the byte order of keys_and_types. They also check that a pointer from get stays valid
 * while other keys are added.
 */
#include "data_model/metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

namespace {

using quarn::data_wrappers::Metadata;

using KnownTypes = std::tuple<std::int8_t,
                              std::uint8_t,
                              std::int16_t,
                              std::uint16_t,
                              std::int32_t,
                              std::uint32_t,
                              std::int64_t,
                              std::uint64_t,
                              float,
                              double,
                              bool,
                              std::string>;

// Returns "text" for strings and 1 cast to T otherwise, so every type has a value a matching read
// can compare.
template <typename T>
T sample_value() {
    if constexpr (std::is_same_v<T, std::string>) {
        return "text";
    } else {
        return static_cast<T>(1);
    }
}

// Reads key as Read and checks the outcome: found exactly when Read is the
// stored type, and otherwise the out pointer is nulled (it started non-null).
template <typename Stored, typename Read>
void expect_exact_type_read(const Metadata& metadata, const std::string& key) {
    // The static sentinel makes the out pointer start non-null, so a mismatch can be shown to
    // reset it to nullptr.
    static const Read sentinel{};
    const Read* value = &sentinel;
    const bool found = metadata.get(key, value);
    const bool same = std::is_same_v<Stored, Read>;
    EXPECT_EQ(found, same) << typeid(Stored).name() << " read as " << typeid(Read).name();
    if (same) {
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(*value, sample_value<Read>());
    } else {
        EXPECT_EQ(value, nullptr) << typeid(Stored).name() << " read as " << typeid(Read).name();
    }
}

template <typename Stored>
void expect_only_exact_type_found() {
    // Stores one value, then folds over KnownTypes to read it as each type. For example, a stored
    // int32_t is found only as int32_t and gives null for int64_t and uint32_t.
    Metadata metadata;
    metadata.set("key", sample_value<Stored>());
    EXPECT_EQ(metadata.type_of("key"), typeid(Stored));
    std::apply(
            [&](auto... read) {
                (expect_exact_type_read<Stored, decltype(read)>(metadata, "key"), ...);
            },
            KnownTypes{});
}

// Runs that check once for each stored type in the tuple.
TEST(Metadata, EachTypeIsFoundOnlyAsItself) {
    std::apply([](auto... stored) { (expect_only_exact_type_found<decltype(stored)>(), ...); },
               KnownTypes{});
}

// Unlike a wrong-type read, an absent key leaves the out pointer unchanged, and type_of reports
// typeid(void).
TEST(Metadata, AbsentKeyLeavesOutPointerUntouched) {
    Metadata metadata;
    metadata.set("present", std::int64_t{7});
    const std::int32_t sentinel = 3;
    const std::int32_t* value = &sentinel;
    EXPECT_FALSE(metadata.get("absent", value));
    EXPECT_EQ(value, &sentinel);
    EXPECT_FALSE(metadata.has("absent"));
    EXPECT_EQ(metadata.type_of("absent"), typeid(void));
}

// Setting an existing key replaces the value even when the type changes, here from string to
// uint64_t.
TEST(Metadata, SetReplacesValueOfAnyType) {
    Metadata metadata;
    metadata.set("key", std::string("old"));
    metadata.set("key", std::uint64_t{5});
    EXPECT_EQ(metadata.type_of("key"), typeid(std::uint64_t));
    const std::uint64_t* value = nullptr;
    ASSERT_TRUE(metadata.get("key", value));
    EXPECT_EQ(*value, 5u);
}

// Both a literal and a char* are stored as std::string copies, so later writes to the buffer don't
// show.
TEST(Metadata, StringLiteralsAndCharPointersAreStoredAsStrings) {
    Metadata metadata;
    metadata.set("literal", "abc");
    char buffer[] = "def";
    metadata.set("pointer", static_cast<char*>(buffer));
    buffer[0] = 'x';  // the stored copy must not follow the caller's buffer

    const std::string* value = nullptr;
    ASSERT_TRUE(metadata.get("literal", value));
    EXPECT_EQ(*value, "abc");
    ASSERT_TRUE(metadata.get("pointer", value));
    EXPECT_EQ(*value, "def");
    EXPECT_EQ(metadata.to_string("literal"), "abc");
}

TEST(Metadata, SetOfRvalueStringMovesIt) {
    Metadata metadata;
    std::string text(100, 'a');
    metadata.set("key", std::move(text));
    EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): moving in is the contract
    EXPECT_EQ(metadata.to_string("key"), std::string(100, 'a'));
}

// Integers print in decimal, including both 64-bit extremes, and bools as 1 or 0. float and double
// print with six decimals, as std::to_string does.
TEST(Metadata, ToStringTexts) {
    Metadata metadata;
    metadata.set("bool_true", true);
    metadata.set("bool_false", false);
    metadata.set("int8", std::int8_t{-5});
    metadata.set("int16", std::int16_t{-300});
    metadata.set("int32", std::int32_t{-70000});
    metadata.set("uint8", std::uint8_t{255});
    metadata.set("uint16", std::uint16_t{65535});
    metadata.set("uint32", std::uint32_t{4294967295u});
    metadata.set("int64", std::int64_t{-9000000000});
    metadata.set("uint64", std::numeric_limits<std::uint64_t>::max());
    metadata.set("float", 0.25f);
    metadata.set("float_half", 1.5f);
    metadata.set("double", -3.0);
    metadata.set("string", std::string("as is"));

    const std::vector<std::pair<std::string, std::string>> expected = {
            {"bool_true", "1"},       {"bool_false", "0"},
            {"int8", "-5"},           {"int16", "-300"},
            {"int32", "-70000"},      {"uint8", "255"},
            {"uint16", "65535"},      {"uint32", "4294967295"},
            {"int64", "-9000000000"}, {"uint64", "18446744073709551615"},
            {"float", "0.250000"},    {"float_half", "1.500000"},
            {"double", "-3.000000"},  {"string", "as is"},
    };
    for (const auto& [key, text] : expected) {
        EXPECT_EQ(metadata.to_string(key), text) << key;
    }
}

// An absent key throws out_of_range with the key quoted; a stored type with no text form throws
// runtime_error.
TEST(Metadata, ToStringErrors) {
    Metadata metadata;
    metadata.set("vector", std::vector<int>{1});
    try {
        metadata.to_string("abc");
        FAIL() << "absent key converted";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "Key 'abc' not found.");
    }
    try {
        metadata.to_string("vector");
        FAIL() << "unknown type converted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unsupported type for conversion to string.");
    }
}

TEST(Metadata, CopyIsDeepAndAssignmentReplaces) {
    Metadata source;
    source.set("a", std::int32_t{1});
    source.set("text", std::string("original"));

    // The copy is independent: changing or adding keys in it leaves source alone.
    Metadata copy(source);
    copy.set("text", std::string("changed"));
    copy.set("b", true);
    EXPECT_EQ(source.to_string("text"), "original");
    EXPECT_FALSE(source.has("b"));

    Metadata assigned;
    assigned.set("stale", 1.0);
    // Assignment replaces all entries rather than merging, so "stale" is gone.
    assigned = source;
    EXPECT_FALSE(assigned.has("stale"));
    EXPECT_EQ(assigned.to_string("text"), "original");

    const Metadata& same = assigned;
    assigned = same;  // self-assignment keeps the entries
    EXPECT_EQ(assigned.to_string("a"), "1");
}

// Keys from other overwrite same-named keys and their types ("b" goes from string to int32_t),
// while keys only in target stay.
TEST(Metadata, MergeOverwritesAndKeepsOwnKeys) {
    // Copying and moving merges give the same entries; a moved-from source is
    // left empty.
    for (const bool move : {false, true}) {
        SCOPED_TRACE(move ? "moved" : "copied");
        Metadata target;
        target.set("b", std::string("text"));
        target.set("c", true);
        Metadata other;
        other.set("a", std::int32_t{1});
        other.set("b", std::int32_t{2});

        if (move) {
            target.merge(std::move(other));
        } else {
            target.merge(other);
        }
        EXPECT_EQ(target.to_string("a"), "1");
        EXPECT_EQ(target.type_of("b"), typeid(std::int32_t));
        EXPECT_EQ(target.to_string("b"), "2");
        EXPECT_EQ(target.to_string("c"), "1");
        // A copying merge leaves other's two entries; a moving merge empties it.
        EXPECT_EQ(other.keys_and_types().size(), move ? 0u : 2u);
    }
}

// Keys come back in byte order: "B" (66) sorts before "a" (97), and "a" sorts before "ab" because
// it is a prefix.
TEST(Metadata, KeysAndTypesInByteOrder) {
    Metadata metadata;
    metadata.set("b", 1.0f);
    metadata.set("a", std::string("x"));
    metadata.set("B", std::uint16_t{1});
    metadata.set("ab", true);

    const auto listed = metadata.keys_and_types();
    std::vector<std::string> keys;
    for (const auto& [key, type] : listed) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));
    // Each pair holds a pointer to the type_info, hence the dereference.
    EXPECT_EQ(*listed.front().second, typeid(std::uint16_t));
    EXPECT_EQ(*listed.back().second, typeid(float));
}

TEST(Metadata, SwapAndMoveLeaveSourceEmptyButUsable) {
    Metadata source;
    source.set("a", std::int32_t{1});
    Metadata fresh;
    // Swapping with an empty map leaves source empty.
    fresh.swap(source);
    EXPECT_TRUE(source.keys_and_types().empty());
    EXPECT_EQ(fresh.to_string("a"), "1");

    Metadata moved(std::move(fresh));
    EXPECT_EQ(moved.to_string("a"), "1");
    // After being moved from, fresh can still take new keys.
    fresh.set("again", true);  // a moved-from map is still allocated
    EXPECT_TRUE(fresh.has("again"));

    Metadata target;
    target.set("old", 1.0);
    // Move assignment drops target's old keys and empties moved.
    target = std::move(moved);
    EXPECT_TRUE(target.has("a"));
    EXPECT_FALSE(target.has("old"));
    EXPECT_TRUE(moved.keys_and_types().empty());
}

TEST(Metadata, ClearKeepsMapUsableAndPointerStaysValidUntilReplaced) {
    Metadata metadata;
    metadata.set("key", std::string("value"));
    const std::string* value = nullptr;
    ASSERT_TRUE(metadata.get("key", value));
    // Adding a different key does not invalidate the pointer get returned for "key".
    metadata.set("other", std::int32_t{1});  // other entries do not move it
    EXPECT_EQ(*value, "value");

    metadata.clear();
    EXPECT_FALSE(metadata.has("key"));
    // After clear the same key can be set again with a new type.
    metadata.set("key", std::int8_t{1});
    EXPECT_EQ(metadata.to_string("key"), "1");
}

}  // namespace
