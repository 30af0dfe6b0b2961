// The coordinator's collection notifiers: registration, the runs on the
// listener thread and the delivery on the handles' threads, in batches.

#include "core/exceptions.hpp"
#include "object-store/src/binding_context.hpp"
#include "object-store/src/impl/change_info_sequence.hpp"
#include "object-store/src/impl/collection_notifier.hpp"
#include "object-store/src/impl/external_commit_helper.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <algorithm>

namespace ombix {
namespace _impl {

namespace {

using NotifierList = std::vector<std::shared_ptr<CollectionNotifier>>;

} // namespace

void OmbixCoordinator::register_notifier(std::shared_ptr<CollectionNotifier> notifier)
{
    const VersionID version = notifier->version();
    std::shared_ptr<OmbixCoordinator> self = notifier->coordinator();
    if (!self)
        return;
    std::lock_guard<std::mutex> lock(self->m_notifier_mutex);
    self->pin_advancer_version(version);
    self->m_new_notifiers.push_back(std::move(notifier));
}

void OmbixCoordinator::unregister_notifiers(const Ombix& ombix)
{
    std::lock_guard<std::mutex> lock(m_notifier_mutex);
    for (NotifierList* list : {&m_new_notifiers, &m_notifiers, &m_failed_notifiers}) {
        for (auto& notifier : *list) {
            if (notifier->is_for_handle(ombix))
                notifier->close_handle();
        }
    }
    // A run under way uses its notifiers without the mutex; it drops the dead
    // ones as it ends.
    if (!m_running_notifiers)
        drop_dead_notifiers();
}

void OmbixCoordinator::leave_file_unless_used()
{
    std::shared_ptr<ExternalCommitHelper> signal;
    {
        // A handle opened meanwhile makes the commit signal anew under this
        // mutex, as the first one did.
        std::lock_guard<std::mutex> handles(m_handle_mutex);
        for (const WeakOmbixNotifier& weak : m_weak_notifiers) {
            if (!weak.ombix.expired())
                return;
        }
        std::lock_guard<std::mutex> signal_lock(m_commit_signal_mutex);
        signal = std::move(m_commit_signal);
    }
    // Stopped without any lock: its listener may be waiting for one in
    // on_change. Alive, it would make the ".note" pipe again once deleted.
    signal.reset();
    std::unique_lock<std::mutex> lock(m_notifier_mutex);
    m_notifier_cv.wait(lock, [&] { return !m_running_notifiers; });
    drop_dead_notifiers();
    if (!m_notifiers.empty() || !m_new_notifiers.empty() || !m_failed_notifiers.empty())
        return;
    // Each session before the history it writes through.
    m_notifier_sg.reset();
    m_notifier_history.reset();
    m_advancer_sg.reset();
    m_advancer_history.reset();
}

bool OmbixCoordinator::open_group(std::unique_ptr<Replication>& history, std::unique_ptr<SharedGroup>& sg)
{
    try {
        open_own_session(history, sg);
        if (!sg)
            throw LogicError(LogicError::wrong_transact_state);
        return true;
    }
    catch (...) {
        m_async_error = std::current_exception();
        sg.reset();
        history.reset();
        return false;
    }
}

void OmbixCoordinator::pin_advancer_version(VersionID version)
{
    if (m_async_error)
        return;
    if (m_advancer_sg) {
        if (!m_new_notifiers.empty()) {
            if (!(version < m_advancer_sg->get_version_of_current_transaction()))
                return;
            m_advancer_sg->end_read();
        }
        m_advancer_sg->begin_read(version);
        return;
    }
    if (!open_group(m_advancer_history, m_advancer_sg))
        return;
    try {
        m_advancer_sg->begin_read(version);
    }
    catch (...) {
        m_async_error = std::current_exception();
        m_advancer_sg.reset();
        m_advancer_history.reset();
    }
}

void OmbixCoordinator::drop_dead_notifiers()
{
    auto drop = [](NotifierList& list) {
        bool removed = false;
        for (size_t i = 0; i < list.size();) {
            if (list[i]->is_alive()) {
                ++i;
                continue;
            }
            list[i]->release_data();
            list[i] = std::move(list.back());
            list.pop_back();
            removed = true;
        }
        return removed && list.empty();
    };
    if (drop(m_notifiers)) {
        if (m_notifier_sg)
            m_notifier_sg->end_read();
        m_notifier_skip_version = {0, 0};
    }
    if (drop(m_new_notifiers) && m_advancer_sg)
        m_advancer_sg->end_read();
    drop(m_failed_notifiers);
}

void OmbixCoordinator::open_notifier_group()
{
    if (m_notifier_sg) {
        if (m_notifiers.empty())
            m_notifier_sg->begin_read();
        return;
    }
    if (!open_group(m_notifier_history, m_notifier_sg))
        return;
    try {
        m_notifier_sg->begin_read();
    }
    catch (...) {
        m_async_error = std::current_exception();
        m_notifier_sg.reset();
        m_notifier_history.reset();
    }
}

void OmbixCoordinator::on_change()
{
    tell_sync_session_of_newest_version();
    run_async_notifiers();
    std::lock_guard<std::mutex> lock(m_handle_mutex);
    for (const WeakOmbixNotifier& weak : m_weak_notifiers)
        weak.notify();
}

void OmbixCoordinator::run_async_notifiers()
{
    std::unique_lock<std::mutex> lock(m_notifier_mutex);
    m_notifier_cv.wait(lock, [&] { return !m_running_notifiers; });
    while (run_pass(lock)) {
    }
}

bool OmbixCoordinator::run_pass(std::unique_lock<std::mutex>& lock)
{
    drop_dead_notifiers();
    if (m_notifiers.empty() && m_new_notifiers.empty())
        return false;
    if (!m_async_error)
        open_notifier_group();
    if (m_async_error) {
        std::move(m_new_notifiers.begin(), m_new_notifiers.end(), std::back_inserter(m_notifiers));
        m_new_notifiers.clear();
        return false;
    }

    NotifierList new_notifiers = std::move(m_new_notifiers);
    m_new_notifiers.clear();
    // Destroyed while the mutex is held: notifiers point into their records.
    util::Optional<ChangeInfoSequence> new_sequence, skip_sequence, sequence;
    VersionID target;
    try {
        new_sequence.emplace(*m_advancer_sg, new_notifiers);
        if (!new_notifiers.empty()) {
            // Nothing is attached on the way to the oldest live notifier, so
            // nothing on it is refused: the group may still hold the version
            // of a notifier that died or failed before a schema change.
            m_advancer_sg->advance_read(new_notifiers.front()->version());
            for (auto& notifier : new_notifiers) {
                new_sequence->advance_step(notifier->version());
                notifier->attach_to(*m_advancer_sg);
                notifier->add_required_change_info(new_sequence->current());
            }
            new_sequence->advance_to_end(VersionID());
            for (auto& notifier : new_notifiers)
                notifier->detach();
            target = m_advancer_sg->get_version_of_current_transaction();
        }
        else {
            m_advancer_sg->begin_read();
            target = m_advancer_sg->get_version_of_current_transaction();
        }
        m_advancer_sg->end_read();
    }
    catch (...) {
        const bool again = fail_new_notifiers(new_notifiers, std::current_exception());
        m_notifier_cv.notify_all();
        return again;
    }
    const VersionID skip_version = m_notifier_skip_version;
    m_notifier_skip_version = {0, 0};
    NotifierList notifiers = m_notifiers;
    m_notifiers.insert(m_notifiers.end(), new_notifiers.begin(), new_notifiers.end());
    m_running_notifiers = true;
    lock.unlock();

    try {
        if (skip_version.version != 0) {
            // What ran before hands over at the version of that commit first,
            // so the committing handle sees its own changes apart from others'.
            skip_sequence.emplace(*m_notifier_sg, notifiers);
            for (auto& notifier : notifiers)
                notifier->add_required_change_info(skip_sequence->current());
            skip_sequence->advance_to_end(skip_version);
            for (auto& notifier : notifiers)
                notifier->run_keeping_error();
            lock.lock();
            for (auto& notifier : notifiers)
                notifier->prepare_handover();
            lock.unlock();
        }
        sequence.emplace(*m_notifier_sg, notifiers);
        for (auto& notifier : notifiers)
            notifier->add_required_change_info(sequence->current());
        sequence->advance_to_end(target);
    }
    catch (...) {
        // Everything that ran before stands where the group stopped, short of
        // what it could not follow (another writer's schema change, say).
        if (!lock.owns_lock())
            lock.lock();
        fail_notifiers(notifiers, std::current_exception());
        notifiers.clear();
        lock.unlock();
        // The new notifiers came to the target without meeting it. The group
        // follows them there without reading the logs: nothing that ran
        // before is attached to it any more.
        try {
            if (!new_notifiers.empty())
                m_notifier_sg->advance_read(target);
        }
        catch (...) {
            lock.lock();
            fail_notifiers(new_notifiers, std::current_exception());
            new_notifiers.clear();
            lock.unlock();
        }
    }

    try {
        for (auto& notifier : new_notifiers) {
            notifier->attach_to(*m_notifier_sg);
            notifier->run_keeping_error();
        }
        for (auto& notifier : notifiers)
            notifier->run_keeping_error();
        lock.lock();
        for (auto& notifier : new_notifiers)
            notifier->prepare_handover();
        for (auto& notifier : notifiers)
            notifier->prepare_handover();
    }
    catch (...) {
        // A notifier's own run keeps its error: this is the run as a whole
        // failing, and none of its results can be trusted.
        if (!lock.owns_lock())
            lock.lock();
        const std::exception_ptr error = std::current_exception();
        fail_notifiers(notifiers, error);
        fail_notifiers(new_notifiers, error);
    }
    drop_dead_notifiers();
    m_running_notifiers = false;
    m_notifier_cv.notify_all();
    return false;
}

void OmbixCoordinator::fail_notifiers(const NotifierList& notifiers, const std::exception_ptr& error)
{
    for (auto& notifier : notifiers) {
        m_notifiers.erase(std::remove(m_notifiers.begin(), m_notifiers.end(), notifier), m_notifiers.end());
        notifier->fail(error);
        m_failed_notifiers.push_back(notifier);
    }
    if (m_notifiers.empty() && m_notifier_sg) {
        m_notifier_sg->end_read();
        m_notifier_skip_version = {0, 0};
    }
}

bool OmbixCoordinator::fail_new_notifiers(const NotifierList& new_notifiers, const std::exception_ptr& error)
{
    NotifierList failed;
    if (new_notifiers.empty()) {
        // The group failed on its own: no run can go on.
        failed = m_notifiers;
    }
    else {
        // The group stopped short of what it could not follow: the notifiers
        // at or before the version it holds needed to cross it, those after
        // it are past it. When that singles none out, all of them fail.
        util::Optional<uint64_t> stopped;
        if (m_advancer_sg->get_transact_stage() == transact_Reading)
            stopped = m_advancer_sg->get_version_of_current_transaction().version;
        for (auto& notifier : new_notifiers) {
            if (stopped && notifier->version().version > *stopped)
                m_new_notifiers.push_back(notifier);
            else
                failed.push_back(notifier);
        }
        if (failed.empty()) {
            failed = new_notifiers;
            m_new_notifiers.clear();
        }
    }
    fail_notifiers(failed, error);
    // The group keeps the version it stopped at while it pins later notifiers.
    if (m_new_notifiers.empty())
        m_advancer_sg->end_read();
    // What did not fail still has to see the commit this run was for.
    return !m_notifiers.empty() || !m_new_notifiers.empty();
}

bool OmbixCoordinator::has_running_listener()
{
    std::lock_guard<std::mutex> lock(m_commit_signal_mutex);
    return m_commit_signal && m_commit_signal->is_listening();
}

size_t OmbixCoordinator::notifier_count()
{
    std::lock_guard<std::mutex> lock(m_notifier_mutex);
    return m_new_notifiers.size() + m_notifiers.size() + m_failed_notifiers.size();
}

NotifierList OmbixCoordinator::notifiers_for_handle(const Ombix& ombix)
{
    NotifierList result;
    for (const NotifierList* list : {&m_new_notifiers, &m_notifiers}) {
        for (auto& notifier : *list) {
            if (notifier->is_for_handle(ombix))
                result.push_back(notifier);
        }
    }
    return result;
}

bool OmbixCoordinator::deliver_failures(const HandleTransaction& handle)
{
    std::vector<std::pair<std::shared_ptr<CollectionNotifier>, std::exception_ptr>> failed;
    {
        std::lock_guard<std::mutex> lock(m_notifier_mutex);
        for (auto& notifier : m_failed_notifiers) {
            if (notifier->has_callbacks() && notifier->is_for_handle(handle.ombix))
                failed.emplace_back(notifier, notifier->failure());
        }
    }
    if (failed.empty())
        return true;
    BindingContext* context = handle.binding_context;
    if (context)
        context->will_send_notifications();
    if (!handle.shared_group)
        return false;
    for (auto& [notifier, error] : failed)
        notifier->deliver_error(error);
    if (!handle.shared_group)
        return false;
    if (context)
        context->did_send_notifications();
    return bool(handle.shared_group);
}

NotifierBatch OmbixCoordinator::make_batch(const Ombix& ombix)
{
    std::lock_guard<std::mutex> lock(m_notifier_mutex);
    return NotifierBatch(m_async_error, notifiers_for_handle(ombix), this);
}

void OmbixCoordinator::package_notifiers(std::vector<std::shared_ptr<CollectionNotifier>>& notifiers,
                                         util::Optional<SharedGroup::version_type> target_version,
                                         util::Optional<VersionID>& version, std::exception_ptr& error)
{
    std::unique_lock<std::mutex> lock(m_notifier_mutex);
    if (target_version) {
        auto ready = [&] {
            return std::all_of(notifiers.begin(), notifiers.end(), [&](auto& notifier) {
                return notifier->failure() || !notifier->has_callbacks() ||
                       (notifier->has_run() && notifier->version().version >= *target_version);
            });
        };
        bool woken = false;
        bool ran_here = false;
        while (!ready()) {
            if (!ran_here && !m_running_notifiers && has_running_listener()) {
                // No run under way: rather than wake the listener and wait for
                // it to wake this thread in turn, this thread does what the
                // listener would (the other handles woken too). A run the
                // listener starts meanwhile brings nothing new.
                ran_here = true;
                lock.unlock();
                on_change();
                lock.lock();
                if (m_async_error) {
                    error = m_async_error;
                    return;
                }
                continue;
            }
            if (!has_running_listener()) {
                // Nobody else will run them (no commit signal, or its listener
                // has died): run them here rather than wait for good. What
                // that run raises reaches this handle.
                lock.unlock();
                run_async_notifiers();
                lock.lock();
                if (m_async_error) {
                    error = m_async_error;
                    return;
                }
                break;
            }
            if (!woken) {
                notify_others();
                woken = true;
            }
            m_notifier_cv.wait(lock);
        }
    }
    auto stays = [&](const std::shared_ptr<CollectionNotifier>& notifier) {
        // A notifier failed since the batch was made reports through
        // deliver_failures. One let go of since (a list's last callback
        // removed on another thread) has nothing to deliver, and once dropped
        // it stays at its last version while the others run on: the batch's
        // version, which every notifier kept stands at, must not be its.
        if (notifier->failure() || !notifier->is_alive() || !notifier->has_run() ||
            !notifier->package_for_delivery())
            return false;
        version = notifier->version();
        return true;
    };
    notifiers.erase(std::remove_if(notifiers.begin(), notifiers.end(), [&](auto& n) { return !stays(n); }),
                    notifiers.end());
    if (version && target_version && version->version < *target_version) {
        notifiers.clear();
        version = util::none;
    }
}

// ---- a handle's batch

NotifierBatch::NotifierBatch(std::exception_ptr error, std::vector<std::shared_ptr<CollectionNotifier>> notifiers,
                             OmbixCoordinator* coordinator)
    : m_notifiers(std::move(notifiers))
    , m_coordinator(coordinator)
    , m_error(std::move(error))
{
}

NotifierBatch::~NotifierBatch() = default;

void NotifierBatch::package_and_wait(util::Optional<SharedGroup::version_type> target_version)
{
    if (!m_coordinator || m_error || m_notifiers.empty())
        return;
    m_coordinator->package_notifiers(m_notifiers, target_version, m_version, m_error);
    if (!m_error)
        m_coordinator = nullptr;
}

void NotifierBatch::before_advance()
{
    if (m_error)
        return;
    for (auto& notifier : m_notifiers)
        notifier->before_advance();
}

void NotifierBatch::deliver(SharedGroup& shared_group)
{
    if (m_error) {
        for (auto& notifier : m_notifiers)
            notifier->deliver_error(m_error);
        return;
    }
    if (shared_group.get_transact_stage() != transact_Reading)
        return;
    for (auto& notifier : m_notifiers)
        notifier->deliver(shared_group);
}

void NotifierBatch::after_advance()
{
    if (m_error || m_notifiers.empty())
        return;
    // The handle was moved to the packaged version; a 'change' listener told
    // of it may have moved it on since. Every notifier of the batch is of
    // that one handle.
    util::Optional<uint64_t> version;
    if (m_version)
        version = m_version->version;
    else
        version = m_notifiers.front()->handle_version();
    for (auto& notifier : m_notifiers)
        notifier->after_advance(version);
}

} // namespace _impl
} // namespace ombix
