// One advance over the versions of several notifiers: each notifier's record
// must hold what an advance from its own version alone would, also when a
// table is inserted or removed between the versions.

#include "object-store/src/impl/change_info_sequence.hpp"

#include "core/group/in_ombix_history.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/collection_notifier.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "test/support/change_set_check.hpp"
#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

using namespace ombix;

namespace test_change_info_sequence {

namespace {

// Records the row changes of one table, named by its name so that it is
// found wherever the table stands at each version.
class TableWatcher : public _impl::CollectionNotifier {
public:
    TableWatcher(SharedOmbix ombix, std::string table)
        : CollectionNotifier(std::move(ombix))
        , m_table(std::move(table))
    {
    }
    /// The table's changes from this notifier's version to the end of the
    /// advance, shown; while the sequence lives.
    std::string changes() const
    {
        const size_t ndx = m_sg->get_group().find_table(m_table);
        if (ndx >= m_info->tables.size())
            return test::show(CollectionChangeSet());
        ChangeSetBuilder copy = m_info->tables[ndx];
        return test::show(copy.take_change_set());
    }
    bool schema_changed() const
    {
        return m_info->schema_changed;
    }

private:
    std::string m_table;
    SharedGroup* m_sg = nullptr;
    _impl::TransactionChangeInfo* m_info = nullptr;

    void run() override {}
    void release_data() noexcept override {}
    void do_attach_to(SharedGroup& sg) override
    {
        m_sg = &sg;
    }
    void do_detach(SharedGroup&) override {}
    void do_prepare_handover(SharedGroup&) override {}
    bool do_add_required_change_info(_impl::TransactionChangeInfo& info) override
    {
        const size_t ndx = m_sg->get_group().find_table(m_table);
        for (std::vector<bool>* bits : {&info.observed_tables, &info.tables_needing_moves}) {
            if (bits->size() <= ndx)
                bits->resize(ndx + 1, false);
            (*bits)[ndx] = true;
        }
        m_info = &info;
        return false;
    }
};

class ChangeInfoSequenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_change_info_sequence_");
        m_path = m_dir + "/db.ombix";
        m_ombix = Ombix::get_shared_ombix(config());
        m_ombix->begin_transaction();
        // A type of another app version, in front of this one's.
        m_ombix->read_group().insert_table(0, "class_Gone")->add_column(type_Int, "x");
        person()->insert_empty_row(0, 6);
        m_ombix->commit_transaction();
    }
    void TearDown() override
    {
        m_pins.clear();
        m_ombix.reset();
        _impl::OmbixCoordinator::clear_all_caches();
        util::remove_dir_recursive(m_dir);
    }
    Ombix::Config config() const
    {
        Ombix::Config c;
        c.path = m_path;
        c.schema = Schema{ObjectSchema("Person", {{"value", PropertyType::Int}}),
                          ObjectSchema("Dog", {{"name", PropertyType::String}})};
        c.schema_version = 1;
        return c;
    }
    TableRef person()
    {
        return ObjectStore::table_for_object_type(m_ombix->read_group(), "Person");
    }

    // Commits `write` on the group of a handle of another thread.
    void write_elsewhere(const std::function<void(Group&)>& write)
    {
        std::thread([&] {
            SharedOmbix other = Ombix::get_shared_ombix(config());
            other->begin_transaction();
            write(other->read_group());
            other->commit_transaction();
        }).join();
    }

    // Advances a group of its own as the coordinator does, from the oldest
    // notifier's version to the newest, and shows each notifier's changes.
    std::vector<std::string> advance(std::vector<std::shared_ptr<TableWatcher>> watchers)
    {
        auto history = make_in_ombix_history(m_path);
        SharedGroup sg(*history);
        std::vector<std::shared_ptr<_impl::CollectionNotifier>> notifiers(watchers.begin(), watchers.end());
        _impl::ChangeInfoSequence sequence(sg, notifiers);
        sg.begin_read(notifiers.front()->version());
        for (auto& notifier : notifiers) {
            sequence.advance_step(notifier->version());
            notifier->attach_to(sg);
            notifier->add_required_change_info(sequence.current());
        }
        sequence.advance_to_end(VersionID());
        std::vector<std::string> out;
        for (auto& watcher : watchers)
            out.push_back(watcher->changes() + (watcher->schema_changed() ? " (schema changed)" : ""));
        for (auto& notifier : notifiers)
            notifier->detach();
        return out;
    }

    // Holds the version the handle reads, as the coordinator's group holds
    // those of its notifiers.
    void pin_version()
    {
        Pin pin{make_in_ombix_history(m_path), nullptr};
        pin.sg = std::make_unique<SharedGroup>(*pin.history);
        pin.sg->begin_read(m_ombix->shared_group()->get_version_of_current_transaction());
        m_pins.push_back(std::move(pin));
    }

    struct Pin {
        std::unique_ptr<Replication> history;
        std::unique_ptr<SharedGroup> sg;
    };
    std::string m_dir, m_path;
    SharedOmbix m_ombix;
    std::vector<Pin> m_pins;
};

TEST_F(ChangeInfoSequenceTest, EachRecordMatchesAnAdvanceFromItsOwnVersionAcrossTableChanges)
{
    auto find = [](Group& g, const char* name) { return g.get_table_by_name(name); };
    struct Case {
        const char* what;
        std::function<void(Group&)> edit;
    } cases[] = {
        {"a table inserted in front", [](Group& g) { g.insert_table(0, "class_New")->add_column(type_Int, "x"); }},
        {"a table removed in front", [](Group& g) { g.remove_table(g.find_table("class_Gone")); }},
        {"a table added after", [](Group& g) { g.add_table("class_Last")->add_column(type_Int, "x"); }},
    };
    bool fresh = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!std::exchange(fresh, false)) {
            TearDown();
            SetUp();
        }
        auto first = std::make_shared<TableWatcher>(m_ombix, "class_Person");
        pin_version();
        // Changes of both tables before the second notifier's version...
        write_elsewhere([&](Group& g) {
            find(g, "class_Person")->set_int(0, 1, 7);
            find(g, "class_Person")->move_last_over(2);
            find(g, "class_Dog")->insert_empty_row(0, 2);
        });
        m_ombix->refresh();
        auto second = std::make_shared<TableWatcher>(m_ombix, "class_Person");
        auto dogs = std::make_shared<TableWatcher>(m_ombix, "class_Dog");
        pin_version();
        // ... then the table edit, and changes of both after it.
        write_elsewhere([&](Group& g) {
            c.edit(g);
            find(g, "class_Person")->set_int(0, 3, 8);
            find(g, "class_Person")->insert_empty_row(0);
            find(g, "class_Dog")->set_string(0, 1, "rex");
        });
        m_ombix->refresh();

        const std::vector<std::string> together = advance({first, second, dogs});
        EXPECT_EQ(together[0], advance({first})[0]);
        EXPECT_EQ(together[1], advance({second})[0]);
        EXPECT_EQ(together[2], advance({dogs})[0]);
    }
}

} // namespace
} // namespace test_change_info_sequence
