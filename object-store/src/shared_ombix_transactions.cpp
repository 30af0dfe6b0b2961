#include "object-store/src/shared_ombix.hpp"

#include "core/exceptions.hpp"
#include "object-store/src/binding_context.hpp"
#include "object-store/src/file_sync.hpp"
#include "object-store/src/shared_ombix_callback_scope.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/impl/transact_log_handler.hpp"
#include "object-store/src/object_store.hpp"
#include "sync/object.hpp"
#include "sync/permissions.hpp"
#include "sync/privilege_cache.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ombix {

namespace {

/// Clears a flag when the scope ends, however it ends.
struct FlagGuard {
    bool& flag;
    explicit FlagGuard(bool& f) noexcept
        : flag(f)
    {
        flag = true;
    }
    ~FlagGuard()
    {
        flag = false;
    }
};

// The handles closed from a callback whose closed parts the call that ran
// the callback still stands on, with the thread of that call. A handle may be
// closed from any thread (the coordinator closes every thread's handles), so
// the list is the process's; only the thread of the call may release the
// parts early, since only there is nothing else using them meanwhile.
class ClosedInCallbacks {
public:
    static ClosedInCallbacks& get()
    {
        static ClosedInCallbacks list;
        return list;
    }
    void add(Ombix* ombix, std::uintptr_t thread)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back({ombix, thread});
    }
    void remove(Ombix* ombix) noexcept
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.ombix == ombix; });
        if (it != m_entries.end())
            m_entries.erase(it);
    }
    /// The handles whose call runs on `thread`: they stay listed while that
    /// thread is inside the call, whatever other threads do.
    std::vector<Ombix*> of_thread(std::uintptr_t thread) const
    {
        std::vector<Ombix*> found;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Entry& e : m_entries) {
            if (e.thread == thread)
                found.push_back(e.ombix);
        }
        return found;
    }

private:
    struct Entry {
        Ombix* ombix;
        std::uintptr_t thread;
    };
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

} // namespace

// ---- checks

void Ombix::verify_thread() const
{
    if (!util::is_current_process(m_owner_pid))
        refuse_in_forked_process();
    if (m_execution_context.tag == 1)
        return;
    if (!pthread_equal(pthread_t(m_execution_context.value), pthread_self()))
        throw IncorrectThreadException();
}

void Ombix::refuse_in_forked_process() const
{
    throw WrongProcess(m_config.path, m_owner_pid, util::current_process_id());
}

void Ombix::verify_open() const
{
    if (!util::is_current_process(m_owner_pid))
        refuse_in_forked_process();
    if (is_closed())
        throw ClosedOmbixException();
}

void Ombix::verify_in_write() const
{
    if (!is_in_transaction())
        throw InvalidTransactionException("Cannot modify managed objects outside of a write transaction.");
}

void Ombix::verify_can_write() const
{
    if (m_config.schema_mode == SchemaMode::Immutable || m_config.schema_mode == SchemaMode::ReadOnly)
        throw InvalidTransactionException("Can't perform transactions on read-only Ombixs.");
}

void Ombix::verify_not_immutable() const
{
    if (m_frozen)
        throw InvalidTransactionException("Can't perform transactions on read-only Ombixs.");
}

bool Ombix::is_in_transaction() const noexcept
{
    return m_shared_group && m_shared_group->get_transact_stage() == transact_Writing;
}

bool Ombix::is_partial() const noexcept
{
    // A sync configuration registered the implementation when it was made.
    return m_config.sync_config && FileSync::get().is_partial(*m_config.sync_config);
}

util::Optional<std::string> Ombix::partial_sync_user() const
{
    if (!m_config.sync_config)
        return util::none;
    return FileSync::get().partial_sync_user(*m_config.sync_config);
}

bool Ombix::can_deliver_notifications() const noexcept
{
    if (m_frozen)
        return false;
    return !m_binding_context || m_binding_context->can_deliver_notifications();
}

void Ombix::set_binding_context(std::unique_ptr<BindingContext> context)
{
    if (m_binding_context)
        return;
    m_binding_context = std::move(context);
    if (m_binding_context)
        m_binding_context->ombix = weak_from_this();
}

// ---- transactions

Group& Ombix::read_group()
{
    verify_open();
    if (!m_group)
        begin_read(VersionID());
    return *m_group;
}

void Ombix::begin_read(VersionID version)
{
    m_group = &const_cast<Group&>(m_shared_group->begin_read(version));
    add_schema_change_handler();
    read_schema_from_group_if_needed();
}

_impl::HandleTransaction Ombix::transaction_parts()
{
    return {*this, m_shared_group, m_binding_context.get(), m_group != nullptr, schema_in_use()};
}

template <class F>
void Ombix::following_schema_changes(F&& f)
{
    try {
        f();
    }
    catch (const _impl::UnsupportedSchemaChange&) {
        translate_schema_error();
    }
}

void Ombix::begin_transaction()
{
    verify_can_write();
    verify_thread();
    if (is_in_transaction())
        throw InvalidTransactionException("The Ombix is already in a write transaction");
    CallbackScope scope(*this);
    m_woken_in_write = false;
    // The callbacks of the promotion (listeners told of a newer version) run
    // once the write has begun: one that throws leaves the caller no write
    // to end, so the write ends here, with nothing written in it yet.
    try {
        if (m_is_sending_notifications) {
            // Inside a notification callback: no further notifications. The
            // callback may come from a handle that holds no read transaction.
            read_group();
            _impl::NotifierBatch batch;
            const auto in_use = schema_in_use();
            _impl::transaction::begin_write_with_observers(m_shared_group, m_binding_context.get(), batch,
                                                           *in_use);
            return;
        }
        read_group();
        FlagGuard sending(m_is_sending_notifications);
        following_schema_changes([&] { m_coordinator->promote_to_write(transaction_parts()); });
    }
    catch (...) {
        if (is_in_transaction())
            m_shared_group->rollback_and_continue_as_read();
        throw;
    }
    cache_new_schema();
}

void Ombix::commit_transaction()
{
    verify_can_write();
    verify_thread();
    if (!is_in_transaction())
        throw InvalidTransactionException("Can't commit a non-existing write transaction");
    CallbackScope scope(*this);
    m_coordinator->commit_write(transaction_parts());
    cache_new_schema(true);
    clear_privilege_cache();
    // Last, once the commit is whole and everyone else was told: the binding
    // may throw, or close the handle.
    if (m_binding_context)
        m_binding_context->did_change({}, {}, true);
}

void Ombix::cancel_transaction()
{
    verify_can_write();
    verify_thread();
    if (!is_in_transaction())
        throw InvalidTransactionException("Can't cancel a non-existing write transaction");
    CallbackScope scope(*this);
    _impl::transaction::cancel(*m_shared_group, m_binding_context.get());
    clear_privilege_cache();
    // A commit wakes the handle again through the notifiers' run; a cancel
    // starts none, so a delivery passed over during the write (the first call
    // of a callback added in it) would wait for someone else's commit.
    if (std::exchange(m_woken_in_write, false) && m_coordinator)
        m_coordinator->wake_handle(*this);
}

bool Ombix::refresh()
{
    verify_thread();
    verify_not_immutable();
    verify_open();
    if (is_in_transaction() || m_is_sending_notifications)
        return false;
    clear_privilege_cache();
    CallbackScope scope(*this);
    FlagGuard sending(m_is_sending_notifications);
    if (m_binding_context)
        m_binding_context->before_notify();
    if (is_closed())
        return false;
    if (m_group) {
        bool moved = false;
        following_schema_changes([&] { moved = m_coordinator->advance_to_latest(transaction_parts()); });
        if (!is_closed())
            cache_new_schema();
        return moved;
    }
    read_group();
    m_coordinator->process_available_async(transaction_parts());
    return true;
}

void Ombix::notify()
{
    if (is_closed() || !m_shared_group)
        return;
    if (is_in_transaction()) {
        m_woken_in_write = true;
        return;
    }
    verify_thread();
    clear_privilege_cache();
    CallbackScope scope(*this);
    struct ClearAtEnd {
        bool& flag;
        ~ClearAtEnd()
        {
            flag = false;
        }
    } clear_at_end{m_is_sending_notifications};
    if (m_binding_context)
        m_binding_context->before_notify();
    if (is_closed())
        return;
    if (!m_shared_group->has_changed()) {
        m_is_sending_notifications = true;
        m_coordinator->process_available_async(transaction_parts());
        return;
    }
    if (m_binding_context) {
        m_binding_context->changes_available();
        if (is_closed() || !m_shared_group->has_changed())
            return;
    }
    m_is_sending_notifications = true;
    if (m_group) {
        following_schema_changes([&] { m_coordinator->advance_to_ready(transaction_parts()); });
        if (!is_closed())
            cache_new_schema();
        return;
    }
    if (m_binding_context)
        m_binding_context->did_change({}, {}, true);
    if (!is_closed())
        m_coordinator->process_available_async(transaction_parts());
}

void Ombix::close()
{
    if (!util::is_current_process(m_owner_pid))
        refuse_in_forked_process();
    // The notifiers let go of their hold on the handle here; the caller's
    // hold may be a plain reference.
    const SharedOmbix self = weak_from_this().lock();
    if (m_coordinator) {
        m_coordinator->unregister_ombix(this);
        m_coordinator->unregister_notifiers(*this);
    }
    m_privilege_cache.reset();
    m_group = nullptr;
    if (m_callback_depth > 0 && !m_closed_parts) {
        // Closed from a callback: the storage may be in the middle of an
        // advance, and the context and the coordinator in a call of theirs.
        m_closed_parts = std::make_unique<ClosedParts>(ClosedParts{
            std::move(m_coordinator), std::move(m_binding_context), std::move(m_history), std::move(m_shared_group)});
        ClosedInCallbacks::get().add(this, m_callback_thread);
    }
    m_shared_group.reset();
    m_history.reset();
    m_read_only_group.reset();
    m_binding_context.reset();
    m_coordinator.reset();
}

void Ombix::end_closed_parts() noexcept
{
    ClosedInCallbacks::get().remove(this);
    m_closed_parts.reset();
}

void Ombix::leave_files_closed_in_callbacks(const std::string& file)
{
    // Outside the list's mutex: the coordinators below take their own.
    for (Ombix* closed : ClosedInCallbacks::get().of_thread(CallbackScope::current_thread())) {
        // By the file the session opened, as the path resolved then: a link
        // turned since leads elsewhere.
        SharedGroup* session = closed->m_closed_parts->shared_group.get();
        if (!session || !session->is_attached() || session->get_file_path() != file)
            continue;
        // Every step of the call that ran the callback looks whether the
        // handle still has its session before it uses it, and the close
        // took the session from the handle: the object alone stays for
        // that call, its file and lock file released here. The coordinator
        // that call stands on keeps its notifiers' sessions, which it no
        // longer runs on once its handles are closed.
        session->close();
        if (const std::shared_ptr<_impl::OmbixCoordinator>& coordinator = closed->m_closed_parts->coordinator)
            coordinator->leave_file_unless_used();
    }
}

// ---- privileges: only partially synchronised files restrict them

namespace {

// The full sets, which the handle answers where no permissions apply.
constexpr uint8_t all_file_privileges = sync::CanRead | sync::CanUpdate | sync::CanSetPermissions |
                                        sync::CanModifySchema;
constexpr uint8_t all_class_privileges = sync::CanRead | sync::CanUpdate | sync::CanSetPermissions |
                                         sync::CanQuery | sync::CanCreate;
constexpr uint8_t all_object_privileges = sync::CanRead | sync::CanUpdate | sync::CanDelete |
                                          sync::CanSetPermissions;

} // namespace

void Ombix::clear_privilege_cache() noexcept
{
    if (m_privilege_cache)
        m_privilege_cache->clear();
}

bool Ombix::init_permission_cache()
{
    verify_thread();
    if (m_privilege_cache) {
        // Inside a write transaction the group changes under the cache.
        if (is_in_transaction())
            m_privilege_cache->clear();
        return true;
    }
    if (!is_partial())
        return false;
    const util::Optional<std::string> user = FileSync::get().restricted_user(*m_config.sync_config);
    if (!user)
        return false;
    m_privilege_cache = std::make_unique<sync::PrivilegeCache>(read_group(), *user);
    return true;
}

uint8_t Ombix::get_privileges()
{
    if (!init_permission_cache())
        return all_file_privileges;
    return uint8_t(all_file_privileges & m_privilege_cache->file_privileges());
}

uint8_t Ombix::get_class_privileges(StringData object_type)
{
    if (!init_permission_cache())
        return all_class_privileges;
    const uint32_t file = m_privilege_cache->file_privileges();
    uint32_t mask = 0;
    if (file & sync::CanRead)
        mask = (file & sync::CanUpdate) ? all_class_privileges : (sync::CanRead | sync::CanQuery);
    return uint8_t(mask & m_privilege_cache->class_privileges(object_type));
}

uint8_t Ombix::get_object_privileges(size_t table_ndx, size_t row_ndx)
{
    if (!init_permission_cache())
        return all_object_privileges;
    Group& group = read_group();
    ConstTableRef table = group.get_table_by_index(table_ndx);
    const StringData object_type = ObjectStore::object_type_for_table_name(table->get_name());
    sync::TableInfoCache info(group);
    const ObjectID id = sync::object_id_for_row(info, *table, row_ndx);

    const uint32_t file = m_privilege_cache->file_privileges();
    uint32_t file_mask = 0;
    if (file & sync::CanRead)
        file_mask = (file & sync::CanUpdate) ? all_object_privileges : uint32_t(sync::CanRead);
    const uint32_t of_class = m_privilege_cache->class_privileges(object_type);
    uint32_t class_mask = 0;
    if (of_class & sync::CanRead)
        class_mask = (of_class & sync::CanUpdate) ? 0xff : (sync::CanRead | sync::CanQuery);
    return uint8_t(file_mask & class_mask & m_privilege_cache->object_privileges(object_type, id));
}

} // namespace ombix
