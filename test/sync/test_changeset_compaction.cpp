/*
 * Compacts small batches and checks which instructions are left. Each table row builds its
 * changesets with ChangesetBuilder, has them compacted in place as one batch and compares the
 * surviving slot numbers with the expected text. Two further tests take a compacted changeset
 * through encoding and parsing, and feed compaction an instruction whose string id is not bound.
 */
#include "sync/changeset_compaction.hpp"

#include "sync/changeset_parser.hpp"
#include "test/support/changeset_build_util.hpp"
#include "test/support/changeset_test_util.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ombix {
namespace {

using test::ChangesetBuilder;

struct CompactionCase {
    const char* name;
    std::function<void(ChangesetBuilder&)> build;
    // Slots are numbered from 0 in each changeset, and survivors keep the number they had before
    // compaction, so gaps show what was removed.
    const char* left; ///< slots left, changesets apart by " | "
};

// Each builder call adds one slot. In the first row slot 0 selects the table, 1 creates, 2 sets
// and 3 erases, so "0" says that the whole life of the object is gone; in the second, "0 1 3" says
// that only the set went.
const CompactionCase compaction_cases[] = {
    // Erased objects.
    {"created, set and erased without key: only the table selection stays",
     [](ChangesetBuilder& b) { b.table("T").create(1).set(1, "a", 1).erase(1); }, "0"},
    {"with a primary key the creation and erasure stay",
     [](ChangesetBuilder& b) { b.table("T").create(1, true).set(1, "a", 1).erase(1); }, "0 1 3"},
    {"an object a survivor links to keeps its creation and erasure",
     [](ChangesetBuilder& b) { b.table("T").create(1).create(2).set_link(2, "l", "T", 1).erase(1); },
     "0 1 2 3 4"},
    {"when the linking object goes first, both vanish with the link",
     [](ChangesetBuilder& b) { b.table("T").create(1).create(2).set_link(2, "l", "T", 1).erase(2).erase(1); },
     "0"},
    {"a link list element from a survivor also holds on to the target",
     [](ChangesetBuilder& b) {
         // The link sits in slot 4, in a list of object 2, which is not erased. Dropping the
         // creation of object 1 would leave that insertion pointing at an object that does not
         // exist.
         b.table("T").create(1).create(2).select_list(2, "l", "T").array_insert_link(0, "T", 1).erase(1);
     },
     "0 1 2 3 4 5"},
    {"the lists of an erased object go with it",
     [](ChangesetBuilder& b) { b.table("T").create(1).select_list(1, "l").array_set(0, 1).array_clear().erase(1); },
     "0"},
    {"an object not created in the batch loses its writes but keeps its erasure",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).add_integer(1, "a", 2).erase(1); }, "0 3"},
    {"an object created twice keeps its creations and erasure",
     [](ChangesetBuilder& b) { b.table("T").create(1).set(1, "a", 1).create(1).erase(1); }, "0 1 3 4"},
    {"erasing an object the batch has not touched changes nothing",
     [](ChangesetBuilder& b) { b.table("T").erase(5); }, "0 1"},
    {"the same id in another table is another object",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).table("U").erase(1); }, "0 1 2 3"},
    {"an erasure in a later changeset, whose intern ids differ, finds the object",
     [](ChangesetBuilder& b) {
         // Slots 1 and 2 here and the erasure in slot 2 of the next changeset all go. Selecting U
         // first shifts the ids there, so tables have to be matched by their text and not by id.
         b.table("T").create(1).set(1, "a", 1);
         b.next().table("U").table("T").erase(1);
     },
     "0 | 0 1"},
    {"a set after the erasure belongs to a new record and stays",
     [](ChangesetBuilder& b) { b.table("T").create(1).erase(1).set(1, "a", 1); }, "0 3"},

    // Cleared tables.
    {"a clear drops the writes and the unreferenced creations of its table, and stays",
     [](ChangesetBuilder& b) { b.table("T").create(1).set(1, "a", 1).set(2, "a", 2).clear_table(); }, "0 4"},
    {"a clear leaves other tables alone",
     [](ChangesetBuilder& b) { b.table("U").set(1, "a", 1).table("T").set(1, "a", 1).clear_table(); },
     "0 1 2 4"},
    {"an object of a cleared table linked from another table keeps its creation",
     [](ChangesetBuilder& b) {
         // T is selected again before the clear, since a clear acts on the selected table. The
         // link in slot 4 needs its target when it is applied, so the creation in slot 1 has to
         // stay although the clear removes the object later.
         b.table("T").create(1).table("U").create(2).set_link(2, "l", "T", 1).table("T").clear_table();
     },
     "0 1 2 3 4 5 6"},
    {"with a primary key a cleared object keeps its creation",
     [](ChangesetBuilder& b) { b.table("T").create(1, true).set(1, "a", 1).clear_table(); }, "0 1 3"},

    // Overwritten fields.
    {"of two sets of one field only the second stays",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).set(1, "a", 2); }, "0 2"},
    {"an added integer between two sets keeps both",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).add_integer(1, "a", 5).set(1, "a", 2); }, "0 1 2 3"},
    {"an inserted substring between two sets keeps both",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).insert_substring(1, "a").set(1, "a", 2); },
     "0 1 2 3"},
    {"an added integer on another field keeps nothing extra",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).add_integer(1, "b", 5).set(1, "a", 2); }, "0 2 3"},
    {"only the overwritten field's earlier set goes",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).set(1, "b", 2).set(1, "a", 3); }, "0 2 3"},
    {"sets of one field on different objects all stay",
     [](ChangesetBuilder& b) { b.table("T").set(1, "a", 1).set(2, "a", 2).table("U").set(1, "a", 3); },
     "0 1 2 3 4"},
    {"two sets of one list element both stay",
     [](ChangesetBuilder& b) { b.table("T").select_list(1, "l").array_set(0, 1).array_set(0, 2); }, "0 1 2 3"},
    {"a changeset without repetitions or erasures keeps everything",
     [](ChangesetBuilder& b) {
         // Schema instructions, sets of two different fields and a list edit: none makes another
         // superfluous, so all nine slots stay.
         b.add_table("T").table("T").add_column("a").create(1).set(1, "a", 1).set(1, "b", 2).select_list(1, "l")
             .array_set(0, 1).erase_column("b");
     },
     "0 1 2 3 4 5 6 7 8"},

    // Timestamps across changesets.
    {"a later timestamp overwrites an earlier one",
     [](ChangesetBuilder& b) {
         // The number given to next is the changeset's timestamp. The set stamped 10 replaces the
         // one stamped 5, but the table selection before the removed set stays.
         b.next(5).table("T").set(1, "a", 1);
         b.next(10).table("T").set(1, "a", 2);
     },
     "0 | 0 1"},
    {"equal timestamps: the later changeset wins",
     [](ChangesetBuilder& b) {
         // A tie goes to the order in the batch, so an earlier set is removed when its stamp is
         // lower or equal.
         b.next(7).table("T").set(1, "a", 1);
         b.next(7).table("T").set(1, "a", 2);
     },
     "0 | 0 1"},
    {"an earlier timestamp never removes a later one",
     [](ChangesetBuilder& b) {
         // The second set has the older stamp, so it may not replace the first, and both stay for
         // the receiver.
         b.next(10).table("T").set(1, "a", 1);
         b.next(5).table("T").set(1, "a", 2);
     },
     "0 1 | 0 1"},
    {"the later set is compared with the last one kept, not the first",
     [](ChangesetBuilder& b) {
         // The set stamped 7 removes the one stamped 5, the last one kept, and leaves the one
         // stamped 10. Compared with the first set only, 7 would lose to 10 and the set stamped 5
         // would stay.
         b.next(10).table("T").set(1, "a", 1);
         b.next(5).table("T").set(1, "a", 2);
         b.next(7).table("T").set(1, "a", 3);
     },
     "0 1 | 0 | 0 1"},
};

TEST(ChangesetCompaction, Scenarios)
{
    for (const CompactionCase& c : compaction_cases) {
        SCOPED_TRACE(c.name);
        ChangesetBuilder b;
        c.build(b);
        // All changesets of the row go in one call, because erasures and overwrites are also
        // matched across changesets.
        sync::compact_changesets(b.changesets().data(), b.changesets().size());
        EXPECT_EQ(b.left(), c.left);
    }
}

// The upload path: parse, compact, encode. Erased slots write nothing, and what
// is left reads back in its order.
TEST(ChangesetCompaction, CompactedChangesetEncodesWithoutErasedInstructions)
{
    ChangesetBuilder b;
    // Seven slots: the creation, set and erasure of object 1 go, and so does the first of the two
    // sets on object 2, which leaves slots 0, 4 and 6.
    b.table("T").create(1).set(1, "a", 1).erase(1).create(2).set(2, "a", 1).set(2, "a", 2);
    sync::Changeset parsed;
    const std::string bytes = test::encode(b.back());
    test::BlockInputStream input(bytes, bytes.size());
    // Compaction works on the parsed changeset and not on the builder's, so the string ids are
    // those that came out of the bytes.
    sync::parse_changeset(input, parsed);

    sync::compact_changesets(&parsed, 1);
    const std::string compacted = test::encode(parsed);
    sync::Changeset reread;
    test::BlockInputStream again(compacted, compacted.size());
    sync::parse_changeset(again, reread);

    ChangesetBuilder expected;
    expected.table("T").create(2).set(2, "a", 2);
    expected.back().intern_string("a");
    EXPECT_LT(compacted.size(), bytes.size());
    // The expected changeset is built from the surviving instructions alone, so an erased slot
    // that left something in the encoding would show up here.
    EXPECT_EQ(test::changeset_difference(reread, expected.back()), "");
}

TEST(ChangesetCompaction, MissingInternIdThrows)
{
    sync::Changeset c;
    // Nothing was interned, so id 7 has no text; compaction has to throw instead of treating the
    // table as unnamed.
    c.push_back(sync::Instruction::SelectTable{sync::InternString(7)});
    EXPECT_THROW(sync::compact_changesets(&c, 1), util::BadOptionalAccess);
}

} // namespace
} // namespace ombix
