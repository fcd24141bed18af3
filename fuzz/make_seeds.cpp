// Writes seed inputs of the read-loop and called-read fuzz targets: one
// conversation a file, each a well-formed exchange or one that a guard of the
// read dialogue has to stop. Run after changing a target's input format:
//
//     build-fuzz/fuzz/make_seeds fuzz/corpus
//
// Replies are written with the test server's wire code, from the server's
// side.

#include "test_server/read_side.h"
#include "test_server/wire.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using test_server::Bytes;
using test_server::CalledBlockFields;
using test_server::ReplyCode;

// The steps of one input (fuzz/fuzz_channel.h) after its settings byte.
class Conversation {
public:
    // The first byte is the settings byte, which a harness reads as its request flags before any
    // step; for the called-read target bit 0 disables events and bit 1 pulls state data.
    explicit Conversation(std::uint8_t settings) { m_bytes.push_back(static_cast<char>(settings)); }

    // Each reply is framed by its length word, so a reply must stay under 2^31 bytes: a size with
    // the top bit set would be read back as a control step instead.
    Conversation& reply(const Bytes& bytes) {
        word(static_cast<std::uint32_t>(bytes.size()));
        m_bytes += bytes;
        return *this;
    }
    Conversation& code(ReplyCode code, int value = 0) {
        return reply(test_server::build_reply(code, value));
    }
    Conversation& block(const CalledBlockFields& block) {
        return reply(test_server::called_block_bytes(block));
    }
    Conversation& batch(const std::vector<CalledBlockFields>& blocks) {
        return reply(test_server::completed_batch_bytes(blocks));
    }
    // Top bit set with low byte 0 makes the channel fail that request as a time-out.
    Conversation& link_lost() {
        word(0x80000000U);
        return *this;
    }
    // Low byte 1 runs the stop callback and then reads on, so the step written after this one
    // answers the same request.
    Conversation& stop() {
        word(0x80000001U);
        return *this;
    }

    const std::string& bytes() const { return m_bytes; }

private:
    // Writes the least significant byte first, matching the little-endian word the channel reads;
    // for example 0x80000001 becomes 01 00 00 80.
    void word(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) {
            m_bytes.push_back(static_cast<char>((value >> shift) & 0xFFU));
        }
    }

    std::string m_bytes;
};

// The read-loop target's reads: 1 (400 samples, two raw blocks), 2 (200
// samples), and 3 to 5 (20 samples each) in one batch.
CalledBlockFields called(std::uint32_t tag) {
    // Tag 1 gets 400 samples, tag 2 gets 200, and every other tag gets 20.
    return test_server::toy_called_block(tag, tag == 1 ? 400 : tag == 2 ? 200 : 20);
}

std::vector<CalledBlockFields> called_batch() {
    return {called(3), called(4), called(5)};
}

// Read 1 called in two blocks of 40 rows each.
std::vector<CalledBlockFields> called_in_two_blocks() {
    // The second block's text and movement are cut from the tail of the first before the first is
    // shortened. Reversing those steps would leave the second block empty. This relies on
    // called(1) carrying movement of more than 40 rows.
    CalledBlockFields first = called(1);
    first.num_blocks = 2;
    first.block_rows = 40;
    CalledBlockFields second;
    second.kind = 3;
    second.read_tag = 1;
    second.block_index = 1;
    second.num_blocks = 2;
    second.block_rows = 40;
    second.sequence = first.sequence.substr(first.sequence.size() / 2);
    second.qstring = first.qstring.substr(first.qstring.size() / 2);
    second.movement =
            std::vector<std::uint8_t>(first.movement->begin() + 40, first.movement->end());
    first.sequence.resize(first.sequence.size() / 2);
    first.qstring.resize(first.qstring.size() / 2);
    first.movement->resize(40);
    return {first, second};
}

using Pull = std::function<void(Conversation&)>;

// A pull answered with no called block waiting.
void none_pending(Conversation& talk) {
    talk.code(ReplyCode::NONE_PENDING);
}

// The pushes of the first registration (read 1, read 2, the batch), each
// followed by the pull of its pass, answered by `pulls` in order.
Conversation& push_all(Conversation& talk, const std::vector<Pull>& pulls) {
    // Read 1 goes out as two raw blocks and so takes two acceptances, while read 2 and the batch
    // take one each. pulls.at throws std::out_of_range if fewer than three pulls are given.
    talk.code(ReplyCode::RAW_BLOCK_ACCEPTED).code(ReplyCode::RAW_BLOCK_ACCEPTED);
    pulls.at(0)(talk);
    talk.code(ReplyCode::RAW_BLOCK_ACCEPTED);
    pulls.at(1)(talk);
    talk.code(ReplyCode::BATCH_ACCEPTED);
    pulls.at(2)(talk);
    return talk;
}

// The fields are captured by value, so the returned pull stays valid after its argument is gone;
// the same holds for blocks and batch.
Pull block(const CalledBlockFields& fields) {
    return [fields](Conversation& talk) { talk.block(fields); };
}

Pull blocks(const std::vector<CalledBlockFields>& all) {
    return [all](Conversation& talk) {
        for (const auto& fields : all) {
            talk.block(fields);
        }
    };
}

Pull batch(const std::vector<CalledBlockFields>& members) {
    return [members](Conversation& talk) { talk.batch(members); };
}

// The batch, and `count` sub reads of read `parent` shaped by `shape`.
std::vector<CalledBlockFields> batch_with_sub_reads(
        std::uint32_t parent,
        std::uint32_t count,
        const std::function<void(CalledBlockFields&)>& shape) {
    // The members start as reads 3 to 5. Copies of the parent follow with sub tags 1 to count,
    // each altered by shape after its sub tag is set.
    auto members = called_batch();
    for (std::uint32_t sub_tag = 1; sub_tag <= count; ++sub_tag) {
        CalledBlockFields sub = called(parent);
        sub.sub_tag = sub_tag;
        shape(sub);
        members.push_back(sub);
    }
    return members;
}

std::map<std::string, std::string> read_loop_seeds() {
    std::map<std::string, std::string> seeds;
    // Each call builds one full first-registration exchange under the given settings and stores it
    // under its name, replacing any earlier seed of that name.
    const auto seed = [&seeds](const char* name, std::uint8_t settings,
                               const std::vector<Pull>& pulls) {
        Conversation talk(settings);
        seeds[name] = push_all(talk, pulls).bytes();
    };
    seed("all_called", 0,
         {blocks(called_in_two_blocks()), block(called(2)), batch(called_batch())});
    // End of input signalled from the start; the server loses reads 1 and 2,
    // then NO_MORE_DATA goes out.
    {
        // push_all's return is not used here, because one more SUCCESS reply is added after the
        // three pulls.
        Conversation talk(16);
        push_all(talk,
                 {none_pending, [](Conversation& lost) { lost.code(ReplyCode::NONE_PENDING, 1); },
                  batch(called_batch())});
        seeds["lost_reads_and_no_more_data"] = talk.code(ReplyCode::SUCCESS).bytes();
    }
    {
        auto members = called_batch();
        CalledBlockFields sub = called(3);
        sub.sub_tag = 1;
        sub.sequence = "CC";
        sub.qstring = "!!";
        members.push_back(sub);
        seed("sub_read_after_its_parent", 0, {block(called(1)), block(called(2)), batch(members)});
    }
    {
        auto two = called_in_two_blocks();
        two[1].read_tag = 2;
        seed("next_block_of_another_read", 0, {blocks(two), none_pending, none_pending});
    }
    {
        auto two = called_in_two_blocks();
        std::vector<CalledBlockFields> endless{two[0]};
        // A block count that is never reached: eight blocks, indexes 0 to 7, each claim 0xFFFFFFFF
        // blocks in all.
        endless[0].num_blocks = 0xFFFFFFFFU;
        for (std::uint32_t index = 1; index < 8; ++index) {
            endless.push_back(two[1]);
            endless.back().num_blocks = 0xFFFFFFFFU;
            endless.back().block_index = index;
        }
        seed("endless_blocks", 0, {blocks(endless), none_pending, none_pending});
    }
    {
        auto two = called_in_two_blocks();
        // The second block carries 500 letters, while read 1 has only 400 samples.
        two[1].sequence = std::string(500, 'A');
        two[1].qstring = std::string(500, '!');
        seed("text_past_the_samples", 0, {blocks(two), none_pending, none_pending});
    }
    {
        // The block declares a million values of state data but sends an empty vector and no
        // movement rows.
        CalledBlockFields unsent = called(2);
        unsent.block_rows = 0;
        unsent.movement.reset();
        unsent.state_size = 1000000;
        unsent.state_data = std::vector<float>();
        seed("state_data_never_sent", 2, {none_pending, block(unsent), none_pending});
    }
    seed("one_read_under_many_sub_tags", 0,
         {none_pending, none_pending,
          batch(batch_with_sub_reads(3, 40, [](CalledBlockFields&) {}))});
    seed("sub_reads_with_events_never_sent", 0,
         {none_pending, none_pending, batch(batch_with_sub_reads(1, 30, [](CalledBlockFields& sub) {
              sub.movement.reset();
              sub.rle = test_server::RleFields{400, {}, {}, {}, {}, {}, {}};
          }))});
    {
        auto two = called_in_two_blocks();
        two[0].num_blocks = 3;
        two[1].num_blocks = 3;
        // Three blocks are declared but only two are sent, and a stop step falls between them
        // while the second request is out.
        seed("stop_between_blocks", 0,
             {[two](Conversation& talk) { talk.block(two[0]).stop().block(two[1]); }, none_pending,
              none_pending});
    }
    {
        // Failure limit 1: read 1's second block is lost at every
        // registration, so it goes back uncalled at the third; the others,
        // requeued one by one, are called.
        Conversation talk(1 << 2);
        // Each registration accepts read 1's two raw blocks and then loses the link. After two
        // such rounds, reads 2 to 5 are each accepted and answered with their called block.
        talk.code(ReplyCode::RAW_BLOCK_ACCEPTED).link_lost();
        talk.code(ReplyCode::RAW_BLOCK_ACCEPTED).link_lost();
        for (std::uint32_t tag = 2; tag <= 5; ++tag) {
            talk.code(ReplyCode::RAW_BLOCK_ACCEPTED).block(called(tag));
        }
        seeds["push_that_never_completes"] = talk.bytes();
    }
    return seeds;
}

// The called-read target pulls once with reads 1 to 3 (4000 samples each)
// in flight.
std::map<std::string, std::string> called_read_seeds() {
    std::map<std::string, std::string> seeds;
    {
        // Settings 2 sets the state-data flag, so the client asks for state data that the block
        // declares at 100000 values and never sends.
        CalledBlockFields unsent = test_server::toy_called_block(1, 4000);
        unsent.block_rows = 0;
        unsent.movement.reset();
        unsent.state_size = 100000;
        unsent.state_data = std::vector<float>();
        seeds["state_data_never_sent"] = Conversation(2).block(unsent).bytes();
    }
    {
        // Read 1 is whole at 4000 samples, while 40 sub reads all name read 2 under sub tags 1 to
        // 40, each with 200 samples.
        std::vector<CalledBlockFields> members{test_server::toy_called_block(1, 4000)};
        for (std::uint32_t sub_tag = 1; sub_tag <= 40; ++sub_tag) {
            CalledBlockFields sub = test_server::toy_called_block(2, 200);
            sub.sub_tag = sub_tag;
            members.push_back(sub);
        }
        seeds["one_read_under_many_sub_tags"] = Conversation(0).batch(members).bytes();
    }
    {
        // The follow-up block names read 2 with block index 1, while read 1 declared two blocks
        // and is still incomplete.
        CalledBlockFields first = test_server::toy_called_block(1, 4000);
        first.num_blocks = 2;
        CalledBlockFields other = test_server::toy_called_block(2, 4000);
        other.kind = 3;
        other.block_index = 1;
        seeds["next_block_of_another_read"] = Conversation(0).block(first).block(other).bytes();
    }
    {
        // A single block that claims 0xFFFFFFFF blocks, so no later reply can complete it once the
        // input ends.
        CalledBlockFields first = test_server::toy_called_block(1, 4000);
        first.num_blocks = 0xFFFFFFFFU;
        seeds["endless_blocks"] = Conversation(0).block(first).bytes();
    }
    return seeds;
}

bool write_all(const std::string& folder, const std::map<std::string, std::string>& seeds) {
    for (const auto& [name, bytes] : seeds) {
        // The folder must already exist, since the file stream does not create directories.
        // Opening with trunc replaces any earlier seed of the same name.
        std::ofstream file(folder + "/" + name, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // This one check catches a failed open as well as a failed write. Writing stops at the
        // first failure, and files already written stay in place.
        if (!file) {
            std::fprintf(stderr, "cannot write %s/%s\n", folder.c_str(), name.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 marks wrong usage, and 1 marks a failed write.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    // Because && short-circuits, the called-read seeds are not written when any read-loop seed
    // fails.
    return write_all(root + "/read_loop", read_loop_seeds()) &&
                    write_all(root + "/called_read", called_read_seeds())
            ? 0
            : 1;
}
