#include "object-store/src/sync/partial_sync_jobs.hpp"

#include "core/util/format.hpp"
#include "object-store/src/impl/external_commit_helper.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_handover.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/sync/partial_sync.hpp"
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "sync/object.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

namespace ombix {
namespace partial_sync {

namespace {

// The file's storage, opened for one job on the worker thread.
struct JobStorage {
    std::unique_ptr<Replication> history;
    std::unique_ptr<SharedGroup> shared_group;

    explicit JobStorage(const Ombix::Config& config)
    {
        std::unique_ptr<Group> read_only_group;
        Ombix::open_with_config(config, history, shared_group, read_only_group, nullptr);
        if (!shared_group)
            throw std::logic_error("Partial sync subscriptions need a writable Ombix");
    }
    // The shared group goes before its history.
    ~JobStorage()
    {
        shared_group.reset();
    }
};

TableRef result_sets_table(Group& group)
{
    TableRef table = ObjectStore::table_for_object_type(group, result_sets_type_name);
    if (!table)
        throw std::logic_error("This Ombix has no table of partial sync subscriptions");
    return table;
}

size_t required_column(const Table& table, StringData name)
{
    const size_t col = table.get_column_index(name);
    if (col == Table::npos)
        throw std::logic_error(util::format("The table of partial sync subscriptions has no column '%1'",
                                            {std::string(name)}));
    return col;
}

void register_row(Group& group, const std::string& object_type, const std::string& query, const std::string& name)
{
    const std::string matches_property = object_type + "_matches";
    TableRef table = result_sets_table(group);
    const size_t name_col = required_column(*table, "name");
    const size_t query_col = required_column(*table, "query");
    const size_t matches_col = required_column(*table, "matches_property");

    if (table->get_column_index(matches_property) == Table::npos) {
        TableRef target = ObjectStore::existing_table_for_object_type(group, object_type);
        table->add_column_link(type_LinkList, matches_property, *target, link_Weak);
    }

    const size_t row = table->find_first_string(name_col, name);
    if (row == Table::npos) {
        sync::TableInfoCache cache(group);
        const size_t new_row = sync::create_object(cache, *table);
        table->set_string(name_col, new_row, name);
        table->set_string(query_col, new_row, query);
        table->set_string(matches_col, new_row, matches_property);
        return;
    }
    const StringData stored_query = table->get_string(query_col, row);
    if (stored_query != query)
        throw std::runtime_error(util::format(
            "An existing subscription exists with the same name, but a different query ('%1' vs '%2').",
            {std::string(stored_query), query}));
    const StringData stored_matches = table->get_string(matches_col, row);
    if (stored_matches != matches_property)
        throw std::runtime_error(util::format(
            "An existing subscription exists with the same name, but a different result type ('%1' vs '%2').",
            {std::string(stored_matches), matches_property}));
}

// Commits the job's write and tells those who did not see it made: the file's
// sync session, which uploads it, and the listeners of the file's handles,
// which a commit of a storage of its own does not wake.
uint64_t commit_and_notify(SharedGroup& sg, const Ombix::Config& config)
{
    const uint64_t version = sg.commit();
    // Through the file, not the coordinator, which the worker must not keep
    // alive past the handle's close.
    _impl::ExternalCommitHelper::notify_path(config.path);
    SyncConfig sync_config = *config.sync_config;
    // The job has just opened the file, which is the check a new session makes.
    sync_config.check_history_on_open = false;
    SyncManager::shared().get_session(config.path, sync_config)->nonsync_transact_notify(version);
    return version;
}

// What the handle's thread captures of a row for the worker: the row's
// hand-over and the version it was taken at, pinned until the worker has
// read it (any session of the file may release a pin).
struct RowRecord {
    std::unique_ptr<ObjectHandover> handover;
    VersionID pinned;
};

// Erases the subscription's row and commits, or, when the row is gone
// already, ends the write with nothing done: either way the version returned
// is one a handle must reach before it is told the row is gone.
uint64_t erase_or_end_write(SharedGroup& sg, Table* rows, size_t row, const Ombix::Config& config)
{
    if (rows) {
        rows->erase_row(row, true);
        return commit_and_notify(sg, config);
    }
    const uint64_t version = sg.get_version_of_current_transaction().version;
    sg.rollback();
    return version;
}

// Runs a job on the worker and hands its outcome, error or version, to `done`.
template <class Job>
void run_job(const std::function<void(std::exception_ptr, uint64_t)>& done, Job&& job)
{
    std::exception_ptr error;
    uint64_t version = 0;
    try {
        version = job();
    }
    catch (...) {
        error = std::current_exception();
    }
    done(error, version);
}

} // namespace

void enqueue_registration(const Ombix& ombix, std::string object_type, std::string query, std::string name,
                          std::function<void(std::exception_ptr, uint64_t)> done)
{
    ombix.coordinator()->work_queue().push([object_type = std::move(object_type), query = std::move(query),
                                    name = std::move(name), done = std::move(done), config = ombix.config()] {
        run_job(done, [&] {
            JobStorage storage(config);
            Group& group = storage.shared_group->begin_write();
            try {
                register_row(group, object_type, query, name);
            }
            catch (...) {
                storage.shared_group->rollback();
                throw;
            }
            // Committed even when nothing was written, as a subscription made
            // again must not be told before the first one's row is visible.
            return commit_and_notify(*storage.shared_group, config);
        });
    });
}

void enqueue_unregistration(const Object& row_object, std::function<void(std::exception_ptr, uint64_t)> done)
{
    const Ombix& ombix = *row_object.ombix();
    if (ombix.is_in_transaction()) {
        // A write cannot hand a row over. The name is the row's key, and the
        // worker's write begins only once the handle's has ended.
        const Table& table = *row_object.row().get_table();
        std::string name(table.get_string(table.get_column_index("name"), row_object.row().get_index()));
        ombix.coordinator()->work_queue().push(
            [name = std::move(name), done = std::move(done), config = ombix.config()] {
                run_job(done, [&] {
                    JobStorage storage(config);
                    SharedGroup& sg = *storage.shared_group;
                    Group& group = sg.begin_write();
                    TableRef rows = result_sets_table(group);
                    const size_t row = rows->find_first_string(required_column(*rows, "name"), name);
                    return erase_or_end_write(sg, row != Table::npos ? rows.get() : nullptr, row, config);
                });
            });
        return;
    }
    SharedGroup& handle_group = *ombix.shared_group();
    auto record = std::make_shared<RowRecord>();
    record->handover = ObjectHandover::export_for_handover(handle_group, row_object.row());
    record->pinned = handle_group.pin_version();

    ombix.coordinator()->work_queue().push([record, done = std::move(done), config = ombix.config()] {
        // A file that cannot be opened keeps the pin until its last session
        // closes.
        run_job(done, [&] {
            JobStorage storage(config);
            SharedGroup& sg = *storage.shared_group;
            std::unique_ptr<RowAccessor> row;
            try {
                sg.begin_read(record->pinned);
                row = ObjectHandover::import_from_handover(sg, std::move(record->handover));
            }
            catch (...) {
                sg.unpin_version(record->pinned);
                throw;
            }
            sg.unpin_version(record->pinned);
            // Promoted, not begun anew, so that the row follows the newest version.
            sg.promote_to_write();
            // A row gone in the version read ends the write with nothing done.
            const bool attached = row->is_attached();
            return erase_or_end_write(sg, attached ? row->get_table() : nullptr, attached ? row->get_index() : 0,
                                      config);
        });
    });
}

} // namespace partial_sync
} // namespace ombix
