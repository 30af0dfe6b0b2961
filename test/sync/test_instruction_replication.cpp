/*
 * Checks which sync instructions are recorded for changes made to core tables, and which changes
 * are refused. Most tests pass a lambda to commit_lines, which commits it and decodes the stored
 * changeset into text lines; these are compared as a whole, so a missing, extra or reordered
 * instruction fails. The tests of refusals and of direct calls to the recorder stay inside one
 * write transaction instead, look at the encoder or the uncommitted log, and roll back. Objects
 * print as {high-low} in hex: keyless ones are numbered from 0 in each table, while an integer key
 * is itself the low half. Many calls use bare column and row numbers, which hold only while the
 * fixtures create columns and objects in their present order.
 */
#include "sync/instruction_replication.hpp"

#include "core/table/descriptor.hpp"
#include "core/table/link_view.hpp"
#include "sync/object.hpp"
#include "sync/transform_error.hpp"
#include "test/support/applier_test_util.hpp"
#include "test/support/message_of.hpp"
#include "test/support/sync_history_test_util.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;
using Lines = std::vector<std::string>;

namespace {

// Passed as the target row of set_link, this writes a null link.
constexpr size_t npos = Table::npos;

// Runs `writes` in one write transaction, commits, and answers the changeset
// the history stored for it.
Lines commit_lines(test::SyncFile& file, const std::function<void(Group&)>& writes)
{
    // The write transaction must be committed before anything can be read back: the history is
    // asked for the changeset by the version that commit returns. An exception from `writes`
    // leaves before the commit, so lambdas passed here should contain only changes that are
    // accepted.
    Group& group = file.sg().begin_write();
    writes(group);
    const uint64_t version = file.sg().commit();
    file.sg().begin_read();
    file.history().update_from_parent(version);
    // Decoded into owned strings while the read transaction is still open, so the returned lines
    // don't depend on it once end_read has run.
    Lines lines = test::changeset_lines(test::stored_changeset(file.history(), version));
    file.sg().end_read();
    return lines;
}

std::string unsupported_of(const std::function<void()>& f)
{
    return test::message_of<TransformError>(f);
}

// class_Person (no key: name, age, best -> Dog, dogs -> [Dog]) and class_Dog
// (Int key "id", name), with one Dog of id 7.
void make_people_and_dogs(Group& group)
{
    // The creation order shows up in changesets: both AddTable instructions come first, and the
    // columns follow under a selection of their table. Both tables must exist before the link
    // columns, which need `dog` as their target.
    TableRef person = create_table(group, "class_Person");
    TableRef dog = create_table_with_primary_key(group, "class_Dog", type_Int, "id");
    // Nullable so that ValueWritesAndLinks can set a name to null; "age" is not.
    person->add_column(type_String, "name", true);
    person->add_column(type_Int, "age");
    person->add_column_link(type_Link, "best", *dog, link_Weak);
    person->add_column_link(type_LinkList, "dogs", *dog, link_Weak);
    // The key was created with the table and is column 0, so this is column 1. ValueWritesAndLinks
    // writes it by that number.
    dog->add_column(type_String, "name");
    TableInfoCache cache(group);
    // The integer key gives the identity, so this object is {0000-0007} wherever a test names it,
    // although it is row 0 of its table.
    create_object_with_primary_key(cache, *dog, util::Optional<int64_t>(7));
}

} // namespace

// A table takes part only if its name has the "class_" prefix, which is stripped in the
// instructions. The lambda also fills an unprefixed table, and none of those writes may show up.
TEST(InstructionReplication, SchemaOfObjectTablesOnly)
{
    test::SyncFile file;
    const Lines lines = commit_lines(file, [](Group& g) {
        make_people_and_dogs(g);
        // Neither the "pk" table nor a table without the prefix is synchronised.
        TableRef meta = g.add_table("metadata");
        meta->add_column(type_Int, "version");
        meta->insert_empty_row(0);
        meta->set_int(0, 0, 3);
    });
    // The number after a column name is its type: 0 for Int, 2 for String, 12 for a link and 13
    // for a link list. Link columns also name their target table. CreateObject needs no selection
    // of its own, because adding "name" has just selected Dog.
    const Lines expected = {
        "AddTable Person",
        "AddTable Dog key id 0",
        "SelectTable Person",
        "AddColumn name 2 nullable",
        "AddColumn age 0",
        "AddColumn best 12 nullable -> Dog",
        "AddColumn dogs 13 -> Dog",
        "SelectTable Dog",
        "AddColumn name 2",
        "CreateObject {0000-0007} key 7",
    };
    EXPECT_EQ(lines, expected);
}

// Sends one write of each kind through the table and link list accessors. An instruction carries
// the operation, not the resulting value, and names the object by identity, not by row.
TEST(InstructionReplication, ValueWritesAndLinks)
{
    test::SyncFile file;
    commit_lines(file, make_people_and_dogs);
    const Lines lines = commit_lines(file, [](Group& g) {
        TableRef person = g.get_table_by_name("class_Person");
        TableRef dog = g.get_table_by_name("class_Dog");
        TableInfoCache cache(g);
        const size_t name = person->get_column_index("name");
        const size_t age = person->get_column_index("age");
        const size_t best = person->get_column_index("best");
        // Person has no key, so identities are handed out in creation order: ada becomes
        // {0000-0000} and bob {0000-0001}, in rows 0 and 1.
        const size_t ada = create_object(cache, *person);
        const size_t bob = create_object(cache, *person);
        person->set_string(name, ada, "Ada");
        person->set_int(age, ada, 36);
        // Recorded as an increment of 1, not as a Set to the resulting 37.
        person->add_int(age, ada, 1);
        // Position 3 is the end of "Ada", which makes "Ada!". After the empty insertion, the
        // removal at 0 of length 1 leaves "da!".
        person->insert_substring(name, ada, 3, "!");
        person->insert_substring(name, ada, 0, ""); // logs nothing, still an instruction
        person->remove_substring(name, ada, 0, 1);
        dog->set_string(1, 0, "Rex");
        // The last argument marks the value as a default, and the instruction keeps that mark
        // ("Set ... default = 5").
        person->set_int(age, bob, 5, true);
        person->set_null(name, bob);
        person->set_link(best, ada, 0);
        person->set_link(best, bob, npos);
        LinkViewRef dogs = person->get_linklist(person->get_column_index("dogs"), ada);
        // All entries point to Dog row 0, so swapping or moving them leaves the list looking the
        // same, yet each call must still be recorded. In the expected lines, "1/3" means position
        // 1 of a list that had 3 entries before the operation; the three insertions therefore read
        // 0/0, 1/1 and 0/2.
        dogs->insert(0, 0);
        dogs->insert(1, 0);
        dogs->insert(0, 0);
        dogs->swap(0, 2);
        dogs->move(0, 1);
        dogs->set(1, 0);
        dogs->remove(2);
        person->swap_rows(ada, bob); // row order is not synchronised
        person->move_last_over(ada);
    });
    // Each link list operation is preceded by its own SelectField, even when the same list was
    // used just before. A list of values differs: there, one selection serves a run of operations,
    // as ListOfValuesHandlesEveryRowCount shows.
    const Lines expected = {
        "SelectTable Person",
        "CreateObject {0000-0000}",
        "CreateObject {0000-0001}",
        "Set {0000-0000}.name = 'Ada'",
        "Set {0000-0000}.age = 36",
        "AddInteger {0000-0000}.age += 1",
        "InsertSubstring {0000-0000}.name @3 '!'",
        "InsertSubstring {0000-0000}.name @0 ''",
        "EraseSubstring {0000-0000}.name @0 #1",
        "SelectTable Dog",
        "Set {0000-0007}.name = 'Rex'",
        "SelectTable Person",
        "Set {0000-0001}.age default = 5",
        "Set {0000-0001}.name = null",
        "Set {0000-0000}.best = {0000-0007} in Dog",
        "Set {0000-0001}.best = null",
        "SelectField {0000-0000}.dogs -> Dog",
        "ArrayInsert 0/0 = {0000-0007} in Dog",
        "SelectField {0000-0000}.dogs -> Dog",
        "ArrayInsert 1/1 = {0000-0007} in Dog",
        "SelectField {0000-0000}.dogs -> Dog",
        "ArrayInsert 0/2 = {0000-0007} in Dog",
        "SelectField {0000-0000}.dogs -> Dog",
        "ArraySwap 0 2",
        "SelectField {0000-0000}.dogs -> Dog",
        "ArrayMove 0 1",
        "SelectField {0000-0000}.dogs -> Dog",
        "ArraySet 1/3 = {0000-0007} in Dog",
        "SelectField {0000-0000}.dogs -> Dog",
        "ArrayErase 2/3",
        // After the swap row 0 holds {0000-0001}, which the erasure names.
        "EraseObject {0000-0001}",
    };
    EXPECT_EQ(lines, expected);
}

// Objects are named by identity: moving or swapping rows of an object table
// records nothing, not even a selection of the table.
TEST(InstructionReplication, RowOrderOfObjectTablesRecordsNothing)
{
    test::SyncFile file;
    // The objects are created in a commit of their own, so that the changeset under test can hold
    // nothing but the effects of the row moves.
    commit_lines(file, [](Group& g) {
        make_people_and_dogs(g);
        TableInfoCache cache(g);
        TableRef person = g.get_table_by_name("class_Person");
        for (int i = 0; i < 3; ++i)
            create_object(cache, *person);
    });
    const Lines lines = commit_lines(file, [](Group& g) {
        TableRef person = g.get_table_by_name("class_Person");
        person->swap_rows(0, 2);
        person->move_row(0, 1);
        // Dog has a single row, so this moves a row onto itself; it must be as silent as a real
        // move.
        g.get_table_by_name("class_Dog")->move_row(0, 0);
    });
    EXPECT_EQ(lines, Lines{});
}

// The links to an erased object are cleared first, each as an instruction on the object that holds
// it, and only then is the target erased. The removals are marked "nullify" and "nullified", which
// sets them apart from a link the user cleared: that one reads "= null" in ValueWritesAndLinks.
TEST(InstructionReplication, ErasingALinkTargetNullifiesTheLinks)
{
    test::SyncFile file;
    commit_lines(file, make_people_and_dogs);
    commit_lines(file, [](Group& g) {
        TableRef person = g.get_table_by_name("class_Person");
        TableInfoCache cache(g);
        const size_t ada = create_object(cache, *person);
        person->set_link(person->get_column_index("best"), ada, 0);
        person->get_linklist(person->get_column_index("dogs"), ada)->insert(0, 0);
    });
    // Row 0 is the only Dog, {0000-0007}. Ada refers to it twice, once through "best" and once
    // through "dogs", so two clearing instructions are expected before the EraseObject.
    const Lines lines = commit_lines(file, [](Group& g) { g.get_table_by_name("class_Dog")->move_last_over(0); });
    const Lines expected = {
        "SelectTable Person",
        "SelectField {0000-0000}.dogs -> Dog",
        "ArrayErase 0/1 nullify",
        "Set {0000-0000}.best = nullified",
        "SelectTable Dog",
        "EraseObject {0000-0007}",
    };
    EXPECT_EQ(lines, expected);
}

// A list of values is a subtable column whose subtable has one column with the reserved value
// name. Operations on the subtable's rows become array instructions on the field of the owning
// object.
TEST(InstructionReplication, ListOfValuesHandlesEveryRowCount)
{
    test::SyncFile file;
    const Lines lines = commit_lines(file, [](Group& g) {
        TableRef t = create_table(g, "class_T");
        DescriptorRef sub;
        // This call and the next give a single AddColumn between them. The element type and the
        // nullable flag come from the inner column, so the instruction reads "values 0 list
        // nullable".
        const size_t values = t->add_column(type_Table, "values", &sub);
        sub->add_column(type_Int, array_value_column_name, true);
        TableInfoCache cache(g);
        const size_t row = create_object(cache, *t);
        TableRef list = t->get_subtable(values, row);
        // Three rows at once are three insertions, as a replica must apply them.
        list->insert_empty_row(0, 3);
        // The value column is column 0 of the list. From here the list runs [null, 42, null], is
        // unchanged by the swap of its ends, becomes [42, null, null] by the move of 0 to 2, and
        // has two rows after the removal. That is why the clear is recorded as "ArrayClear 2".
        list->set_int(0, 1, 42);
        list->swap_rows(0, 2);
        list->move_row(0, 2);
        list->remove(1);
        // Inserting zero rows must record nothing; the expected lines go straight from ArrayErase
        // to ArrayClear.
        list->insert_empty_row(1, 0);
        list->clear();
        t->swap_rows(0, 0);
    });
    const Lines expected = {
        "AddTable T",
        "SelectTable T",
        "AddColumn values 0 list nullable",
        "CreateObject {0000-0000}",
        "SelectField {0000-0000}.values",
        "ArrayInsert 0/0 = null",
        "ArrayInsert 1/1 = null",
        "ArrayInsert 2/2 = null",
        "ArraySet 1/3 = 42",
        "ArraySwap 0 2",
        "ArrayMove 0 2",
        "ArrayErase 1/3",
        "ArrayClear 2",
    };
    EXPECT_EQ(lines, expected);
}

// Works inside an open write transaction and never commits, since both the registered ids and the
// encoder can be asked directly.
TEST(InstructionReplication, ErasingRowsForgetsTheirIdentitiesEvenShortCircuited)
{
    // Erasing an object frees a value registered for it after a collision,
    // whether or not the erasure is recorded.
    test::SyncFile file;
    commit_lines(file, [](Group& g) {
        TableRef t = create_table_with_primary_key(g, "class_S", type_String, "key");
        TableInfoCache cache(g);
        create_object_with_primary_key(cache, *t, "a");
    });
    const ObjectID a = object_id_for_primary_key(StringData("a"));
    Group& g = file.sg().begin_write();
    TableRef t = g.get_table_by_name("class_S");
    const size_t table_ndx = t->get_index_in_group();
    // Registers 5 as the local id of `a` by hand, which spares the test from having to find two
    // keys that really collide. The assertion after it makes sure the registration took effect;
    // otherwise the last expectation could pass without the erasure having freed anything.
    file.history().assign_local_id_after_collision(table_ndx, ObjectID(9, 9), a, 5);
    ASSERT_EQ(file.history().local_id_for_hashed_object_id(table_ndx, a), 5);
    // Short-circuiting covers the erasure alone. Nothing else has been recorded in this
    // transaction, so an encoder size of 0 shows that the erasure left no instruction.
    file.history().set_short_circuit(true);
    t->move_last_over(0);
    file.history().set_short_circuit(false);
    EXPECT_EQ(file.history().get_instruction_encoder().size(), 0u);
    // With no registration left, the local id is again the low half of the identity with its top
    // bit cleared: a low half of 0x8000000000000005 would give 5. If the old entry had survived,
    // the answer would still be 5 whatever `a` is.
    EXPECT_EQ(file.history().local_id_for_hashed_object_id(table_ndx, a), int64_t(a.lo & ~(uint64_t(1) << 63)));
    file.sg().rollback();
}

// The key travels in CreateObject itself, so no separate Set of the key column is expected.
// Creating an object whose key already exists adds no instruction, for integer and string keys
// alike.
TEST(InstructionReplication, KeysAreRecordedWithTheirObjects)
{
    test::SyncFile file;
    const Lines lines = commit_lines(file, [](Group& g) {
        TableRef ints = create_table_with_primary_key(g, "class_I", type_Int, "id", true);
        TableRef strings = create_table_with_primary_key(g, "class_S", type_String, "key");
        TableInfoCache cache(g);
        create_object_with_primary_key(cache, *ints, util::Optional<int64_t>(-1));
        create_object_with_primary_key(cache, *ints, util::Optional<int64_t>());
        create_object_with_primary_key(cache, *ints, util::Optional<int64_t>(-1)); // exists: nothing
        create_object_with_primary_key(cache, *strings, "a");
        create_object_with_primary_key(cache, *strings, "a");
        erase_table(g, "class_I");
    });
    // The identity of a string key is computed from the string, so the expected line is built with
    // the same function instead of being spelled out.
    const ObjectID a = object_id_for_primary_key(StringData("a"));
    // Key -1 fills the low half with ones. A null key uses high half 1 and low half 0, which keeps
    // it apart from integer keys, whose high half is 0. In "AddTable S key key 2" the second "key"
    // is the column's name.
    const Lines expected = {
        "AddTable I key id 0 nullable",
        "AddTable S key key 2",
        "SelectTable I",
        "CreateObject {0000-ffffffffffffffff} key -1",
        "CreateObject {0001-0000} key null",
        "SelectTable S",
        "CreateObject " + a.to_string() + " key 'a'",
        // The erased table's columns and rows go with it, unrecorded.
        "SelectTable I",
        "EraseTable I",
    };
    EXPECT_EQ(lines, expected);
}

// Covers two kinds of refusal with the same message. The first group must leave the transaction
// log as it was; for the second only the error is checked, because the core has already logged the
// change by then.
TEST(InstructionReplication, UnsupportedChangesAreRefused)
{
    test::SyncFile file;
    commit_lines(file, make_people_and_dogs);
    Group& g = file.sg().begin_write();
    InstructionReplication& repl = file.history();
    TableRef person = g.get_table_by_name("class_Person");
    TableRef dog = g.get_table_by_name("class_Dog");
    TableInfoCache cache(g);
    // Person starts without objects, so one is made here to give the cases below a real row and a
    // real link list to point at.
    const size_t row = create_object(cache, *person);
    const std::string unsupported = "Unsupported instruction";

    // Refused before anything is logged.
    const struct {
        const char* what;
        std::function<void()> call;
    } refused[] = {
        {"rename table", [&] { repl.rename_group_table(0, "class_X"); }},
        {"rename column", [&] { repl.rename_column(*person->get_descriptor(), 0, "x"); }},
        {"old date-time", [&] { repl.set_olddatetime(*person, 1, row, 0); }},
        {"subtable", [&] { repl.set_table(*person, 1, row); }},
        {"mixed", [&] { repl.set_mixed(*person, 1, row, Mixed(int64_t(1))); }},
        {"merge rows", [&] { repl.merge_rows(*person, 0, 0); }},
        {"link type", [&] { person->set_link_type(person->get_column_index("best"), link_Strong); }},
        {"whole link list",
         [&] {
             // An empty set of rows is enough to satisfy the interface, because the call is
             // refused whatever list it is given.
             struct NoRows final : _impl::TransactLogRowColumn {
                 size_t log_size() const override { return 0; }
                 size_t log_get(size_t) const override { return 0; }
             };
             repl.set_link_list(*person->get_linklist(person->get_column_index("dogs"), row), NoRows());
         }},
    };
    for (const auto& c : refused) {
        // Measured anew for each case, so a case that did write to the log is reported under its
        // own name and doesn't make the later ones fail.
        const size_t logged = file.history().get_uncommitted_changes().size();
        EXPECT_EQ(unsupported_of(c.call), unsupported) << c.what;
        EXPECT_EQ(file.history().get_uncommitted_changes().size(), logged) << c.what;
    }

    // Refused after the core has made and logged the change: the caller
    // abandons the transaction.
    const struct {
        const char* what;
        std::function<void()> call;
    } unsupported_cases[] = {
        {"object by identity in a keyed table", [&] { repl.create_object(*dog, ObjectID(0, 99)); }},
        {"string key in an integer-keyed table",
         [&] { repl.create_object_with_primary_key(*dog, ObjectID(1, 1), StringData("k")); }},
        {"null key where the key is required",
         [&] { repl.create_object_with_primary_key(*dog, ObjectID(1, 0), util::Optional<int64_t>()); }},
        {"list subtable column other than the value",
         [&] {
             // The inner column has a supported type but not the reserved value name, so the
             // subtable can't be read as a list of values.
             DescriptorRef sub;
             person->add_column(type_Table, "list", &sub);
             sub->add_column(type_Int, "x");
         }},
        {"adding to a list element",
         [&] {
             // The list itself is valid here and its first row can be inserted; only the increment
             // is refused, as list elements have no such instruction.
             DescriptorRef sub;
             const size_t col = person->add_column(type_Table, "ints", &sub);
             sub->add_column(type_Int, array_value_column_name);
             TableRef list = person->get_subtable(col, row);
             list->insert_empty_row(0);
             list->add_int(0, 0, 1);
         }},
    };
    for (const auto& c : unsupported_cases)
        EXPECT_EQ(unsupported_of(c.call), unsupported) << c.what;
    // The Dog cases call the recorder directly, not the table, so no row is made for them and the
    // object with key 7 remains the only one.
    EXPECT_EQ(dog->size(), 1u);
    file.sg().rollback();
}

// A SelectTable is written only when the table differs from the one selected last, so returning to
// Person after a write to Dog needs a new one. Two writes to the same cell stay two instructions
// and are not merged.
TEST(InstructionReplication, SelectionIsCachedPerTableAndTransaction)
{
    test::SyncFile file;
    commit_lines(file, make_people_and_dogs);
    const Lines lines = commit_lines(file, [](Group& g) {
        TableRef person = g.get_table_by_name("class_Person");
        TableRef dog = g.get_table_by_name("class_Dog");
        TableInfoCache cache(g);
        const size_t row = create_object(cache, *person);
        const size_t age = person->get_column_index("age");
        person->set_int(age, row, 1);
        person->set_int(age, row, 2);
        dog->set_string(dog->get_column_index("name"), 0, "Rex");
        person->set_int(age, row, 3);
    });
    const Lines expected = {
        "SelectTable Person",
        "CreateObject {0000-0000}",
        "Set {0000-0000}.age = 1",
        "Set {0000-0000}.age = 2",
        "SelectTable Dog",
        "Set {0000-0007}.name = 'Rex'",
        "SelectTable Person",
        "Set {0000-0000}.age = 3",
    };
    EXPECT_EQ(lines, expected);
    // The next transaction starts afresh: its first write selects again.
    const Lines next = commit_lines(file, [](Group& g) {
        TableRef person = g.get_table_by_name("class_Person");
        person->set_int(person->get_column_index("age"), 0, 4);
    });
    EXPECT_EQ(next, (Lines{"SelectTable Person", "Set {0000-0000}.age = 4"}));
}

TEST(InstructionReplication, ErasingSeveralRowsDescribesEachOfThem)
{
    // The core erases one row at a time today; a count above one must still
    // describe every row, or replicas would silently keep the others.
    test::SyncFile file;
    // The erasures are announced to the recorder directly, since a call through the table wouldn't
    // produce a count above one. The tables keep all their rows.
    Group& g = file.sg().begin_write();
    TableRef t = create_table(g, "class_T");
    DescriptorRef sub;
    const size_t values = t->add_column(type_Table, "values", &sub);
    sub->add_column(type_Int, array_value_column_name);
    TableInfoCache cache(g);
    for (int i = 0; i < 3; ++i)
        create_object(cache, *t);
    // The list belongs to row 2, which is not among the rows 0 and 1 reported as erased, so its
    // owner can still be named as {0000-0002}.
    TableRef list = t->get_subtable(values, 2);
    list->insert_empty_row(0, 4);
    // Drops everything recorded for the setup, including the current selection. The expected lines
    // can then begin with a fresh SelectTable and hold only the two calls that follow.
    file.history().reset();

    InstructionReplication& repl = file.history();
    // Two rows from row 0, out of 3, in move-last-over fashion. Each is named by the identity it
    // holds, so the result is one EraseObject per row.
    repl.erase_rows(*t, 0, 2, 3, true);
    // Two rows from position 1, out of 4. After the first is gone the next one has slid into
    // position 1 and the list has 3 entries, hence "1/4" followed by "1/3" and not "2/3".
    repl.erase_rows(*list, 1, 2, 4, false);
    const ChangesetEncoder& encoder = file.history().get_instruction_encoder();
    const Lines expected = {
        "SelectTable T",
        "EraseObject {0000-0000}",
        "EraseObject {0000-0001}",
        "SelectField {0000-0002}.values",
        "ArrayErase 1/4",
        "ArrayErase 1/3",
    };
    EXPECT_EQ(test::changeset_lines(std::string(encoder.data(), encoder.size())), expected);
    // Rows of a list erased by moving the last one over are not describable.
    EXPECT_EQ(unsupported_of([&] { repl.erase_rows(*list, 0, 2, 4, true); }), "Unsupported instruction");
    file.sg().rollback();
}

TEST(InstructionReplication, IdentitiesFollowColumnsThatMove)
{
    test::SyncFile file;
    commit_lines(file, [](Group& g) {
        TableRef k = create_table_with_primary_key(g, "class_K", type_Int, "id");
        k->add_column(type_Int, "v");
        TableInfoCache cache(g);
        create_object_with_primary_key(cache, *k, util::Optional<int64_t>(5));
    });
    const Lines lines = commit_lines(file, [](Group& g) {
        TableRef k = g.get_table_by_name("class_K");
        // Pushes the key from column 0 to 1 and "v" from 1 to 2. Reading the identity from a
        // remembered column 0 would now take the 0 in "x" and name {0000-0000} instead of
        // {0000-0005}. "v" is looked up by name before each write for the same reason.
        k->insert_column(0, type_Int, "x");
        k->set_int(k->get_column_index("v"), 0, 1);
        // The key column moves back to 0; its identity must still come from it.
        k->remove_column(0);
        k->set_int(k->get_column_index("v"), 0, 2);
    });
    const Lines expected = {
        "SelectTable K",     "AddColumn x 0", "Set {0000-0005}.v = 1",
        "EraseColumn x",     "Set {0000-0005}.v = 2",
    };
    EXPECT_EQ(lines, expected);
}

namespace {

// class_N (Int key "id"): 1; class_I (Int key "id", nullable): 1, 2, null;
// class_S (String key "key", nullable): 'a', 'b'; class_P (no key): one object.
void make_keyed_tables(Group& g)
{
    TableRef n = create_table_with_primary_key(g, "class_N", type_Int, "id");
    TableRef i = create_table_with_primary_key(g, "class_I", type_Int, "id", true);
    TableRef s = create_table_with_primary_key(g, "class_S", type_String, "key", true);
    TableRef p = create_table(g, "class_P");
    p->add_column(type_Int, "v");
    TableInfoCache cache(g);
    create_object_with_primary_key(cache, *n, util::Optional<int64_t>(1));
    // The order fixes the rows of class_I: key 1 in row 0, key 2 in row 1 and null in row 2.
    for (util::Optional<int64_t> key : {util::Optional<int64_t>(1), util::Optional<int64_t>(2), util::Optional<int64_t>()})
        create_object_with_primary_key(cache, *i, key);
    create_object_with_primary_key(cache, *s, "a");
    create_object_with_primary_key(cache, *s, "b");
    create_object(cache, *p);
}

} // namespace

// Every replica names an object by its key (or its "!OID"), in changesets the
// server keeps for good: whatever call would change one is refused before the
// table changes, and the transaction can go on.
TEST(InstructionReplication, IdentityChangesAreRefusedWithTheFileUnchanged)
{
    test::SyncFile file;
    commit_lines(file, make_keyed_tables);
    const std::string n1 = "Cannot change the primary key of object {0000-0001} of class 'N' (key 1)";
    const std::string i1 = "Cannot change the primary key of object {0000-0001} of class 'I' (key 1)";
    const std::string i2 = "Cannot change the primary key of object {0000-0002} of class 'I' (key 2)";
    const std::string i_null = "Cannot change the primary key of object {0001-0000} of class 'I' (key null)";
    const std::string sa = "Cannot change the primary key of object " +
                           object_id_for_primary_key(StringData("a")).to_string() + " of class 'S' (key 'a')";
    const std::string in_sync = " in a synchronized file";
    // One forbidden write: `change` performs it and `message` is the expected error without its
    // common ending. `create` is optional; when empty, the case works on the committed objects
    // alone.
    struct Case {
        const char* what;
        std::function<void(Group&)> change;
        std::string message;
        // Run first, in the same transaction.
        std::function<size_t(Group&, TableInfoCache&)> create = nullptr;
    };
    auto t = [](Group& g, const char* name) { return g.get_table_by_name(name); };
    const Case cases[] = {
        {"set", [&](Group& g) { t(g, "class_N")->set_int(0, 0, 5); }, n1},
        {"add", [&](Group& g) { t(g, "class_N")->add_int(0, 0, 1); }, n1},
        {"unique set", [&](Group& g) { t(g, "class_N")->set_int_unique(0, 0, 5); }, n1},
        {"set to another's key", [&](Group& g) { t(g, "class_I")->set_int(0, 0, 2); }, i1},
        {"set null", [&](Group& g) { t(g, "class_I")->set_null(0, 0); }, i1},
        {"optional set of null", [&](Group& g) { t(g, "class_I")->set_optional_int(0, 0, util::none); }, i1},
        {"optional set of a null key", [&](Group& g) { t(g, "class_I")->set_optional_int(0, 2, 7); }, i_null},
        {"bool", [&](Group& g) { t(g, "class_I")->set_bool(0, 1, true); }, i2},
        // Rows that a unique set would merge stay too.
        {"unique set to another's key", [&](Group& g) { t(g, "class_I")->set_int_unique(0, 0, 2); }, i1},
        {"unique set of null", [&](Group& g) { t(g, "class_I")->set_null_unique(0, 0); }, i1},
        {"string", [&](Group& g) { t(g, "class_S")->set_string(1, 0, "c"); }, sa},
        {"null string", [&](Group& g) { t(g, "class_S")->set_string(1, 0, StringData()); }, sa},
        {"string set null", [&](Group& g) { t(g, "class_S")->set_null(1, 0); }, sa},
        {"unique string", [&](Group& g) { t(g, "class_S")->set_string_unique(1, 0, "b"); }, sa},
        {"inserted text", [&](Group& g) { t(g, "class_S")->insert_substring(1, 0, 1, "x"); }, sa},
        {"removed text", [&](Group& g) { t(g, "class_S")->remove_substring(1, 0, 0, 1); }, sa},
        {"object id", [&](Group& g) { t(g, "class_P")->set_int(0, 0, 99); },
         "Cannot change the object id of object {0000-0000} of class 'P'"},
        {"added object id", [&](Group& g) { t(g, "class_P")->add_int(0, 0, 1); },
         "Cannot change the object id of object {0000-0000} of class 'P'"},
        // The key written with a new object is that object's last.
        {"integer key just created",
         [&](Group& g) { t(g, "class_N")->set_int(0, 1, 10); },
         "Cannot change the primary key of object {0000-0009} of class 'N' (key 9)",
         [&](Group& g, TableInfoCache& cache) {
             // N holds one object, so the new one is row 1, the row that `change` writes. The
             // error must quote key 9, which was set in this same transaction and never committed.
             return create_object_with_primary_key(cache, *t(g, "class_N"), util::Optional<int64_t>(9));
         }},
        {"nullable key just created",
         [&](Group& g) { t(g, "class_I")->set_int(0, 3, 10); },
         "Cannot change the primary key of object {0000-0009} of class 'I' (key 9)",
         [&](Group& g, TableInfoCache& cache) {
             return create_object_with_primary_key(cache, *t(g, "class_I"), util::Optional<int64_t>(9));
         }},
        {"string key just created",
         [&](Group& g) { t(g, "class_S")->set_string(1, 2, "y"); },
         "Cannot change the primary key of object " + object_id_for_primary_key(StringData("z")).to_string() +
             " of class 'S' (key 'z')",
         [&](Group& g, TableInfoCache& cache) {
             return create_object_with_primary_key(cache, *t(g, "class_S"), StringData("z"));
         }},
        // A list column put in front moves the key after the transaction has
        // first looked the key up.
        {"key behind a list inserted in front of it",
         [&](Group& g) { t(g, "class_N")->set_int(1, 1, 10); },
         "Cannot change the primary key of object {0000-0009} of class 'N' (key 9)",
         [&](Group& g, TableInfoCache& cache) {
             TableRef n = t(g, "class_N");
             const size_t row = create_object_with_primary_key(cache, *n, util::Optional<int64_t>(9));
             DescriptorRef list;
             // Done after the object was created, when the key was still in column 0. It is in
             // column 1 now; if the old position were still used, the write to column 1 would pass
             // for one to an ordinary property.
             n->get_descriptor()->insert_column(0, type_Table, "list", &list);
             list->add_column(type_Int, array_value_column_name);
             return row;
         }},
        {"object id behind a list inserted in front of it",
         [&](Group& g) { t(g, "class_P")->add_int(1, 0, 1); },
         "Cannot change the object id of object {0000-0000} of class 'P'",
         [&](Group& g, TableInfoCache&) {
             TableRef p = t(g, "class_P");
             // An ordinary write whose purpose is to make the transaction look up the object id
             // while it is still in column 0, before the list moves it to column 1.
             p->set_int(p->get_column_index("v"), 0, 4);
             DescriptorRef list;
             p->get_descriptor()->insert_column(0, type_Table, "list", &list);
             list->add_column(type_Int, array_value_column_name);
             return size_t(0);
         }},
    };
    // Each case has its own transaction and is rolled back, so all start from the same committed
    // tables and none can affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Group& g = file.sg().begin_write();
        if (c.create) {
            TableInfoCache cache(g);
            c.create(g, cache);
        }
        // The three snapshots are taken after `create`, so its legitimate changes are part of the
        // baseline. Together they show that a refused write left the contents, the core's log and
        // the encoded instructions alone.
        const std::string before = test::dump_group(g);
        const size_t logged = file.history().get_uncommitted_changes().size();
        const size_t encoded = file.history().get_instruction_encoder().size();
        EXPECT_EQ(unsupported_of([&] { c.change(g); }), c.message + in_sync);
        EXPECT_EQ(test::dump_group(g), before);
        EXPECT_EQ(file.history().get_uncommitted_changes().size(), logged);
        EXPECT_EQ(file.history().get_instruction_encoder().size(), encoded);
        file.sg().rollback();
    }
}

// A key may be written with the value it holds, as when an object is written
// whole again; replicas apply that as the nothing it is. An "!OID" written
// with its value is recorded as nothing: it is no property, and replicas of
// earlier versions refuse any write of it.
TEST(InstructionReplication, KeysWrittenWithTheValueTheyHold)
{
    test::SyncFile file;
    commit_lines(file, make_keyed_tables);
    const Lines lines = commit_lines(file, [](Group& g) {
        TableRef n = g.get_table_by_name("class_N");
        TableRef i = g.get_table_by_name("class_I");
        TableRef s = g.get_table_by_name("class_S");
        TableRef p = g.get_table_by_name("class_P");
        n->set_int(0, 0, 1);
        n->add_int(0, 0, 0);
        // A unique set of the value already held adds no instruction, unlike the plain set and the
        // zero increment before it. The three calls on N therefore give only two lines; the same
        // goes for set_string_unique on 'b' below.
        n->set_int_unique(0, 0, 1);
        i->set_null(0, 2);
        s->set_string(1, 0, "a");
        s->set_string_unique(1, 1, "b");
        s->insert_substring(1, 0, 1, "");
        // In both tables column 0 is the object id. The value is read first, and every kind of
        // integer write then puts back the same number. None is recorded, nor do they select a
        // table: S stays selected until "v" is written, which brings the only SelectTable P.
        for (TableRef table : {p, s}) {
            const int64_t held = table->get_int(0, 0);
            table->set_int(0, 0, held);
            table->add_int(0, 0, 0);
            table->set_int_unique(0, 0, held);
            table->set_optional_int(0, 0, held);
        }
        // What comes next is recorded as ever, in the same cell's row.
        p->set_int(1, 0, 3);
        // An increment of zero on an ordinary property is recorded, so what silences the calls
        // above is the object id column and not the zero.
        p->add_int(1, 0, 0);
    });
    const std::string a = object_id_for_primary_key(StringData("a")).to_string();
    const Lines expected = {
        "SelectTable N",
        "Set {0000-0001}.id = 1",
        "AddInteger {0000-0001}.id += 0",
        "SelectTable I",
        "Set {0001-0000}.id = null",
        "SelectTable S",
        "Set " + a + ".key = 'a'",
        "InsertSubstring " + a + ".key @1 ''",
        "SelectTable P",
        "Set {0000-0000}.v = 3",
        "AddInteger {0000-0000}.v += 0",
    };
    EXPECT_EQ(lines, expected);
}
