#include "core/group/group_shared.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <stdlib.h>

using namespace ombix;

namespace test_table_view_rollback {

namespace {

// Rows of "t" carry a key never used twice; "o" holds a list of them.
enum { col_key };
enum { col_list };

class ViewRollbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ombix_view_rollback_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_history = make_in_ombix_history(m_dir + "/db.ombix");
        m_sg = std::make_unique<SharedGroup>(*m_history);
        Group& g = m_sg->begin_write();
        TableRef t = g.add_table("t");
        t->add_column(type_Int, "key");
        TableRef o = g.add_table("o");
        o->add_column_link(type_LinkList, "list", *t);
        o->insert_empty_row(0);
        m_sg->commit();
        m_sg->begin_read();
        m_t = g.get_table_by_name("t");
        m_o = g.get_table_by_name("o");
    }
    void TearDown() override
    {
        m_t.reset();
        m_o.reset();
        m_sg.reset();
        m_history.reset();
        util::remove_dir_recursive(m_dir);
    }

    void add_rows(size_t at, size_t count)
    {
        m_t->insert_empty_row(at, count);
        for (size_t i = 0; i < count; ++i)
            m_t->set_int(col_key, at + i, m_next_key++);
    }
    std::vector<int64_t> keys_of(const TableViewBase& view) const
    {
        std::vector<int64_t> keys;
        for (size_t i = 0; i < view.size(); ++i) {
            const int64_t row = view.get_source_ndx(i);
            keys.push_back(row == -1 ? -1 : m_t->get_int(col_key, size_t(row)));
        }
        return keys;
    }

    std::string m_dir;
    std::unique_ptr<Replication> m_history;
    std::unique_ptr<SharedGroup> m_sg;
    TableRef m_t;
    TableRef m_o;
    int64_t m_next_key = 0;
};

// A view never computed again (a snapshot) lists, after a write that removed
// some of its rows is cancelled, every one of them again at its entry, whether
// it was read during the write or not; one made during the write lists those
// of its rows that were there before the write. The rows of a view and a model
// of which keys exist are compared at random points of random writes, cancelled
// or kept.
TEST_F(ViewRollbackTest, HeldViewsListTheRowsACancelledWriteRemovedAgain)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };

    m_sg->promote_to_write();
    add_rows(0, 30);
    for (size_t row = 0; row < 30; row += 2)
        {
            LinkViewRef list = m_o->get_linklist(col_list, 0);
            list->insert(list->size(), row);
        }
    m_sg->commit_and_continue_as_read();

    // Each entry keeps the key it listed when the view was made; it lists the
    // row of that key while the key exists, else it is detached.
    struct Held {
        std::unique_ptr<TableViewBase> view;
        std::vector<int64_t> keys;
    };
    std::vector<Held> held;
    auto hold = [&](std::unique_ptr<TableViewBase> view) {
        std::vector<int64_t> keys = keys_of(*view);
        held.push_back({std::move(view), std::move(keys)});
    };
    auto hold_every_kind = [&] {
        hold(std::make_unique<TableView>(Query(*m_t)));
        DescriptorOrdering descending;
        descending.append_sort(SortDescriptor(*m_t, {{col_key}}, {false}));
        hold(std::make_unique<TableView>(Query(*m_t), std::move(descending)));
        hold(std::make_unique<TableView>(m_o->get_linklist(col_list, 0)));
    };
    auto existing = [&] {
        std::set<int64_t> keys;
        for (size_t row = 0; row < m_t->size(); ++row)
            keys.insert(m_t->get_int(col_key, row));
        return keys;
    };
    auto check = [&](const std::string& when) {
        const std::set<int64_t> exist = existing();
        for (size_t v = 0; v < held.size(); ++v) {
            std::vector<int64_t> expected;
            size_t detached = 0;
            for (int64_t key : held[v].keys) {
                const bool there = key != -1 && exist.count(key) != 0;
                expected.push_back(there ? key : -1);
                detached += !there;
            }
            ASSERT_EQ(keys_of(*held[v].view), expected) << "view " << v << " " << when;
            ASSERT_EQ(held[v].view->get_num_detached(), detached) << "view " << v << " " << when;
        }
    };
    hold_every_kind();

    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"insert", [&] { add_rows(pick(m_t->size() + 1), 1 + pick(3)); }},
        {"remove in order", [&] { m_t->remove(pick(m_t->size())); }},
        {"move last over", [&] { m_t->move_last_over(pick(m_t->size())); }},
        {"remove the last row", [&] { m_t->move_last_over(m_t->size() - 1); }},
        {"swap", [&] { m_t->swap_rows(pick(m_t->size()), pick(m_t->size())); }},
        {"move", [&] { m_t->move_row(pick(m_t->size()), pick(m_t->size())); }},
        {"link",
         [&] {
             LinkViewRef list = m_o->get_linklist(col_list, 0);
             list->insert(pick(list->size() + 1), pick(m_t->size()));
         }},
        {"remove through a view",
         [&] {
             TableView view(Query(*m_t), pick(m_t->size()), TableView::npos, 1 + pick(4));
             view.clear(pick(2) ? RowRemovalMode::unordered : RowRemovalMode::ordered);
         }},
        {"clear", [&] { m_t->clear(); }},
    };
    for (int round = 0; round < 120; ++round) {
        m_sg->promote_to_write();
        std::string done;
        for (size_t n = 1 + pick(6); n > 0; --n) {
            if (m_t->size() < 4)
                add_rows(m_t->size(), 8);
            // A clear in one change out of forty.
            const size_t c = pick(40) == 0 ? changes.size() - 1 : pick(changes.size() - 1);
            changes[c].second();
            done += std::string(changes[c].first) + ", ";
            if (pick(3) == 0) {
                check("during round " + std::to_string(round) + " after " + done);
                if (HasFatalFailure())
                    return;
            }
            // Views made and copied during the write, which the rollback
            // also reaches.
            if (pick(12) == 0)
                hold_every_kind();
            if (pick(12) == 0) {
                const Held& source = held[pick(held.size())];
                std::vector<int64_t> keys = source.keys;
                held.push_back({source.view->clone(), std::move(keys)});
            }
        }
        const bool keep = pick(3) == 0;
        if (keep)
            m_sg->commit_and_continue_as_read();
        else
            m_sg->rollback_and_continue_as_read();
        // Unread, a view takes in the rollback with the next write's changes.
        if (pick(2) == 0) {
            check(std::string(keep ? "after the commit" : "after the rollback") + " of round " +
                  std::to_string(round) + " (" + done + ")");
            if (HasFatalFailure())
                return;
        }
        // The oldest views are let go, so that those held stay few.
        if (held.size() > 24)
            held.erase(held.begin(), held.begin() + 6);
    }
    check("at the end");
}

// The cases a program meets, each with the snapshot read during the write and not.
TEST_F(ViewRollbackTest, SnapshotListsItsRowsAgainAfterACancelledWrite)
{
    struct Case {
        const char* what;
        std::function<void()> write;
    };
    const std::vector<Case> cases = {
        {"one row removed", [&] { m_t->move_last_over(3); }},
        {"the last row removed", [&] { m_t->move_last_over(m_t->size() - 1); }},
        {"one row removed in order", [&] { m_t->remove(3); }},
        {"several rows removed",
         [&] {
             m_t->move_last_over(1);
             m_t->move_last_over(4);
             m_t->remove(0);
         }},
        {"a removal moving the last row, then that row removed",
         [&] {
             m_t->move_last_over(2);
             m_t->move_last_over(2);
         }},
        {"every row removed", [&] { m_t->clear(); }},
        {"every row removed, then rows added", [&] {
             m_t->clear();
             add_rows(0, 3);
         }},
        {"a removal, then an insert at its place",
         [&] {
             m_t->move_last_over(2);
             add_rows(2, 1);
         }},
        {"an insert, then removals around it",
         [&] {
             add_rows(3, 2);
             m_t->remove(2);
             m_t->move_last_over(4);
         }},
    };
    for (const Case& c : cases) {
        for (bool read_during : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (read_during ? ", read during the write" : ""));
            m_sg->promote_to_write();
            m_t->clear();
            add_rows(0, 7);
            m_sg->commit_and_continue_as_read();
            TableView snapshot{Query(*m_t)};
            DescriptorOrdering descending;
            descending.append_sort(SortDescriptor(*m_t, {{col_key}}, {false}));
            TableView sorted(Query(*m_t), std::move(descending));
            const std::vector<int64_t> before = keys_of(snapshot);
            const std::vector<int64_t> sorted_before = keys_of(sorted);

            m_sg->promote_to_write();
            c.write();
            if (read_during)
                EXPECT_NE(snapshot.get_num_detached(), 0u);
            m_sg->rollback_and_continue_as_read();
            EXPECT_EQ(keys_of(snapshot), before);
            EXPECT_EQ(keys_of(sorted), sorted_before);
            EXPECT_EQ(snapshot.get_num_detached(), 0u);
            EXPECT_EQ(sorted.get_num_detached(), 0u);

            // The same write kept leaves them detached.
            m_sg->promote_to_write();
            c.write();
            m_sg->commit_and_continue_as_read();
            EXPECT_NE(snapshot.get_num_detached(), 0u);
        }
    }
}

} // namespace

} // namespace test_table_view_rollback
