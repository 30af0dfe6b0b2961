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

void Subscription::Notifier::finished_subscribing(std::exception_ptr error, uint64_t version)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = Outcome{Registered, std::move(error), m_pending.count + 1};
        m_pending_version = version;
    }
    wake();
}

void Subscription::Notifier::finished_unsubscribing(uint64_t version)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = Outcome{Removed, nullptr, m_pending.count + 1};
        m_pending_version = version;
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
    // Every run takes the newest outcome until one is delivered: a later one
    // replaces what an earlier run handed over.
    if (m_pending.count == m_delivered_count)
        return;
    // A run that began before the job's commit leaves the phase to a later
    // one: delivered here, the handle would hear of a row it cannot see yet,
    // or still see a removed one. The job's wake-up starts that run.
    if (m_run_group->get_version_of_current_transaction().version < m_pending_version)
        return;
    m_run_outcome = m_pending;
}

void Subscription::Notifier::do_prepare_handover(SharedGroup&)
{
    // Under the coordinator's mutex, as the packaging for the handle is: a
    // handle packaging between the run and this step still sees the phase
    // before it.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_run_outcome)
        m_handed_outcome = std::exchange(m_run_outcome, util::none);
}

bool Subscription::Notifier::prepare_to_deliver()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_handed_outcome)
            return false;
    }
    // Callbacks only hear of non-empty change sets: one modified row is the
    // signal that the phase moved. Every packaging signals it again until the
    // outcome is delivered, as the handle may call the callbacks without
    // delivering (within a write, cancelled or not, or with no read open),
    // which uses the change up while the phase stays where it was; no run
    // need follow before the delivery.
    ChangeSetBuilder signal;
    signal.modify(0);
    add_changes(std::move(signal));
    return true;
}

void Subscription::Notifier::deliver(SharedGroup&)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_handed_outcome)
        return;
    m_phase = m_handed_outcome->phase;
    m_error = std::move(m_handed_outcome->error);
    m_delivered_count = m_handed_outcome->count;
    m_handed_outcome = util::none;
}

} // namespace partial_sync
} // namespace ombix
