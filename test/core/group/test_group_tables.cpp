/*
 * Builds a small group of linked tables through a shared session, then inserts and removes tables
 * at low indexes while holding accessors to the others. The dump functions turn tables into text
 * that names rows by id, so states can be compared even when table indexes differ. Each structural
 * step is read three ways: through the group, through the held accessors, and from a copy written
 * to disk and opened again. The map of held accessors and the map of expected text must name the
 * same tables whenever they are compared. The last part commits several more times, closes the
 * session and compares what a new one reads.
 */
#include "core/exceptions.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/table/link_view.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ombix;

namespace test_group_tables {

namespace {

class GroupTablesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/ombix_gtables_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        // Also runs when SetUp failed; m_dir is then empty and the command has no operand to
        // remove.
        std::string cmd = "rm -rf " + m_dir;
        (void)std::system(cmd.c_str());
    }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

std::string name_of(const Table& t)
{
    return std::string(t.get_parent_group()->get_table_name(t.get_index_in_group()));
}

// The column is looked up by name, so every link target needs an integer column called "id".
int64_t id_of(const Table& t, size_t row)
{
    return t.get_int(t.get_column_index("id"), row);
}

// A table's content with links written as the target table's name and the
// target row's id, so that it does not depend on table or row positions.
std::string dump(const Table& table)
{
    Table& t = const_cast<Table&>(table);
    std::string out;
    for (size_t c = 0; c < t.get_column_count(); ++c)
        out += std::string(t.get_column_name(c)) + ":" + std::to_string(int(t.get_column_type(c))) + " ";
    out += "\n";
    for (size_t r = 0; r < t.size(); ++r) {
        for (size_t c = 0; c < t.get_column_count(); ++c) {
            switch (t.get_column_type(c)) {
                case type_Int:
                    out += std::to_string(t.get_int(c, r));
                    break;
                case type_Link: {
                    const Table& target = *t.get_link_target_table(c);
                    out += name_of(target) + "#";
                    // A null link has no target row, so it is written as "-" without asking for
                    // one.
                    out += t.is_null_link(c, r) ? "-" : std::to_string(id_of(target, t.get_link(c, r)));
                    break;
                }
                case type_LinkList: {
                    const Table& target = *t.get_link_target_table(c);
                    LinkViewRef list = t.get_linklist(c, r);
                    out += name_of(target) + "[";
                    for (size_t i = 0; i < list->size(); ++i)
                        out += std::to_string(id_of(target, list->get(i))) + ",";
                    out += "]";
                    break;
                }
                default:
                    out += "?";
            }
            out += " ";
        }
        // The backlink count shows the target's side of a link, so a link stored on one side only
        // changes the text.
        out += "<-" + std::to_string(t.get_backlink_count(r, false)) + "\n";
    }
    return out;
}

// Keyed by name, so a table that only changes its index compares equal. Names must be unique, or a
// later table would replace an earlier one.
std::map<std::string, std::string> dump(const Group& group)
{
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < group.size(); ++i)
        out[std::string(group.get_table_name(i))] = dump(*group.get_table_by_index(i));
    return out;
}

void append(const LinkViewRef& list, size_t target_row)
{
    list->insert(list->size(), target_row);
}

// "id" is column 0, so columns added by callers start at 1. Ids count up from first_id: "pets"
// with 3 rows from 300 gets 300, 301 and 302.
TableRef add_table(Group& g, size_t ndx, const char* name, size_t rows, int64_t first_id)
{
    TableRef t = g.insert_table(ndx, name);
    t->add_column(type_Int, "id");
    t->insert_empty_row(0, rows);
    for (size_t r = 0; r < rows; ++r)
        t->set_int(0, r, first_id + int64_t(r));
    return t;
}

} // namespace

// Tables linked in every way are inserted and removed at low indexes while
// accessors to all of them are held: the accessors, the stored schemas and the
// file written by the commits must keep agreeing.
TEST_F(GroupTablesTest, TablesMoveUnderLinksAndHeldAccessors)
{
    auto history = make_in_ombix_history(path("db.ombix"));
    SharedGroup sg(*history);
    std::map<std::string, std::string> expected;
    std::map<std::string, TableRef> held;
    Group* g = nullptr;

    // Every held accessor reads what it read before the tables moved, and so
    // does a group opened from a copy of the current state.
    auto check = [&](const char* step) {
        // A failing ASSERT leaves only this lambda; the test then goes on with its next step.
        SCOPED_TRACE(step);
        std::map<std::string, std::string> seen;
        for (auto& [name, t] : held) {
            ASSERT_TRUE(t->is_attached()) << name;
            EXPECT_EQ(g->get_table_name(t->get_index_in_group()), name);
            EXPECT_EQ(t->get_column_accessor_count(), t->get_spec().get_column_count()) << name;
            seen[name] = dump(*t);
        }
        // Compares whole maps, so a table missing from held fails here just as a changed one does.
        EXPECT_EQ(seen, expected);
        const std::string copy = path(std::string("copy_") + step);
        // Written inside the open write transaction, so the copy also holds changes not yet
        // committed.
        g->write_to_file(copy);
        Group fresh(copy);
        EXPECT_EQ(dump(fresh), expected);
    };

    g = &sg.begin_write();
    add_table(*g, 0, "log", 3, 100);
    add_table(*g, 1, "people", 4, 200);
    add_table(*g, 2, "pets", 3, 300);
    add_table(*g, 3, "toys", 5, 400);
    add_table(*g, 4, "plain", 2, 500);
    for (const char* name : {"log", "people", "pets", "toys", "plain"})
        held[name] = g->get_table_by_name(name);
    Table& log = *held["log"];
    Table& people = *held["people"];
    Table& pets = *held["pets"];
    Table& toys = *held["toys"];
    log.add_column_link(type_Link, "who", people);
    people.add_column_link(type_Link, "pet", pets, link_Weak);
    people.add_column_link(type_LinkList, "friends", people);
    pets.add_column_link(type_LinkList, "toys", toys, link_Weak);
    // Rows 0, 1 and 2 link to people rows 3, 2 and 1, which have ids 203, 202 and 201.
    for (size_t r = 0; r < 3; ++r)
        log.set_link(1, r, 3 - r);
    people.set_link(1, 0, 2);
    people.set_link(1, 3, 0);
    append(people.get_linklist(2, 1), 0);
    append(people.get_linklist(2, 1), 3);
    append(people.get_linklist(2, 2), 1);
    // Toy row 4 ends up in the lists of both pets row 0 and pets row 2, so one target has two
    // sources.
    append(pets.get_linklist(1, 0), 4);
    append(pets.get_linklist(1, 2), 0);
    append(pets.get_linklist(1, 2), 4);
    // Taken from the live group, so a check proves that the different readings agree, not that
    // they match fixed text.
    expected = dump(*g);
    check("built");
    sg.commit();

    g = &sg.begin_write();
    held.clear();
    for (const char* name : {"log", "people", "pets", "toys", "plain"})
        held[name] = g->get_table_by_name(name);
    // Tables that other tables link to cannot go, and refusing changes nothing.
    for (const char* name : {"people", "pets", "toys"})
        EXPECT_THROW(g->remove_table(g->find_table(name)), CrossTableLinkTarget) << name;
    // expected is still the text from before the commit, so this covers the commit as well as the
    // refused removals.
    check("refused");

    // Every existing table moves up by one: "log" goes from 0 to 1 and "people" from 1 to 2.
    TableRef first = add_table(*g, 0, "first", 2, 600);
    first->add_column_link(type_LinkList, "toys", *held["toys"]);
    append(first->get_linklist(1, 1), 2);
    held["first"] = first;
    expected = dump(*g);
    check("inserted at 0");

    // Index 3 lies between "people" and "pets", so a link column's own table stays put while its
    // target moves.
    TableRef middle = add_table(*g, 3, "middle", 1, 700);
    middle->add_column_link(type_Link, "pet", *held["pets"]);
    middle->set_link(1, 0, 1);
    held["middle"] = middle;
    expected = dump(*g);
    check("inserted in the middle");
    sg.commit();

    g = &sg.begin_write();
    held.clear();
    for (size_t i = 0; i < g->size(); ++i)
        held[std::string(g->get_table_name(i))] = g->get_table_by_index(i);
    // "log" only links out, so it may go; its rows stop counting as backlinks.
    g->remove_table(g->find_table("log"));
    // The accessor outlives its table but is detached, so it must leave held before check, which
    // requires attached ones.
    EXPECT_FALSE(held["log"]->is_attached());
    held.erase("log");
    held["people"]->insert_empty_row(4);
    held["people"]->set_int(0, 4, 204);
    // The new row lists itself as a friend, written through an accessor whose table just lost its
    // links from "log".
    append(held["people"]->get_linklist(2, 4), 4);
    expected = dump(*g);
    EXPECT_EQ(expected.count("log"), 0u);
    check("removed at 1");

    g->remove_table(0);
    held.erase("first");
    // Writes through an accessor whose table has just moved from index 3 to 2.
    append(held["pets"]->get_linklist(1, 1), 3);
    expected = dump(*g);
    check("removed at 0");

    // Links of a table to itself do not hold it back.
    ASSERT_EQ(g->find_table("people"), 0u);
    // "people" was refused earlier while "log" linked to it; now only its own "friends" column
    // does.
    g->remove_table(0);
    held.erase("people");
    expected = dump(*g);
    check("removed a self-linked table");
    sg.commit();

    // The committed state survives a new session on the file, and more
    // commits over it.
    for (int round = 0; round < 3; ++round) {
        g = &sg.begin_write();
        // Round n inserts at index n, after the tables of earlier rounds. With "again0" removed in
        // the last round, the order ends as again1, again2, middle, pets, toys, plain.
        TableRef t = add_table(*g, size_t(round), ("again" + std::to_string(round)).c_str(), 2, 800 + round * 10);
        t->add_column_link(type_Link, "toy", *g->get_table_by_name("toys"));
        t->set_link(1, 1, size_t(round));
        if (round == 2)
            g->remove_table(g->find_table("again0"));
        expected = dump(*g);
        sg.commit();
    }
    held.clear();
    sg.close();
    auto history2 = make_in_ombix_history(path("db.ombix"));
    SharedGroup reopened(*history2);
    // expected dates from the last round, after the removal and just before its commit.
    EXPECT_EQ(dump(reopened.begin_read()), expected);
    reopened.end_read();
}

} // namespace test_group_tables
