#include "sync/instruction_replication.hpp"

#include "core/table/descriptor.hpp"
#include "core/table/link_view.hpp"
#include "sync/object.hpp"
#include "sync/transform_error.hpp"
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

constexpr size_t npos = Table::npos;

// Runs `writes` in one write transaction, commits, and answers the changeset
// the history stored for it.
Lines commit_lines(test::SyncFile& file, const std::function<void(Group&)>& writes)
{
    Group& group = file.sg().begin_write();
    writes(group);
    const uint64_t version = file.sg().commit();
    file.sg().begin_read();
    file.history().update_from_parent(version);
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
    TableRef person = create_table(group, "class_Person");
    TableRef dog = create_table_with_primary_key(group, "class_Dog", type_Int, "id");
    person->add_column(type_String, "name", true);
    person->add_column(type_Int, "age");
    person->add_column_link(type_Link, "best", *dog, link_Weak);
    person->add_column_link(type_LinkList, "dogs", *dog, link_Weak);
    dog->add_column(type_String, "name");
    TableInfoCache cache(group);
    create_object_with_primary_key(cache, *dog, util::Optional<int64_t>(7));
}

} // namespace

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
        const size_t ada = create_object(cache, *person);
        const size_t bob = create_object(cache, *person);
        person->set_string(name, ada, "Ada");
        person->set_int(age, ada, 36);
        person->add_int(age, ada, 1);
        person->insert_substring(name, ada, 3, "!");
        person->insert_substring(name, ada, 0, ""); // logs nothing, still an instruction
        person->remove_substring(name, ada, 0, 1);
        dog->set_string(1, 0, "Rex");
        person->set_int(age, bob, 5, true);
        person->set_null(name, bob);
        person->set_link(best, ada, 0);
        person->set_link(best, bob, npos);
        LinkViewRef dogs = person->get_linklist(person->get_column_index("dogs"), ada);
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
