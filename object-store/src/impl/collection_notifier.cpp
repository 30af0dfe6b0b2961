#include "object-store/src/impl/collection_notifier.hpp"

#include "core/table/table.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/shared_ombix.hpp"

#include "core/util/process_id.hpp"

#include <algorithm>
#include <utility>

namespace ombix {
namespace _impl {

CollectionNotifier::CollectionNotifier(SharedOmbix ombix)
    : m_owner_pid(util::current_process_id())
    , m_ombix(std::move(ombix))
    , m_version(m_ombix->shared_group()->get_version_of_current_transaction())
    , m_schema_in_use(m_ombix->schema_in_use())
{
}

CollectionNotifier::~CollectionNotifier()
{
    unregister();
}

void CollectionNotifier::unregister() noexcept
{
    if (!made_in_this_process())
        return;
    SharedOmbix released;
    std::lock_guard<std::mutex> lock(m_ombix_mutex);
    released = std::move(m_ombix);
}

void CollectionNotifier::close_handle() noexcept
{
    SharedOmbix released;
    std::lock_guard<std::mutex> lock(m_ombix_mutex);
    if (m_ombix)
        release_target();
    released = std::move(m_ombix);
}

bool CollectionNotifier::made_in_this_process() const noexcept
{
    return m_owner_pid == util::current_process_id();
}

bool CollectionNotifier::is_alive() const noexcept
{
    std::lock_guard<std::mutex> lock(m_ombix_mutex);
    return m_ombix != nullptr;
}

bool CollectionNotifier::is_for_handle(const Ombix& ombix) const noexcept
{
    std::lock_guard<std::mutex> lock(m_ombix_mutex);
    return m_ombix.get() == &ombix;
}

std::shared_ptr<OmbixCoordinator> CollectionNotifier::coordinator() const noexcept
{
    std::lock_guard<std::mutex> lock(m_ombix_mutex);
    return m_ombix ? m_ombix->coordinator() : nullptr;
}

SharedGroup& CollectionNotifier::handle_shared_group() const
{
    return *m_ombix->shared_group();
}

uint64_t CollectionNotifier::add_callback(CollectionChangeCallback callback)
{
    std::shared_ptr<OmbixCoordinator> coordinator;
    {
        std::lock_guard<std::mutex> lock(m_ombix_mutex);
        if (m_ombix) {
            m_ombix->verify_thread();
            coordinator = m_ombix->coordinator();
        }
    }
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    const uint64_t id = m_next_callback_id++;
    m_callbacks.push_back({std::move(callback), {}, {}, id, false});
    // Set before the wake-up: a run it starts must see the callback. Added
    // during a delivery too, which passes over it: nothing else may come to
    // give it its first call (a view hooked up by another view of the same
    // data stays empty until some later commit otherwise).
    m_has_callbacks.store(true, std::memory_order_release);
    if (coordinator)
        coordinator->notify_others();
    return id;
}

void remove_callback(CollectionNotifier& notifier, uint64_t id)
{
    notifier.remove_callback(id);
}

void CollectionNotifier::remove_callback(uint64_t id)
{
    if (!made_in_this_process())
        return;
    CallbackEntry removed;
    bool ended;
    {
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        auto it = std::find_if(m_callbacks.begin(), m_callbacks.end(), [&](auto& e) { return e.id == id; });
        if (it == m_callbacks.end())
            return;
        const size_t k = size_t(it - m_callbacks.begin());
        if (m_delivery_index != npos && m_delivery_index >= k)
            --m_delivery_index;
        if (m_delivery_count != npos && k < m_delivery_count)
            --m_delivery_count;
        removed = std::move(*it);
        m_callbacks.erase(it);
        m_has_callbacks.store(!m_callbacks.empty(), std::memory_order_release);
        ended = m_callbacks.empty() && ends_with_last_callback();
    }
    // Its accessor makes a new notifier for the next callback: this one's
    // work is over, and the coordinator drops it.
    if (ended)
        unregister();
    // `removed` goes without the lock: destroying a callback may run binding code.
}

template <class Process>
void CollectionNotifier::for_each_callback(Process&& process)
{
    std::unique_lock<std::mutex> lock(m_callback_mutex);
    // Set back on every exit, a throwing callback included: a stale index
    // would make the next delivery skip callbacks and add_callback stay quiet.
    struct EndDelivery {
        size_t& index;
        ~EndDelivery()
        {
            index = npos;
        }
    } end{m_delivery_index};
    for (++m_delivery_index; m_delivery_index < m_delivery_count; ++m_delivery_index) {
        // A callback may close the handle or let go of the collection: the
        // callbacks after it would be told of a collection that is gone.
        if (!is_alive())
            return;
        process(lock, m_callbacks[m_delivery_index]);
    }
}

void CollectionNotifier::before_advance()
{
    // A packaged error has no changes to announce; after_advance reports it.
    if (m_error_to_deliver)
        return;
    for_each_callback([&](std::unique_lock<std::mutex>& lock, CallbackEntry& entry) {
        if (entry.ready_changes.empty())
            return;
        CollectionChangeSet changes = entry.ready_changes;
        CollectionChangeCallback callback = entry.callback;
        lock.unlock();
        callback.before(changes);
        lock.lock();
    });
}

util::Optional<uint64_t> CollectionNotifier::handle_version() const noexcept
{
    std::lock_guard<std::mutex> lock(m_ombix_mutex);
    SharedGroup* sg = m_ombix ? m_ombix->shared_group() : nullptr;
    if (!sg || sg->get_transact_stage() == transact_Ready)
        return util::none;
    return sg->get_version_of_current_transaction().version;
}

void CollectionNotifier::after_advance(util::Optional<uint64_t> delivered_at)
{
    if (m_error_to_deliver) {
        deliver_error(std::exchange(m_error_to_deliver, nullptr));
        return;
    }
    for_each_callback([&](std::unique_lock<std::mutex>& lock, CallbackEntry& entry) {
        if (entry.first_delivery_done && entry.ready_changes.empty())
            return;
        // Read now, the collection would show the newer version beside
        // changes that lead to the older one: they wait, merged into the next
        // delivery (which the move brings), and so does a first call.
        if (delivered_at && handle_version() != delivered_at)
            return;
        entry.first_delivery_done = true;
        CollectionChangeSet changes = std::move(entry.ready_changes);
        entry.ready_changes = {};
        CollectionChangeCallback callback = entry.callback;
        lock.unlock();
        callback.after(changes);
        lock.lock();
    });
}

void CollectionNotifier::deliver_error(std::exception_ptr error)
{
    {
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        m_delivery_count = m_callbacks.size();
    }
    for_each_callback([&](std::unique_lock<std::mutex>& lock, CallbackEntry& entry) {
        CollectionChangeCallback callback = std::move(entry.callback);
        const uint64_t id = entry.id;
        lock.unlock();
        callback.error(error);
        remove_callback(id);
        lock.lock();
    });
}

namespace {

// A delivery takes the whole set, so anything left in it was never delivered.
bool undelivered(const CollectionChangeSet& ready) noexcept
{
    return !ready.empty() || !ready.column_modifications.empty();
}

// A taken change set as the builder it came from, so that later steps can be
// merged onto it: the builder keeps modified rows at their new positions.
ChangeSetBuilder as_builder(CollectionChangeSet&& taken)
{
    ChangeSetBuilder builder(std::move(taken.deletions), std::move(taken.insertions),
                             std::move(taken.new_modifications), std::move(taken.moves));
    builder.column_modifications = std::move(taken.column_modifications);
    return builder;
}

} // namespace

bool CollectionNotifier::package_for_delivery()
{
    if (m_handover_error) {
        m_error_to_deliver = std::exchange(m_handover_error, nullptr);
        drop_delivery();
        return true;
    }
    if (!prepare_to_deliver())
        return false;
    // Only now: a set and a move of one element may come in different runs,
    // merged into the pending changes.
    const bool unmove_modified = sets_replace_elements();
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    for (CallbackEntry& entry : m_callbacks) {
        if (!entry.first_delivery_done) {
            // The first call shows the collection as it is at this version,
            // which already holds whatever was committed since the callback
            // came: it reports none of it, and its changes start here.
            entry.pending_changes = {};
            entry.ready_changes = {};
            continue;
        }
        if (undelivered(entry.ready_changes)) {
            // A batch its handle moved past was dropped undelivered: its
            // changes come first, or the next call would not lead from the
            // rows the callback last saw.
            ChangeSetBuilder earlier = as_builder(std::move(entry.ready_changes));
            earlier.merge(std::move(entry.pending_changes));
            entry.pending_changes = std::move(earlier);
        }
        if (unmove_modified)
            entry.pending_changes.unmove_modified();
        entry.ready_changes = entry.pending_changes.take_change_set();
    }
    m_delivery_count = m_callbacks.size();
    return true;
}

void CollectionNotifier::add_changes(ChangeSetBuilder changes)
{
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    for (size_t i = 0; i < m_callbacks.size(); ++i) {
        if (i + 1 == m_callbacks.size())
            m_callbacks[i].pending_changes.merge(std::move(changes));
        else
            m_callbacks[i].pending_changes.merge(ChangeSetBuilder(changes));
    }
}

void CollectionNotifier::add_required_change_info(TransactionChangeInfo& info)
{
    // Its query and sort read by column index what the handle's schema has,
    // whether or not this advance runs it.
    info.readers.push_back(m_schema_in_use.get());
    if (!do_add_required_change_info(info) || m_linked_tables.empty())
        return;
    size_t max = 0;
    for (const DeepChangeChecker::LinkedTable& table : m_linked_tables)
        max = std::max(max, table.table_index);
    if (max >= info.observed_tables.size())
        info.observed_tables.resize(max + 1, false);
    for (const DeepChangeChecker::LinkedTable& table : m_linked_tables)
        info.observed_tables[table.table_index] = true;
}

void CollectionNotifier::run_keeping_error() noexcept
{
    try {
        run();
    }
    catch (...) {
        m_run_error = std::current_exception();
    }
}

void CollectionNotifier::fail(std::exception_ptr error) noexcept
{
    m_failure = std::move(error);
    release_data();
    m_shared_group = nullptr;
}

void CollectionNotifier::prepare_handover()
{
    m_version = m_shared_group->get_version_of_current_transaction();
    if (m_run_error)
        m_handover_error = std::exchange(m_run_error, nullptr);
    else
        do_prepare_handover(*m_shared_group);
    m_has_run = true;
}

void CollectionNotifier::attach_to(SharedGroup& sg)
{
    m_shared_group = &sg;
    do_attach_to(sg);
}

void CollectionNotifier::detach()
{
    do_detach(*m_shared_group);
    m_shared_group = nullptr;
}

void CollectionNotifier::set_root_table(const Table& table)
{
    m_linked_tables.clear();
    DeepChangeChecker::collect_linked_tables(m_linked_tables, table);
}

std::function<bool(size_t)> CollectionNotifier::get_modification_checker(TransactionChangeInfo& info,
                                                                          const Table& root_table, size_t rows_asked)
{
    auto modified = [&](const DeepChangeChecker::LinkedTable& table) {
        return table.table_index < info.tables.size() && !info.tables[table.table_index].modifications.empty();
    };
    if (std::none_of(m_linked_tables.begin(), m_linked_tables.end(), modified))
        return [](size_t) { return false; };
    // One table without links. A table that links to itself is one entry
    // too, but its rows change through those links.
    if (m_linked_tables.size() == 1 && m_linked_tables[0].links.empty()) {
        const IndexRangeSet& modifications = info.tables[m_linked_tables[0].table_index].modifications;
        return [&modifications](size_t row) { return modifications.contains(row); };
    }
    return DeepChangeChecker(info, root_table, m_linked_tables, rows_asked);
}

} // namespace _impl
} // namespace ombix
