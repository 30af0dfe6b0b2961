#include "object-store/src/impl/external_commit_helper.hpp"
#include "object-store/src/sync/partial_sync.hpp"

#include <utility>

namespace ombix {
namespace partial_sync {

Subscription::Notifier::Notifier(const SharedOmbix& ombix)
    : _impl::CollectionNotifier(ombix)
    , m_path(ombix->config().path)
{
}

void Subscription::Notifier::finished_subscribing(std::exception_ptr error)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending_error = std::move(error);
        m_pending_phase = Registered;
        m_has_results = true;
    }
    wake();
}

void Subscription::Notifier::finished_unsubscribing()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending_phase = Removed;
        m_has_results = true;
    }
    wake();
}

void Subscription::Notifier::wake()
{
    // The file's listener runs the notifiers and then wakes the handle's
    // thread, which delivers the new phase.
    _impl::ExternalCommitHelper::notify_path(m_path);
}

uint32_t Subscription::Notifier::phase() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_phase;
}

std::exception_ptr Subscription::Notifier::error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void Subscription::Notifier::run()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Callbacks only hear of non-empty change sets: one modified row is the
    // signal that the phase moved.
    if (m_has_results) {
        m_changes.modify(0);
        m_results_run = true;
    }
}

void Subscription::Notifier::do_prepare_handover(SharedGroup&)
{
    add_changes(std::exchange(m_changes, ChangeSetBuilder()));
}

bool Subscription::Notifier::prepare_to_deliver()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A phase that finished after this run began waits for the next run: a
    // delivery without its change would move the phase with no callback told.
    return m_results_run;
}

void Subscription::Notifier::deliver(SharedGroup&)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = std::exchange(m_pending_error, nullptr);
    m_phase = m_pending_phase;
    m_has_results = false;
    m_results_run = false;
}

} // namespace partial_sync
} // namespace ombix
