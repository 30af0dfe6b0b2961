// A session takes changes only inside a write transaction. Accessors kept from
// a write transaction into the read that follows it (commit or rollback that
// continues as a read), and accessors made in a read transaction, refuse every
// change with LogicError wrong_transact_state before anything changes; nothing
// of the refused change reaches the next commit. The same changes go through
// once the session writes again.
#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/link_view.hpp"
#include "core/table/row_expr.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

using namespace ombix;

namespace test_group_shared_write_state {

namespace {

// Column numbers of table "t", in the order make_schema adds them: c_int is 0, c_sub 6, c_link 7,
// c_list 8 and c_opt 9, the nullable int "k". A column added to or moved within the schema has to
// move here too, or the changes below act on the wrong column.
enum { c_int, c_string, c_double, c_binary, c_time, c_mixed, c_sub, c_link, c_list, c_opt };

// Builds the data that the entries of `changes` are written against: they name rows, columns and
// tables by number, so the order of the calls here matters as much as the values.
void make_schema(Group& g)
{
    // Made before "t", whose link columns need it as their target.
    TableRef target = g.add_table("target");
    target->add_column(type_Int, "v");
    target->add_column(type_String, "name");
    // The changes that set or look up by key use these two columns: set_int_unique and
    // add_row_with_key column 0, set_string_unique column 1.
    target->add_search_index(0);
    target->add_search_index(1);
    target->insert_empty_row(0, 3);
    TableRef t = g.add_table("t");
    t->add_column(type_Int, "i");
    t->add_column(type_String, "s");
    t->add_column(type_Double, "d");
    t->add_column(type_Binary, "b", true);
    t->add_column(type_Timestamp, "ts", true);
    t->add_column(type_Mixed, "m");
    DescriptorRef sub;
    t->add_column(type_Table, "sub", &sub);
    sub->add_column(type_Int, "n");
    t->add_column_link(type_Link, "l", *target, link_Weak);
    t->add_column_link(type_LinkList, "ll", *target, link_Weak);
    t->add_column(type_Int, "k", true);
    // Only the int column of "t" gets an index, so remove_search_index has one to take away and
    // add_search_index, on c_string, has one to add. describe prints the index flag of each
    // column, so either would show.
    t->add_search_index(c_int);
    t->insert_empty_row(0, 3);
    // Row r links to target r and lists the targets r and 2 - r: row 0 holds (0, 2), row 1 (1, 1),
    // row 2 (2, 0). The two entries of row 0 differ, so a swap or a move of them, which gives (2,
    // 0), can be told from the list as it was. Each subtable gets one row for the "subtable cell"
    // change to write to.
    for (size_t r = 0; r < 3; ++r) {
        t->set_int(c_int, r, int64_t(r));
        t->set_string(c_string, r, "row" + std::to_string(r));
        t->set_link(c_link, r, r);
        t->get_linklist(c_list, r)->insert(0, r);
        t->get_linklist(c_list, r)->insert(1, 2 - r);
        t->get_subtable(c_sub, r)->insert_empty_row(0, 1);
    }
    // Table 2, which rename_table and remove_table act on. It is also where
    // describe_after_unrelated_commit puts its row.
    g.add_table("other")->add_column(type_Int, "x");
}

// Everything a user can see of the group, but for the table "other".
std::string describe(Group& g)
{
    // The state goes into one string, so that two states, even of different sessions, are compared
    // with a plain ==: per table a line with name, type and index flag of its columns, then a line
    // per row.
    std::ostringstream out;
    for (size_t i = 0; i < g.size(); ++i) {
        // describe_after_unrelated_commit adds a row to this table and its result must still equal
        // m_initial. The test is on the name, so a table renamed to "renamed" would appear in the
        // text.
        if (g.get_table_name(i) == "other")
            continue;
        TableRef t = g.get_table_by_index(i);
        out << g.get_table_name(i) << ':';
        for (size_t c = 0; c < t->get_column_count(); ++c)
            out << ' ' << t->get_column_name(c) << '/' << int(t->get_column_type(c)) << '/'
                << t->has_search_index(c);
        for (size_t r = 0; r < t->size(); ++r) {
            out << "\n ";
            for (size_t c = 0; c < t->get_column_count(); ++c) {
                out << ' ';
                // Nulls are written here, so the getters below are not asked for the value of a
                // null cell in a nullable column. is_nullable comes first, which keeps is_null to
                // columns that can hold one.
                if (t->is_nullable(c) && t->is_null(c, r)) {
                    out << "null";
                    continue;
                }
                switch (t->get_column_type(c)) {
                    case type_Int: out << t->get_int(c, r); break;
                    case type_String: out << t->get_string(c, r); break;
                    case type_Double: out << t->get_double(c, r); break;
                    case type_Binary: out << t->get_binary(c, r).size(); break;
                    case type_Timestamp: out << t->get_timestamp(c, r).get_seconds(); break;
                    case type_Mixed: out << int(t->get_mixed_type(c, r)); break;
                    case type_Table: {
                        TableRef sub = t->get_subtable(c, r);
                        // Columns by rows: a subtable as make_schema leaves it prints as [1x1],
                        // and one more row would make it [1x2].
                        out << '[' << sub->get_column_count() << 'x' << sub->size() << ']';
                        break;
                    }
                    case type_Link: out << t->get_link(c, r); break;
                    case type_LinkList: {
                        // Targets in list order, so a reordering shows: row 0 of "t" prints (0 2 )
                        // at first.
                        LinkViewRef list = t->get_linklist(c, r);
                        out << '(';
                        for (size_t k = 0; k < list->size(); ++k)
                            out << list->get(k) << ' ';
                        out << ')';
                        break;
                    }
                    default: break;
                }
            }
        }
        out << '\n';
    }
    return out.str();
}

/// Accessors of every kind, made while the session is in the state under test
/// or kept from the write transaction before it.
struct Accessors {
    Group* group;
    // Has to stay declared ahead of sub, list, desc and subdesc: members are initialised in the
    // order of declaration, and those four are made from it.
    TableRef t;
    TableRef target;
    TableRef sub;
    LinkViewRef list;
    DescriptorRef desc;
    DescriptorRef subdesc;

    // Makes no change itself, since one of the states under test builds it inside a read
    // transaction. The subtable and the link list are those of row 0.
    explicit Accessors(Group& g)
        : group(&g)
        , t(g.get_table_by_name("t"))
        , target(g.get_table_by_name("target"))
        , sub(t->get_subtable(c_sub, 0))
        , list(t->get_linklist(c_list, 0))
        , desc(t->get_descriptor())
        , subdesc(t->get_subdescriptor(c_sub))
    {
    }
};

// A change acts only through the Accessors it is handed, so the same function can be run on
// accessors that must refuse and then on ones that must accept.
struct Change {
    const char* name;
    std::function<void(Accessors&)> apply;
};

// Each entry must be valid on the data of make_schema, because the test also runs it in a write
// transaction, where it may not throw. Each is rolled back before the next, so entries can share
// the name "new" and rely on rows that another entry erases.
const Change changes[] = {
    {"set_int", [](Accessors& a) { a.t->set_int(c_int, 0, 9); }},
    {"set_double", [](Accessors& a) { a.t->set_double(c_double, 0, 1.5); }},
    {"set_null", [](Accessors& a) { a.t->set_null(c_opt, 0); }},
    {"set_optional_int", [](Accessors& a) { a.t->set_optional_int(c_opt, 0, int64_t(4)); }},
    {"set_string", [](Accessors& a) { a.t->set_string(c_string, 0, "x"); }},
    {"set_string_unique", [](Accessors& a) { a.target->set_string_unique(1, 0, "x"); }},
    {"set_binary", [](Accessors& a) { a.t->set_binary(c_binary, 0, BinaryData("ab", 2)); }},
    {"set_timestamp", [](Accessors& a) { a.t->set_timestamp(c_time, 0, Timestamp(5, 0)); }},
    {"set_mixed", [](Accessors& a) { a.t->set_mixed(c_mixed, 0, Mixed(StringData("x"))); }},
    {"add_int", [](Accessors& a) { a.t->add_int(c_int, 0, 1); }},
    {"set_int_unique", [](Accessors& a) { a.target->set_int_unique(0, 0, 2); }},
    {"insert_substring", [](Accessors& a) { a.t->insert_substring(c_string, 0, 0, "x"); }},
    {"remove_substring", [](Accessors& a) { a.t->remove_substring(c_string, 0, 0, 1); }},
    {"set_link", [](Accessors& a) { a.t->set_link(c_link, 0, 2); }},
    {"row accessor", [](Accessors& a) { RowExpr(a.t.get(), 1).set<int64_t>(c_int, 7); }},
    {"insert_empty_row", [](Accessors& a) { a.t->insert_empty_row(0); }},
    {"add_row_with_key", [](Accessors& a) { a.target->add_row_with_key(0, 8); }},
    {"erase_row", [](Accessors& a) { a.t->remove(0); }},
    {"move_last_over", [](Accessors& a) { a.t->move_last_over(0); }},
    {"table view clear", [](Accessors& a) { TableView(Query(*a.t)).clear(); }},
    {"clear", [](Accessors& a) { a.t->clear(); }},
    {"swap_rows", [](Accessors& a) { a.t->swap_rows(0, 1); }},
    {"move_row", [](Accessors& a) { a.t->move_row(0, 2); }},
    {"link list insert", [](Accessors& a) { a.list->insert(0, 1); }},
    {"link list set", [](Accessors& a) { a.list->set(0, 1); }},
    {"link list move", [](Accessors& a) { a.list->move(0, 1); }},
    {"link list swap", [](Accessors& a) { a.list->swap(0, 1); }},
    {"link list remove", [](Accessors& a) { a.list->remove(0); }},
    {"link list clear", [](Accessors& a) { a.list->clear(); }},
    {"link list remove targets", [](Accessors& a) { a.list->remove_all_target_rows(); }},
    {"subtable row", [](Accessors& a) { a.sub->insert_empty_row(0); }},
    {"subtable cell", [](Accessors& a) { a.sub->set_int(0, 0, 3); }},
    {"add_column", [](Accessors& a) { a.t->add_column(type_Int, "new"); }},
    {"insert_column", [](Accessors& a) { a.t->insert_column(0, type_String, "new"); }},
    {"remove_column", [](Accessors& a) { a.t->remove_column(c_double); }},
    {"add_search_index", [](Accessors& a) { a.t->add_search_index(c_string); }},
    {"remove_search_index", [](Accessors& a) { a.t->remove_search_index(c_int); }},
    {"add_column_link", [](Accessors& a) { a.t->add_column_link(type_Link, "new", *a.target); }},
    {"set_link_type", [](Accessors& a) { a.t->set_link_type(c_link, link_Strong); }},
    {"optimize", [](Accessors& a) { a.t->optimize(true); }},
    {"descriptor add_column", [](Accessors& a) { a.desc->add_column(type_Bool, "new"); }},
    {"descriptor remove_column", [](Accessors& a) { a.desc->remove_column(c_double); }},
    {"subdescriptor add_column", [](Accessors& a) { a.subdesc->add_column(type_Int, "new"); }},
    {"subdescriptor add_search_index", [](Accessors& a) { a.subdesc->add_search_index(0); }},
    {"add_table", [](Accessors& a) { a.group->add_table("new"); }},
    {"insert_table", [](Accessors& a) { a.group->insert_table(0, "new"); }},
    {"get_or_add_table", [](Accessors& a) { a.group->get_or_add_table("new"); }},
    {"rename_table", [](Accessors& a) { a.group->rename_table(2, "renamed"); }},
    {"remove_table", [](Accessors& a) { a.group->remove_table(2); }},
};

// Passes only for a LogicError of the one kind: a LogicError of another kind, such as for a bad
// index, fails the check on kind(), and an exception of another type is not caught here.
// ADD_FAILURE records and does not throw.
void expect_refused(const Change& change, Accessors& a)
{
    try {
        change.apply(a);
        ADD_FAILURE() << change.name << " went through";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::wrong_transact_state) << change.name << ": " << e.what();
    }
}

// Every test starts with m_sg inside a read transaction on the committed schema, and with
// m_initial describing it.
class SharedGroupWriteState : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = test::make_temp_dir("ombix_write_state_");
        m_path = m_dir + "/db.ombix";
        m_history = make_in_ombix_history(m_path);
        m_sg = std::make_unique<SharedGroup>(*m_history);
        make_schema(m_sg->begin_write());
        m_sg->commit();
        // The read transaction is left open on purpose: promote_to_write and the end_read calls in
        // the tests start from it. The cast is there because begin_read gives a const Group and
        // describe takes a mutable one; describe only reads.
        m_initial = describe(const_cast<Group&>(m_sg->begin_read()));
    }
    void TearDown() override
    {
        // The session goes before the history it was constructed on, and both before the folder
        // with their files.
        m_sg.reset();
        m_history.reset();
        util::remove_dir_recursive(m_dir);
    }

    /// Commits a change nobody refused, then reads the file through a new session.
    std::string describe_after_unrelated_commit()
    {
        // Needs an open read transaction and, by the commit below, leaves the session with none.
        // Had a refused change left something behind in this session's group, this commit is what
        // would carry it to the file.
        m_sg->promote_to_write();
        TableRef other = m_sg->get_group().get_table_by_name("other");
        other->insert_empty_row(0);
        m_sg->commit();
        // A second session in the same process, with a history object of its own. It sees what was
        // committed, not what m_sg holds in memory.
        std::unique_ptr<Replication> history = make_in_ombix_history(m_path);
        SharedGroup reader(*history);
        Group& g = const_cast<Group&>(reader.begin_read());
        const std::string seen = describe(g);
        reader.end_read();
        return seen;
    }

    std::string m_dir;
    std::string m_path;
    std::unique_ptr<Replication> m_history;
    std::unique_ptr<SharedGroup> m_sg;
    std::string m_initial;
};

TEST_F(SharedGroupWriteState, EveryChangeIsRefusedOutsideAWriteTransaction)
{
    // How the session comes to read, with accessors at hand.
    struct State {
        const char* name;
        // Expects the session to be reading and leaves it reading, with accessors that belong to
        // the group as it then stands.
        std::function<std::unique_ptr<Accessors>(SharedGroup&)> enter;
    };
    const State states[] = {
        {"made in a read transaction",
         [](SharedGroup& sg) {
             // Ends the read that SetUp or the previous round left open, so that the accessors
             // come from a transaction that was a read from its start.
             sg.end_read();
             sg.begin_read();
             return std::make_unique<Accessors>(sg.get_group());
         }},
        {"kept past commit_and_continue_as_read",
         [](SharedGroup& sg) {
             sg.promote_to_write();
             auto a = std::make_unique<Accessors>(sg.get_group());
             // Writes back the value just read, so the commit leaves the description equal to
             // m_initial.
             a->target->set_int(0, 0, a->target->get_int(0, 0)); // a commit with something in it
             sg.commit_and_continue_as_read();
             return a;
         }},
        {"kept past rollback_and_continue_as_read",
         [](SharedGroup& sg) {
             sg.promote_to_write();
             auto a = std::make_unique<Accessors>(sg.get_group());
             sg.rollback_and_continue_as_read();
             return a;
         }},
    };
    for (const State& state : states) {
        SCOPED_TRACE(state.name);
        for (const Change& change : changes) {
            // The state is entered anew for each change, so a change meets accessors that no
            // earlier one has touched.
            std::unique_ptr<Accessors> a = state.enter(*m_sg);
            expect_refused(change, *a);
            // Checked at once and in the same session, so a change that was refused only after
            // altering something is reported under its own name.
            EXPECT_EQ(describe(m_sg->get_group()), m_initial) << change.name;
            // The same change, in a write transaction, goes through.
            m_sg->promote_to_write();
            // Shows that the refusal came from the state of the session and not from the arguments
            // of the change.
            Accessors writing(m_sg->get_group());
            EXPECT_NO_THROW(change.apply(writing)) << change.name;
            // Undoes the change and returns the session to reading, which is what the next enter
            // expects: after "clear", "t" has its 3 rows again.
            m_sg->rollback_and_continue_as_read();
        }
    }
    // Comes last because it commits: one look at the file covers all the refusals above.
    EXPECT_EQ(describe_after_unrelated_commit(), m_initial);
}

TEST_F(SharedGroupWriteState, GroupChangesAreRefusedWhenNoTransactionIsOpen)
{
    // Closes the read of SetUp. The group is still reachable through get_group, but no transaction
    // stands behind it.
    m_sg->end_read();
    Group& g = m_sg->get_group();
    for (const auto& change : {std::function<void()>([&] { g.add_table("new"); }),
                               std::function<void()>([&] { g.rename_table(0, "new"); }),
                               std::function<void()>([&] { g.remove_table(0); })}) {
        try {
            change();
            ADD_FAILURE() << "a change went through";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::wrong_transact_state);
        }
    }
    // A write transaction after a refusal is a write transaction as any other.
    m_sg->begin_write().add_table("new");
    m_sg->commit();
    // Read back in a new transaction, so the table is known to have been committed after the three
    // refusals.
    EXPECT_TRUE(m_sg->begin_read().has_table("new"));
}

} // namespace

} // namespace test_group_shared_write_state
