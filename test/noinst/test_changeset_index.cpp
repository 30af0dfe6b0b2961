#include "sync/changeset_index.hpp"

#include "test/support/changeset_build_util.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace ombix {
namespace {

using sync::ChangesetIndex;
using sync::GlobalObjectID;
using sync::InstructionRange;
using sync::InstructionRanges;
using test::ChangesetBuilder;

// "c:b-e" per range: changeset number in the builder, begin and end slot.
std::string describe(ChangesetBuilder& b, const InstructionRanges& ranges)
{
    std::string out;
    for (const InstructionRange& r : ranges) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(r.changeset - b.changesets().data()) + ":" + std::to_string(r.begin.slot) + "-" +
               std::to_string(r.end.slot);
        if (r.begin.index != 0 || r.end.index != 0)
            out += "!"; // only single-instruction slots are expected here
    }
    return out;
}

GlobalObjectID object(const char* table, uint64_t lo)
{
    return {table, ObjectID(0, lo)};
}

struct ObjectRangesCase {
    const char* name;
    std::function<void(ChangesetBuilder&)> build;
    std::vector<GlobalObjectID> query;
    const char* ranges;
};

const ObjectRangesCase object_cases[] = {
    {"consecutive sets after one selection form one range from the selection",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).set(1, "b", 2).set(1, "a", 3); }, {object("T", 1)},
     "0:0-4"},
    {"another object's instruction in between splits the range",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).set(2, "a", 2).set(1, "a", 3); }, {object("T", 1)},
     "0:0-2 0:3-4"},
    {"a later selection of the same table extends the range it touches",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).table("T").set(1, "a", 2); }, {object("T", 1)},
     "0:0-4"},
    {"an object's creation, writes and erasure",
     [](ChangesetBuilder& b) { b.table("T").create(1).set(1, "a", 1).erase(1).create(2); }, {object("T", 1)},
     "0:0-4"},
    {"a link registers under its target too, with the source's table selection",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).set_link(1, "l", "U", 2); }, {object("U", 2)},
     "0:0-1 0:2-3"},
    {"asking for source and target of a link merges their ranges",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).set_link(1, "l", "U", 2); },
     {object("T", 1), object("U", 2)}, "0:0-3"},
    {"list instructions carry the table and list selections",
     [](ChangesetBuilder& b) { b.table("T").select_list(1, "l").set(2, "a", 1).array_set(0, 5); },
     {object("T", 1)}, "0:0-2 0:3-4"},
    {"a link list element registers under its target with both selections",
     [](ChangesetBuilder& b) { b.table("T").select_list(1, "l", "U").set(2, "a", 1).array_insert_link(0, "U", 7); },
     {object("U", 7)}, "0:0-2 0:3-4"},
    {"a clear is returned for objects it never named",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).clear_table(); }, {object("T", 9)}, "0:0-1 0:2-3"},
    {"a clear beside an object's ranges: touching ranges of separate sources stay apart",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).clear_table(); }, {object("T", 1)}, "0:0-2 0:2-3"},
    {"the table's schema changes come with its objects",
     [](ChangesetBuilder& b) { b.table("T").add_column("a").set(1, "a", 1).table("U").erase_column("b"); },
     {object("T", 1)}, "0:0-3"},
    {"an object across changesets whose intern ids differ",
     [](ChangesetBuilder& b) {
         b.table("T").set(1, "a", 1);
         b.next().table("U").table("T").set(1, "a", 2);
     },
     {object("T", 1)}, "0:0-2 1:1-3"},
    {"an object nobody touched has no ranges", [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1); },
     {object("T", 2)}, ""},
};

TEST(ChangesetIndex, ObjectRanges)
{
    for (const ObjectRangesCase& c : object_cases) {
        SCOPED_TRACE(c.name);
        ChangesetBuilder b;
        c.build(b);
        ChangesetIndex index;
        for (sync::Changeset& changeset : b.changesets())
            index.scan_changeset(changeset);
        InstructionRanges out;
        index.get_object_ranges(c.query.data(), c.query.size(), out);
        EXPECT_EQ(describe(b, out), c.ranges);
    }
}

// A chat's local changeset: message 5 links to conversation 1 and is
// appended to its list, the conversation's title is set, and it is erased.
// What a received instruction on conversation 1 must meet of it.
TEST(ChangesetIndex, ConflictRangesOfAReceivedInstruction)
{
    ChangesetBuilder b;
    b.table("M").set_link(5, "conversation", "C", 1);
    b.table("C").select_list(1, "messages", "M").array_insert_link(0, "M", 5).set(1, "title", 1).erase(1);
    ChangesetIndex index;
    index.scan_changeset(b.back());

    using Type = sync::Instruction::Type;
    const struct {
        const char* name;
        Type type;
        std::vector<GlobalObjectID> ids;
        const char* ranges;
    } cases[] = {
        {"a selection of the list meets only the erasure", Type::SelectField, {object("C", 1)}, "0:2-3 0:6-7"},
        {"a list edit meets the same list's edits and the erasure", Type::ArrayInsert,
         {object("C", 1), object("M", 9)}, "0:2-5 0:6-7"},
        {"a link to the conversation meets only its erasure", Type::Set, {object("M", 9), object("C", 1)},
         "0:2-3 0:6-7"},
        {"a write of the conversation meets everything on it", Type::Set, {object("C", 1)}, "0:0-7"},
        {"its erasure meets the links to it too", Type::EraseObject, {object("C", 1)}, "0:0-7"},
        {"a link list element to a message nobody erased meets nothing", Type::ArrayInsert,
         {object("C", 2), object("M", 5)}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstructionRanges out;
        index.get_conflict_ranges(c.type, c.ids.data(), c.ids.size(), out);
        EXPECT_EQ(describe(b, out), c.ranges);
    }
}

TEST(ChangesetIndex, SchemaRanges)
{
    ChangesetBuilder b;
    b.add_table("T").table("T").add_column("a").add_column("self", type_LinkList, "T");
    b.add_column("out", type_LinkList, "U").table("V").set(1, "a", 1).table("T").erase_column("a");
    ChangesetIndex index;
    index.scan_changeset(b.back());

    const StringData t = "T", u = "U", both[] = {"T", "U"};
    InstructionRanges out;
    index.get_schema_ranges(&t, 1, out);
    EXPECT_EQ(describe(b, out), "0:0-5 0:7-9");
    out.clear();
    // A link column into another table is a schema change of its target too.
    index.get_schema_ranges(&u, 1, out);
    EXPECT_EQ(describe(b, out), "0:1-2 0:4-5");
    out.clear();
    index.get_schema_ranges(both, 2, out);
    EXPECT_EQ(describe(b, out), "0:0-5 0:7-9");
}

TEST(ChangesetIndex, AllRangesSkipChangesetsWithoutSlots)
{
    ChangesetBuilder b;
    b.table("T").set(1, "a", 1).set(2, "a", 1);
    b.next();
    b.next().table("T");
    ChangesetIndex index;
    for (sync::Changeset& changeset : b.changesets())
        index.scan_changeset(changeset);
    InstructionRanges out{{&b.back(), {5, 0}, {6, 0}}};
    index.get_all_ranges(out);
    EXPECT_EQ(describe(b, out), "0:0-3 2:0-1");
}

TEST(ChangesetIndex, ConflictIds)
{
    ChangesetBuilder b;
    b.set_link(1, "l", "U", 2).array_insert_link(0, "X", 3).array_clear().clear_table();
    const sync::Changeset& c = b.back();
    const ChangesetIndex::Context context{"T", ObjectID(0, 9), "L"};
    GlobalObjectID ids[2];

    ASSERT_EQ(ChangesetIndex::get_conflict_ids(c, c.slots()[0].at(0), ids, 2, context), 2u);
    EXPECT_EQ(ids[0], object("T", 1));
    EXPECT_EQ(ids[1], object("U", 2));
    // A list element links into the list's target table, whatever the payload names.
    ASSERT_EQ(ChangesetIndex::get_conflict_ids(c, c.slots()[1].at(0), ids, 2, context), 2u);
    EXPECT_EQ(ids[0], object("T", 9));
    EXPECT_EQ(ids[1], object("L", 3));
    ASSERT_EQ(ChangesetIndex::get_conflict_ids(c, c.slots()[2].at(0), ids, 2, context), 1u);
    EXPECT_EQ(ids[0], object("T", 9));
    EXPECT_EQ(ChangesetIndex::get_conflict_ids(c, c.slots()[3].at(0), ids, 2, context), 0u);
}

TEST(ChangesetIndex, MissingInternIdThrows)
{
    sync::Changeset c;
    c.push_back(sync::Instruction::SelectTable{sync::InternString(3)});
    ChangesetIndex index;
    EXPECT_THROW(index.scan_changeset(c), util::BadOptionalAccess);
}

// Ranges of groups: the end moves to the group's next element, and past its last
// to the next slot.
TEST(ChangesetIndex, AddToRangesWalksGroups)
{
    sync::Changeset c;
    c.push_back(sync::Instruction::ClearTable{});
    c.slots()[0].insert(1, sync::Instruction::ClearTable{});
    c.push_back(sync::Instruction::ClearTable{});
    InstructionRanges ranges;
    ChangesetIndex::add_to_ranges(ranges, c, {0, 0});
    EXPECT_EQ(ranges.back().end, (sync::InstructionPosition{0, 1}));
    ChangesetIndex::add_to_ranges(ranges, c, {0, 1});
    ChangesetIndex::add_to_ranges(ranges, c, {0, 0}); // already covered
    EXPECT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges.back().end, (sync::InstructionPosition{1, 0}));
    ChangesetIndex::add_to_ranges(ranges, c, {1, 0});
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges.back().end, (sync::InstructionPosition{2, 0}));
}

struct MergeCase {
    const char* name;
    std::vector<std::array<size_t, 3>> list; // changeset, begin slot, end slot
    std::vector<std::array<size_t, 3>> run;
    const char* merged;
};

const MergeCase merge_cases[] = {
    {"into an empty list", {}, {{0, 1, 2}, {0, 3, 4}}, "0:1-2 0:3-4"},
    {"a range spanning two joins them", {{0, 0, 2}, {0, 3, 5}}, {{0, 1, 4}}, "0:0-5"},
    {"a range absorbing several up to one beyond it", {{0, 0, 1}, {0, 2, 3}, {0, 4, 5}, {0, 7, 8}}, {{0, 1, 6}},
     "0:0-6 0:7-8"},
    {"touching ranges join", {{0, 0, 2}}, {{0, 2, 3}}, "0:0-3"},
    {"a contained range changes nothing", {{0, 0, 5}}, {{0, 1, 2}}, "0:0-5"},
    {"disjoint ranges interleave by position", {{0, 2, 3}, {0, 6, 7}}, {{0, 0, 1}, {0, 4, 5}, {0, 8, 9}},
     "0:0-1 0:2-3 0:4-5 0:6-7 0:8-9"},
    {"changesets in version order", {{1, 0, 1}}, {{0, 5, 6}, {2, 0, 1}}, "0:5-6 1:0-1 2:0-1"},
    {"a run of several changesets into several",
     {{0, 0, 2}, {2, 0, 1}},
     {{0, 1, 3}, {1, 0, 2}, {2, 1, 2}},
     "0:0-3 1:0-2 2:0-2"},
};

TEST(ChangesetIndex, MergeRanges)
{
    ChangesetBuilder b;
    for (int i = 0; i < 3; ++i) {
        b.next();
        for (int j = 0; j < 10; ++j)
            b.clear_table();
    }
    auto ranges = [&](const std::vector<std::array<size_t, 3>>& spec) {
        InstructionRanges out;
        for (const auto& [c, begin, end] : spec)
            out.push_back({&b.changesets()[c], {begin, 0}, {end, 0}});
        return out;
    };
    for (const MergeCase& c : merge_cases) {
        SCOPED_TRACE(c.name);
        InstructionRanges list = ranges(c.list);
        const InstructionRanges run = ranges(c.run);
        ChangesetIndex::merge_ranges(list, run.data(), run.data() + run.size());
        EXPECT_EQ(describe(b, list), c.merged);
    }
}

} // namespace
} // namespace ombix
