/*
 * Exercises the changeset container and the values it holds. Strings are interned as ranges into
 * one shared byte buffer, and instructions refer to them by id. Instructions live in slots, each
 * holding either a single instruction or a group of any size, so a position is a slot index plus
 * an index within the slot. Edits inside one slot leave the positions in other slots alone, and
 * iteration flattens the slots while passing over empty groups.
 */
#include "sync/changeset.hpp"

#include "core/util/optional.hpp"
#include "test/support/message_of.hpp"

#include <vector>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

namespace {

Instruction select_table(uint32_t id)
{
    return Instruction::SelectTable{InternString(id)};
}

// Walks with explicit iterators because the position belongs to the iterator, not to the
// instruction it yields.
std::vector<InstructionPosition> positions(const Changeset& changeset)
{
    std::vector<InstructionPosition> result;
    for (auto it = changeset.begin(); it != changeset.end(); ++it)
        result.push_back(it.position());
    return result;
}

} // namespace

TEST(Changeset, InterningReusesEqualBytesButNeverNull)
{
    Changeset c;
    EXPECT_TRUE(c.intern_strings().empty());
    EXPECT_EQ(c.string_buffer().size(), 0u);

    const InternString a = c.intern_string("class_Person");
    const InternString b = c.intern_string("name");
    EXPECT_EQ(a, InternString(0));
    EXPECT_EQ(b, InternString(1));
    EXPECT_EQ(c.intern_string("class_Person"), a);
    // 12 bytes for the first text and 4 for the second; the repeated one added none.
    EXPECT_EQ(c.string_buffer().size(), 16u); // each text's bytes appended once
    EXPECT_EQ(c.get_string(c.get_intern_string(b)), "name");

    // Null strings are not matched with each other, so each call makes a new entry of size 0.
    const InternString null_1 = c.intern_string(StringData());
    const InternString null_2 = c.intern_string(StringData());
    EXPECT_NE(null_1, null_2);
    EXPECT_EQ(c.get_intern_string(null_1).size, 0u);
    // The empty string takes whichever entry of size 0 it finds.
    const InternString empty = c.intern_string("");
    EXPECT_TRUE(empty == null_1 || empty == null_2);
    // Two texts and two nulls; the empty string reused an entry instead of adding a fifth.
    EXPECT_EQ(c.intern_strings().size(), 4u);
}

TEST(Changeset, InterningAfterSparseIdsDoesNotRebindAnId)
{
    // A parsed changeset may bind any ids; a newly interned string must not
    // take one of them over.
    Changeset c;
    c.string_buffer().append("ab", 2);
    // With ids 1 and 2 bound and 0 left out, an id taken from the number of bound strings would be
    // 2 and would clash.
    c.set_intern_string(InternString(1), StringBufferRange{0, 1});
    c.set_intern_string(InternString(2), StringBufferRange{1, 1});
    const InternString added = c.intern_string("new");
    EXPECT_NE(added, InternString(1));
    EXPECT_NE(added, InternString(2));
    EXPECT_EQ(c.get_string(c.get_intern_string(InternString(1))), "a");
    EXPECT_EQ(c.get_string(c.get_intern_string(added)), "new");
}

TEST(Changeset, LookupsOutsideTheTablesFail)
{
    Changeset c;
    c.intern_string("abc");
    const auto bad = [&](auto f) { return test::message_of<util::BadOptionalAccess>(f); };
    // Only id 0 exists, so 1 is the first id past the table.
    EXPECT_EQ(bad([&] { c.get_intern_string(InternString(1)); }), "bad optional access");
    EXPECT_EQ(c.get_string(StringBufferRange{1, 2}), "bc"); // ends exactly at the buffer's end
    EXPECT_EQ(bad([&] { c.get_string(StringBufferRange{1, 3}); }), "bad optional access");
    // A range of size 0 still fails when it starts beyond the 3 bytes of the buffer.
    EXPECT_EQ(bad([&] { c.get_string(StringBufferRange{4, 0}); }), "bad optional access");
    // Added in 32 bits, offset and size wrap round to 1, which would look like a valid end.
    EXPECT_EQ(bad([&] { c.get_string(StringBufferRange{0xffffffff, 2}); }), "bad optional access");
}

TEST(Changeset, SlotEditsKeepOtherPositions)
{
    Changeset c;
    EXPECT_EQ(c.begin(), c.end());
    for (uint32_t i = 0; i < 3; ++i)
        c.push_back(select_table(i));

    // Erasing the only instruction of slot 0 leaves an empty group there.
    c.slots()[0].erase(0);
    EXPECT_TRUE(c.slots()[0].is_group());
    EXPECT_EQ(c.slots()[0].size(), 0u);
    // The empty slot keeps its place, so the others are still slots 1 and 2 and do not move down.
    EXPECT_EQ(positions(c), (std::vector<InstructionPosition>{{1, 0}, {2, 0}}));

    // Inserting at 1 of a plain slot: the held instruction, then the new one.
    c.slots()[1].insert(1, select_table(7));
    EXPECT_EQ(positions(c), (std::vector<InstructionPosition>{{1, 0}, {1, 1}, {2, 0}}));
    EXPECT_EQ(c.get({1, 0}), select_table(1));
    EXPECT_EQ(c.get({1, 1}), select_table(7));
    // Inserting at 0 puts the new instruction first and moves the held one to index 1.
    c.slots()[2].insert(0, select_table(8));
    EXPECT_EQ(c.get({2, 0}), select_table(8));
    EXPECT_EQ(c.get({2, 1}), select_table(2));

    std::vector<Instruction> seen(c.begin(), c.end());
    EXPECT_EQ(seen, (std::vector<Instruction>{select_table(1), select_table(7), select_table(8), select_table(2)}));
}

TEST(Changeset, SlotCopiesTheGroupAndMoveLeavesAnEmptyGroup)
{
    InstructionSlot slot(select_table(1));
    slot.insert(1, select_table(2));
    InstructionSlot copy(slot);
    // The copy has its own group, so a write to it must not reach the source.
    copy.at(0) = select_table(9);
    EXPECT_EQ(slot.at(0), select_table(1));

    InstructionSlot moved(std::move(slot));
    EXPECT_EQ(moved.size(), 2u);
    // A moved-from slot has a defined state, an empty group, which iteration skips.
    EXPECT_TRUE(slot.is_group());
    EXPECT_EQ(slot.size(), 0u);

    InstructionSlot plain(select_table(3));
    // Assigning a plain slot replaces the whole group of two and turns the target back into a
    // plain slot.
    moved = plain;
    EXPECT_FALSE(moved.is_group());
    EXPECT_EQ(moved.at(0), select_table(3));
    copy = std::move(plain);
    EXPECT_EQ(copy.size(), 1u);
    EXPECT_EQ(plain.size(), 0u);
}

TEST(Instruction, EqualityComparesTypeAndEveryField)
{
    Instruction::Set set;
    set.payload = Payload(int64_t(5));
    set.object = ObjectID(1, 2);
    set.field = InternString(3);
    // Keeps the values as they are now; the later changes to set do not reach it.
    Instruction a = set;
    EXPECT_EQ(a, Instruction(set));
    set.is_default = true;
    EXPECT_NE(a, Instruction(set));
    // Put back so that the next comparison differs in the payload alone.
    set.is_default = false;
    set.payload = Payload(true);
    EXPECT_NE(a, Instruction(set));
    // Same two numbers, so only the instruction type tells them apart.
    EXPECT_NE(Instruction(Instruction::ArrayMove{1, 2}), Instruction(Instruction::ArraySwap{1, 2}));
    EXPECT_EQ(Payload(StringBufferRange{0, 3}), Payload(StringBufferRange{0, 3}));
    EXPECT_NE(Payload(StringBufferRange{0, 3}), Payload(StringBufferRange{0, 3}, true));
    EXPECT_TRUE(Payload::implicitly_nullified_link().is_null());
    // Both stand for null, yet equality keeps a nullified link distinct from a default payload.
    EXPECT_NE(Payload::implicitly_nullified_link(), Payload());
}
