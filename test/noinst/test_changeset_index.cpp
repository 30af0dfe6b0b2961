/*
 * Checks which instruction ranges an index returns for objects, table schemas and received
 * instructions. The table-driven tests build changesets with a ChangesetBuilder, scan them into a
 * ChangesetIndex and compare the answer, turned into text by describe, with a literal such as
 * "0:0-2 0:3-4". Ranges are half-open and refer to a changeset by pointer, so no changeset is
 * added once scanning has begun. Helpers that need no scan are tested directly. The last test
 * keeps one index up to date through random insertions and compares its answers with those of an
 * index scanned from scratch.
 */
#include "sync/changeset_index.hpp"

#include "test/support/changeset_build_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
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
        // The pointer difference is a changeset number only while the range points into b's own
        // contiguous storage, so b must be the builder whose changesets were scanned.
        out += std::to_string(r.changeset - b.changesets().data()) + ":" + std::to_string(r.begin.slot) + "-" +
               std::to_string(r.end.slot);
        if (r.begin.index != 0 || r.end.index != 0)
            out += "!"; // only single-instruction slots are expected here
    }
    return out;
}

GlobalObjectID object(const char* table, uint64_t lo)
{
    // The high half of the id is 0, as in the ids the builder makes from a bare number:
    // object("T", 1) is the object that set(1, ...) writes while T is selected.
    return {table, ObjectID(0, lo)};
}

// One row of the table below: build fills a fresh builder, query holds the objects asked for in a
// single call, and ranges is the expected answer in the form describe writes, empty when nothing
// may be returned.
struct ObjectRangesCase {
    const char* name;
    std::function<void(ChangesetBuilder&)> build;
    std::vector<GlobalObjectID> query;
    const char* ranges;
};

// Every builder call here appends one instruction in a slot of its own, so slots count the calls.
// In the second case the selection is slot 0 and the writes are slots 1, 2 and 3; object 1 owns
// slots 1 and 3, and the selection at 0 is adjacent to the first of them, which gives 0-2 and 3-4.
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
         // U is interned first here, so T gets another intern id than in changeset 0. The object
         // must be found by table name, not by id. U's selection in slot 0 stays out of the
         // answer, hence 1:1-3.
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
        // Scanning starts after the whole build: adding a changeset could move the earlier ones,
        // and the ranges hold pointers to them.
        for (sync::Changeset& changeset : b.changesets())
            index.scan_changeset(changeset);
        InstructionRanges out;
        index.get_object_ranges(c.query.data(), c.query.size(), out);
        EXPECT_EQ(describe(b, out), c.ranges);
    }
}

// A changeset's first table name is compared with the one owned last, a word
// at a time for 8 to 16 bytes: names of one size apart in any byte are two
// tables.
TEST(ChangesetIndex, TablesWhoseNamesDifferInOneByteStayApart)
{
    // 8, 12 and 16 cover both ends and the middle of the sizes compared by words; 7 and 17 lie
    // just outside on either side.
    for (const size_t size : {7, 8, 12, 16, 17}) {
        // The first, middle and last byte are changed in turn, so a comparison that leaves out
        // some part of the name at either end or in the centre is noticed.
        for (const size_t at : {size_t(0), size / 2, size - 1}) {
            const std::string first(size, 'n');
            std::string second = first;
            second[at] = 'm';
            SCOPED_TRACE(first + " " + second);
            ChangesetBuilder b;
            b.table(first.c_str()).set(1, "a", 1);
            b.next().table(second.c_str()).set(1, "a", 2);
            // Returning to the first name after the second checks that a table seen earlier is
            // found again, not just the one owned last. Were the names confused, the answer for
            // one table would also hold ranges of the other.
            b.next().table(first.c_str()).set(1, "a", 3);
            ChangesetIndex index;
            for (sync::Changeset& changeset : b.changesets())
                index.scan_changeset(changeset);
            const std::pair<const std::string*, const char*> expected[] = {{&first, "0:0-2 2:0-2"},
                                                                             {&second, "1:0-2"}};
            for (const auto& [table, ranges] : expected) {
                // The object id is the same in both tables, so the table name alone decides which
                // changesets are returned.
                const GlobalObjectID id{*table, ObjectID(0, 1)};
                InstructionRanges out;
                index.get_object_ranges(&id, 1, out);
                EXPECT_EQ(describe(b, out), ranges);
            }
        }
    }
}

// A chat's local changeset: message 5 links to conversation 1 and is
// appended to its list, the conversation's title is set, and it is erased.
// What a received instruction on conversation 1 must meet of it.
TEST(ChangesetIndex, ConflictRangesOfAReceivedInstruction)
{
    ChangesetBuilder b;
    // Slots, for reading the ranges below: 0 selects M, 1 sets the link, 2 selects C, 3 selects
    // the list, 4 inserts the element, 5 sets the title and 6 erases the conversation.
    b.table("M").set_link(5, "conversation", "C", 1);
    b.table("C").select_list(1, "messages", "M").array_insert_link(0, "M", 5).set(1, "title", 1).erase(1);
    ChangesetIndex index;
    index.scan_changeset(b.back());

    using Type = sync::Instruction::Type;
    // ids lists the object the instruction works on first and the target of its link, if it has
    // one, second. The type decides what the first id meets, while a link target meets erasures
    // alone. So the list edit gets slots 2 to 4 and the erasure in 6 but not the title in 5, and
    // message 5 as a target meets nothing although slots 1 and 4 mention it.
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
    // Slots: 0 adds T, 1 selects it, 2 to 4 add its three columns, 5 and 6 select V and write to
    // it, 7 selects T again and 8 erases a column. T's schema is therefore 0-5 and 7-9, with the
    // data write to V left out.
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
    // U's ranges, 1-2 and 4-5, lie inside T's first one, so asking for both tables gives the same
    // text as asking for T: overlapping answers are merged, not listed twice.
    index.get_schema_ranges(both, 2, out);
    EXPECT_EQ(describe(b, out), "0:0-5 0:7-9");
}

TEST(ChangesetIndex, AllRangesSkipChangesetsWithoutSlots)
{
    ChangesetBuilder b;
    b.table("T").set(1, "a", 1).set(2, "a", 1);
    // Changeset 1 stays empty. It must not show up as an empty range such as 1:0-0 between the
    // other two.
    b.next();
    b.next().table("T");
    ChangesetIndex index;
    for (sync::Changeset& changeset : b.changesets())
        index.scan_changeset(changeset);
    // The list starts with a range that is not part of the answer, in a slot the last changeset
    // does not have. It is gone from the expected text because get_all_ranges replaces the
    // contents of the list.
    InstructionRanges out{{&b.back(), {5, 0}, {6, 0}}};
    index.get_all_ranges(out);
    EXPECT_EQ(describe(b, out), "0:0-3 2:0-1");
}

TEST(ChangesetIndex, ConflictIds)
{
    ChangesetBuilder b;
    // No table or list is selected in this changeset; what the selections would have provided
    // comes from the context passed with each call.
    b.set_link(1, "l", "U", 2).array_insert_link(0, "X", 3).array_clear().clear_table();
    const sync::Changeset& c = b.back();
    // T is the selected table, object 9 the owner of the selected list and L the table that list
    // links to. The letters differ from the payloads' U and X, so each id below shows which source
    // it was taken from.
    const ChangesetIndex::Context context{"T", ObjectID(0, 9), "L"};
    GlobalObjectID ids[2];

    // A link set on an object yields the written object, in the context's table, and then the
    // target, whose table does come from the payload in this case.
    ASSERT_EQ(ChangesetIndex::get_conflict_ids(c, c.slots()[0].at(0), ids, 2, context), 2u);
    EXPECT_EQ(ids[0], object("T", 1));
    EXPECT_EQ(ids[1], object("U", 2));
    // A list element links into the list's target table, whatever the payload names.
    ASSERT_EQ(ChangesetIndex::get_conflict_ids(c, c.slots()[1].at(0), ids, 2, context), 2u);
    EXPECT_EQ(ids[0], object("T", 9));
    EXPECT_EQ(ids[1], object("L", 3));
    // Clearing a list concerns its owner alone, and clearing a table names no object at all, so
    // the counts go down to 1 and then 0.
    ASSERT_EQ(ChangesetIndex::get_conflict_ids(c, c.slots()[2].at(0), ids, 2, context), 1u);
    EXPECT_EQ(ids[0], object("T", 9));
    EXPECT_EQ(ChangesetIndex::get_conflict_ids(c, c.slots()[3].at(0), ids, 2, context), 0u);
}

TEST(ChangesetIndex, MissingInternIdThrows)
{
    sync::Changeset c;
    // Nothing was interned in this changeset, so id 3 refers to no string. The scan has to resolve
    // the name of the selected table and must throw when it can't.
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
    // Slot 0 now holds a group of two, which makes the positions in order 0.0, 0.1 and 1.0.
    c.slots()[0].insert(1, sync::Instruction::ClearTable{});
    c.push_back(sync::Instruction::ClearTable{});
    InstructionRanges ranges;
    ChangesetIndex::add_to_ranges(ranges, c, {0, 0});
    EXPECT_EQ(ranges.back().end, (sync::InstructionPosition{0, 1}));
    // 0.1 is where the range ends, so the range grows in place. The group has no third element,
    // and the end moves on to 1.0 instead of 0.2.
    ChangesetIndex::add_to_ranges(ranges, c, {0, 1});
    ChangesetIndex::add_to_ranges(ranges, c, {0, 0}); // already covered
    EXPECT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges.back().end, (sync::InstructionPosition{1, 0}));
    ChangesetIndex::add_to_ranges(ranges, c, {1, 0});
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges.back().end, (sync::InstructionPosition{2, 0}));
}

// Both lists are given as triples in ascending order without overlaps; run is merged into list,
// and merged is the resulting list as describe writes it.
struct MergeCase {
    const char* name;
    std::vector<std::array<size_t, 3>> list; // changeset, begin slot, end slot
    std::vector<std::array<size_t, 3>> run;
    const char* merged;
};

// In the third case the run's 1-6 touches 0-1, swallows 2-3 and 4-5 and ends before 7-8, so one
// range 0-6 replaces three and the last survives. Ranges that merely touch are joined as well.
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
    // Turns triples into ranges on slot boundaries, with index 0 at both ends, which is what
    // describe expects.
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

// A merge inserts instructions into a local changeset (before an erasure, the
// erasure of each list element linking to the erased object; before a column's
// addition, its erasure), interning names that may move the changeset's string
// buffer. The index brought up to date changeset by changeset must answer every
// question as an index scanned afresh does, positions inside slots included.
namespace rescan {

using sync::Instruction;
using sync::InternString;

// The first three names start every changeset's pool; the long one moves a
// buffer when first interned.
const char* const tables[] = {"A", "B", "C", "a_table_whose_name_outgrows_a_small_string_buffer"};
const char* const fields[] = {"l", "m", "v"};

// Source of random instructions, drawn from few names and objects so that they often concern the
// same things. Its state is the generator alone, so a seed repeats a whole run. The pool argument
// limits the table names: 3 leaves out the long one, 4 lets it in.
struct World {
    std::mt19937_64 random;
    size_t below(size_t n)
    {
        // n must not be 0, as it is the divisor.
        return size_t(random() % n);
    }
    ObjectID object()
    {
        // Gives 1 to 4, the same ids that answers asks about.
        return ObjectID(0, 1 + below(4));
    }
    InternString table(sync::Changeset& c, size_t pool)
    {
        return c.intern_string(tables[below(pool)]);
    }
    InternString field(sync::Changeset& c)
    {
        return c.intern_string(fields[below(3)]);
    }

    // Draws one instruction without regard to what precedes it, so a write may come before any
    // selection. Two of the fourteen numbers select a table, making that twice as likely as any
    // other single case.
    Instruction instruction(sync::Changeset& c, size_t pool)
    {
        using I = Instruction;
        // Built before the choice is made, so every call interns a table name in c, even when the
        // instruction chosen carries no link.
        const sync::Payload link(sync::Payload::Link{object(), table(c, pool)});
        switch (below(14)) {
            case 0:
            case 1:
                return I::SelectTable{table(c, pool)};
            case 2:
                return I::SelectField{object(), field(c), table(c, pool)};
            case 3:
                return I::CreateObject{sync::Payload(), object(), false};
            case 4:
                return I::EraseObject{object()};
            case 5:
                return I::Set{sync::Payload(int64_t(below(9))), object(), field(c)};
            case 6:
                return I::Set{link, object(), field(c)};
            case 7:
                return I::ArrayInsert{link, uint32_t(below(3)), 3};
            case 8:
                return I::ArraySet{sync::Payload(int64_t(1)), uint32_t(below(3)), 3};
            case 9:
                return I::ArrayErase{uint32_t(below(3)), 3, false};
            case 10:
                return I::ClearTable{};
            case 11: {
                I::AddColumn add;
                add.field = field(c);
                add.type = below(2) == 0 ? type_Int : type_LinkList;
                add.link_target_table = add.type == type_Int ? InternString::npos : table(c, pool);
                return add;
            }
            case 12:
                return I::EraseColumn{field(c)};
            default: {
                I::AddTable add;
                add.table = table(c, pool);
                return add;
            }
        }
    }
};

std::string position(sync::InstructionPosition p)
{
    return std::to_string(p.slot) + "." + std::to_string(p.index);
}

// Unlike describe, this writes the index inside a slot too, since insertions turn slots into
// groups and ranges may then begin or end within one.
std::string ranges_text(ChangesetBuilder& b, const InstructionRanges& ranges)
{
    std::string out;
    for (const InstructionRange& r : ranges)
        out += " " + std::to_string(r.changeset - b.changesets().data()) + ":" + position(r.begin) + "-" +
               position(r.end);
    return out;
}

// The answer to every question about every name and object of the world.
std::string answers(ChangesetBuilder& b, const ChangesetIndex& index)
{
    using Type = Instruction::Type;
    std::string out;
    InstructionRanges ranges;
    // Writes the answer next to its question and empties the list, so no answer leaks into the
    // next one.
    auto add = [&](const std::string& question) {
        out += question + ":" + ranges_text(b, ranges) + "\n";
        ranges.clear();
    };
    for (const char* table : tables) {
        const StringData name = table;
        index.get_schema_ranges(&name, 1, ranges);
        add(std::string("schema ") + table);
        index.get_clear_ranges(name, ranges);
        add(std::string("clears ") + table);
        for (uint64_t lo = 1; lo <= 4; ++lo) {
            const GlobalObjectID id{name, ObjectID(0, lo)};
            const std::string which = std::string(table) + std::to_string(lo);
            index.get_object_ranges(&id, 1, ranges);
            add("object " + which);
            // A selection meets the erasures, a list edit the list's edits too.
            index.get_conflict_ranges(Type::SelectField, &id, 1, ranges);
            add("erasures " + which);
            index.get_conflict_ranges(Type::ArrayInsert, &id, 1, ranges);
            add("list edits " + which);
        }
    }
    index.get_all_ranges(ranges);
    add("all");
    return out;
}

TEST(ChangesetIndex, RescanAfterInsertionsAnswersAsAFreshScan)
{
    const uint64_t first = test::test_seed();
    for (uint64_t seed = first; seed < first + 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        World world{std::mt19937_64(seed)};
        ChangesetBuilder b;
        for (int c = 0; c < 6; ++c) {
            sync::Changeset& changeset = b.next().back();
            // At least one instruction is added, because each step below picks a slot with
            // below(), which can't take a count of 0.
            for (size_t i = 0, n = 1 + world.below(14); i < n; ++i)
                changeset.push_back(world.instruction(changeset, 3));
        }
        ChangesetIndex index;
        for (sync::Changeset& changeset : b.changesets())
            index.scan_changeset(changeset);

        for (int step = 0; step < 30; ++step) {
            sync::Changeset& changeset = b.changesets()[world.below(b.changesets().size())];
            const size_t slot = world.below(changeset.slots().size());
            // The position may equal the size of the group, so insertions also happen behind its
            // last instruction.
            const size_t at = world.below(changeset.slots()[slot].size() + 1);
            // Holds what this changeset alone contributed before the change. It has to be scanned
            // before anything is inserted, as rescan_changeset is given it as the old state.
            ChangesetIndex before;
            before.scan_changeset(changeset);
            std::vector<Instruction> inserted;
            if (world.below(2) == 0) {
                // As the erasure of a list element linking to an erased object.
                const InternString erased_table = world.table(changeset, 4);
                // The last instruction selects the erased object's table again, because the first
                // one moved the selection away and whatever follows may rely on it.
                inserted = {Instruction::SelectTable{world.table(changeset, 4)},
                            Instruction::SelectField{world.object(), world.field(changeset), erased_table},
                            Instruction::ArrayErase{0, 1, true}, Instruction::SelectTable{erased_table}};
            }
            else {
                for (size_t i = 0, n = 1 + world.below(3); i < n; ++i)
                    inserted.push_back(world.instruction(changeset, 4));
            }
            // Adding i keeps the new instructions in order. They go into an existing slot, so
            // later slots keep their numbers while positions inside this one shift.
            for (size_t i = 0; i < inserted.size(); ++i)
                changeset.slots()[slot].insert(at + i, inserted[i]);
            index.rescan_changeset(changeset, before);

            ChangesetIndex fresh;
            for (sync::Changeset& c : b.changesets())
                fresh.scan_changeset(c);
            // Stops at the first difference, since later steps would build on an index already
            // known to be wrong.
            ASSERT_EQ(answers(b, index), answers(b, fresh)) << "after step " << step;
        }
    }
}

} // namespace rescan

} // namespace
} // namespace ombix
