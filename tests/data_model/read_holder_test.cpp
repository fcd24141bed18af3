/*
 * Unit tests for ReadHolder, which carries one read's tags, priority, metadata, a DatasetMap of
 * DataViews and three attachments: shared, parent and owned. The helper fill builds a complete
 * read and expect_filled checks it. Counters and shared_ptr use counts show whether attachments
 * are kept, moved or released across move construction, move assignment, self-move, clear,
 * destruction and vector relocation. The DatasetMap tests check that emplace does not replace,
 * that iteration follows dataset id order, and that copies are deep.
 */
#include "data_model/read_holder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using interfaces::ReadHolder;
using quarn::data_wrappers::DataView;

// Counts its live instances, so tests can see when a holder releases one.
struct CountedAttachment : interfaces::ReadAttachment {
    // Keeps a reference to the counter in Attachments, so each test declares Attachments before
    // any holder to make it outlive the attachment.
    explicit CountedAttachment(int& live) : m_live(live) { ++m_live; }
    ~CountedAttachment() override { --m_live; }
    int& m_live;
};

// The test keeps one reference to shared and one to parent, so a use_count of 1 means no holder
// still holds them. owned_live counts live CountedAttachment objects.
struct Attachments {
    std::shared_ptr<int> shared = std::make_shared<int>(1);
    std::shared_ptr<int> parent = std::make_shared<int>(2);
    int owned_live = 0;
};

// Priority 0 differs from the default of 1 and the sub tag is tag + 1, so a filled holder can't
// pass for an empty one.
void fill(ReadHolder& holder, std::uint64_t tag, Attachments& attachments) {
    holder.set_read_tag(tag);
    holder.set_priority(0);
    holder.set_sub_tag(tag + 1);
    holder.get_metadata().set("read_id", std::string("read-") + std::to_string(tag));
    holder.get_datasets().emplace(dataset::raw_data,
                                  DataView(std::vector<std::int16_t>(10, 3), true));
    holder.get_datasets().emplace(dataset::sequence, DataView(std::string("ACGT"), true));
    holder.set_shared_attachment(attachments.shared);
    holder.set_parent_attachment(attachments.parent);
    holder.set_owned_attachment(std::make_unique<CountedAttachment>(attachments.owned_live));
}

// Parent and owned attachments are left out here because clear keeps them. Tests that expect them
// gone check them directly.
void expect_empty(const ReadHolder& holder) {
    EXPECT_EQ(holder.get_read_tag(), 0u);
    EXPECT_EQ(holder.get_priority(), 1);
    EXPECT_EQ(holder.get_sub_tag(), 0u);
    EXPECT_TRUE(holder.get_metadata().keys_and_types().empty());
    EXPECT_TRUE(holder.get_datasets().empty());
    EXPECT_EQ(holder.get_shared_attachment(), nullptr);
}

void expect_filled(const ReadHolder& holder, std::uint64_t tag, const Attachments& attachments) {
    EXPECT_EQ(holder.get_read_tag(), tag);
    EXPECT_EQ(holder.get_priority(), 0);
    EXPECT_EQ(holder.get_sub_tag(), tag + 1);
    EXPECT_EQ(holder.get_metadata().to_string("read_id"), "read-" + std::to_string(tag));
    ASSERT_EQ(holder.get_datasets().size(), 2u);
    EXPECT_EQ(holder.get_datasets().at(dataset::sequence).get_string(), "ACGT");
    EXPECT_EQ(holder.get_shared_attachment(), attachments.shared);
    EXPECT_EQ(holder.get_parent_attachment(), attachments.parent);
    EXPECT_NE(holder.get_owned_attachment(), nullptr);
}

TEST(ReadHolder, DefaultIsEmpty) {
    const ReadHolder holder;
    expect_empty(holder);
    EXPECT_EQ(holder.get_parent_attachment(), nullptr);
    EXPECT_EQ(holder.get_owned_attachment(), nullptr);
}

TEST(ReadHolder, MoveConstructionTakesEverything) {
    Attachments attachments;
    ReadHolder source;
    fill(source, 7, attachments);
    // Records the raw buffer address so the move can be shown not to copy the array.
    const void* raw = source.get_datasets().at(dataset::raw_data).data();

    ReadHolder moved(std::move(source));
    expect_filled(moved, 7, attachments);
    EXPECT_EQ(moved.get_datasets().at(dataset::raw_data).data(), raw);  // arrays are not copied
    expect_empty(source);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.get_parent_attachment(), nullptr);
    EXPECT_EQ(source.get_owned_attachment(), nullptr);
    // Exactly one owned attachment exists: it moved with the read and was neither duplicated nor
    // destroyed.
    EXPECT_EQ(attachments.owned_live, 1);
}

TEST(ReadHolder, MoveAssignmentReleasesTargetsPreviousContents) {
    Attachments old_attachments;
    Attachments new_attachments;
    ReadHolder target;
    fill(target, 1, old_attachments);
    ReadHolder source;
    fill(source, 2, new_attachments);
    source.get_metadata().set("only_in_source", true);

    // The target's old read must be released, and the source must end up empty.
    target = std::move(source);
    expect_filled(target, 2, new_attachments);
    EXPECT_TRUE(target.get_metadata().has("only_in_source"));
    expect_empty(source);  // NOLINT(bugprone-use-after-move)

    // Nothing of the target's previous read survives anywhere.
    EXPECT_EQ(old_attachments.shared.use_count(), 1);
    EXPECT_EQ(old_attachments.parent.use_count(), 1);
    EXPECT_EQ(old_attachments.owned_live, 0);
    EXPECT_EQ(new_attachments.owned_live, 1);
}

TEST(ReadHolder, SelfMoveAssignmentKeepsTheRead) {
    Attachments attachments;
    ReadHolder holder;
    fill(holder, 5, attachments);
    ReadHolder& same = holder;
    // Self-move must keep every part of the read.
    holder = std::move(same);
    expect_filled(holder, 5, attachments);
}

TEST(ReadHolder, ClearKeepsParentAndOwnedAttachments) {
    Attachments attachments;
    ReadHolder holder;
    fill(holder, 3, attachments);
    // clear resets tags, priority, metadata, datasets and the shared attachment, but keeps parent
    // and owned.
    holder.clear();
    expect_empty(holder);
    EXPECT_EQ(holder.get_parent_attachment(), attachments.parent);
    EXPECT_EQ(attachments.owned_live, 1);
}

TEST(ReadHolder, DestructionReleasesAttachments) {
    Attachments attachments;
    {
        ReadHolder holder;
        fill(holder, 4, attachments);
    }
    // When the holder leaves its scope, it destroys the owned attachment and drops its shared and
    // parent references.
    EXPECT_EQ(attachments.owned_live, 0);
    EXPECT_EQ(attachments.shared.use_count(), 1);
    EXPECT_EQ(attachments.parent.use_count(), 1);
}

TEST(ReadHolder, HoldersMoveThroughContainers) {
    Attachments attachments;
    std::vector<ReadHolder> holders(3);
    fill(holders[1], 9, attachments);
    // owned_live staying at 1 shows that the relocation neither duplicated nor destroyed the
    // attachment.
    holders.reserve(100);  // relocation moves every holder
    expect_filled(holders[1], 9, attachments);
    EXPECT_EQ(attachments.owned_live, 1);
}

TEST(DatasetMap, EmplaceKeepsPresentViewAndIteratesInIdOrder) {
    DatasetMap datasets;
    datasets.emplace(dataset::align_results, DataView());
    datasets.emplace(dataset::sequence, DataView(std::string("first"), true));
    datasets.emplace(dataset::raw_data, DataView(std::vector<std::int16_t>{1}, true));
    const auto inserted =
            datasets.emplace(dataset::sequence, DataView(std::string("second"), true));
    // Emplacing an existing id inserts nothing and keeps the first view.
    EXPECT_FALSE(inserted.second);
    EXPECT_EQ(datasets.at(dataset::sequence).get_string(), "first");

    std::vector<dataset> order;
    for (const auto& [id, view] : datasets) {
        order.push_back(id);
    }
    // Iteration follows dataset id order, not insertion order.
    EXPECT_EQ(order,
              (std::vector<dataset>{dataset::raw_data, dataset::sequence, dataset::align_results}));
    // Fixes the numeric value of base_mod_probs at 14.
    EXPECT_EQ(static_cast<int>(dataset::base_mod_probs), 14);
}

TEST(DatasetMap, CopyDuplicatesOwnedArrays) {
    DatasetMap datasets;
    datasets.emplace(dataset::movement, DataView(std::vector<std::uint8_t>{1, 0, 1}, true));
    const DatasetMap copy = datasets;
    EXPECT_NE(copy.at(dataset::movement).data(), datasets.at(dataset::movement).data());
    // The copy owns separate arrays, so clearing the original leaves the copy's data readable.
    datasets.clear();
    EXPECT_EQ(copy.at(dataset::movement).get_array<std::uint8_t>()[2], 1);
}

}  // namespace
