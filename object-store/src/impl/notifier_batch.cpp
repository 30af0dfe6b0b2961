/*
 * Carries one handle's notifiers through a delivery round. package_and_wait narrows the list to
 * the notifiers with results and records their version, and the later steps loop over what is
 * left. An error, given at construction or met while waiting, turns the other steps into no-ops
 * and makes deliver report it instead.
 */
#include "object-store/src/impl/notifier_batch.hpp"

#include "object-store/src/impl/collection_notifier.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"

#include <algorithm>

namespace ombix {
namespace _impl {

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
    // With an error the list stays whole, so that deliver can hand the error to each notifier.
    if (!m_coordinator || m_error || m_notifiers.empty())
        return;
    OmbixCoordinator& coordinator = *m_coordinator;
    std::unique_lock<std::mutex> lock(coordinator.m_notifier_mutex);
    if (target_version) {
        // A notifier without callbacks holds nobody up. For target 7, one with callbacks that last
        // ran at 6 keeps the wait going.
        auto ready = [&] {
            return std::all_of(m_notifiers.begin(), m_notifiers.end(), [&](auto& notifier) {
                return !notifier->has_callbacks() ||
                       (notifier->has_run() && notifier->version().version >= *target_version);
            });
        };
        bool woken = false;
        while (!ready()) {
            if (!coordinator.has_running_listener()) {
                // Nobody else will run them (no commit signal, or its listener
                // has died): run them here rather than wait for good. What
                // that run raises reaches this handle.
                lock.unlock();
                coordinator.run_async_notifiers();
                lock.lock();
                if (coordinator.m_async_error) {
                    m_error = coordinator.m_async_error;
                    return;
                }
                break;
            }
            // One wake-up per call is enough; the loop tests again after each wait, as the
            // listener may have died meanwhile.
            if (!woken) {
                coordinator.notify_others();
                woken = true;
            }
            coordinator.m_notifier_cv.wait(lock);
        }
    }
    // Packaging has an effect, so it is asked once per notifier, and only of those that have run.
    // The last one kept sets m_version.
    auto stays = [&](const std::shared_ptr<CollectionNotifier>& notifier) {
        if (!notifier->has_run() || !notifier->package_for_delivery())
            return false;
        m_version = notifier->version();
        return true;
    };
    m_notifiers.erase(std::remove_if(m_notifiers.begin(), m_notifiers.end(), [&](auto& n) { return !stays(n); }),
                      m_notifiers.end());
    // Packaged at 6 for target 7, the whole batch is dropped, leaving neither notifiers nor a
    // version.
    if (m_version && target_version && m_version->version < *target_version) {
        m_notifiers.clear();
        m_version = util::none;
    }
    // Packaging happens once: a further call returns at the first check.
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
    // Results are handed over only inside a read transaction.
    if (shared_group.get_transact_stage() != transact_Reading)
        return;
    for (auto& notifier : m_notifiers)
        notifier->deliver(shared_group);
}

void NotifierBatch::after_advance()
{
    if (m_error)
        return;
    for (auto& notifier : m_notifiers)
        notifier->after_advance();
}

} // namespace _impl
} // namespace ombix
