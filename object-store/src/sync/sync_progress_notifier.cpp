/*
 * Turns the sync client's byte counts into calls of registered progress callbacks. Registration,
 * release of a held callback and each report follow one path: under the mutex, `create_invocation`
 * decides what a callback is to hear and whether it is finished, and the call itself is made from
 * a copy once the mutex is free. The latest report is kept, so a callback that arrives between
 * reports is measured against it at once.
 */
#include "object-store/src/sync/sync_progress_notifier.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ombix {
namespace _impl {

// Sets `is_expired` on every path, so callers may pass it uninitialised. A non-streaming download
// first reported at 40 of 100 keeps 100 as its target; a later report of 130 of 150 becomes 100 of
// 100 and expires it.
auto SyncProgressNotifier::NotifierPackage::create_invocation(const Progress& current, bool& is_expired)
    -> std::optional<Invocation>
{
    if (is_held) {
        is_expired = false;
        return std::nullopt;
    }
    uint64_t transferable;
    if (is_streaming) {
        transferable = is_download ? current.downloadable : current.uploadable;
    }
    else if (captured_transferable) {
        transferable = *captured_transferable;
    }
    else if (is_download) {
        transferable = current.downloadable;
        captured_transferable = transferable;
    }
    else {
        // The report does not yet cover the commits made before registration:
        // its uploadable amount is not the work this callback waits for.
        if (snapshot_version > current.snapshot_version) {
            // Nothing is captured here, so a later report sets the target: registered at version
            // 7, an upload callback skips a report for version 6 and takes its amount from the one
            // for version 7.
            is_expired = false;
            return std::nullopt;
        }
        transferable = current.uploadable;
        captured_transferable = transferable;
    }
    // The amount kept at the first report is the work waited for: what was
    // transferred beyond it belongs to later work, and a caller waiting for
    // `transferred == transferable` must see them equal at the end.
    const uint64_t transferred = std::min(is_download ? current.downloaded : current.uploaded, transferable);
    // With nothing outstanding both amounts are 0, so a non-streaming callback expires on its
    // first report.
    is_expired = !is_streaming && transferred == transferable;
    return Invocation{notifier, transferred, transferable};
}

uint64_t SyncProgressNotifier::register_callback(Callback callback, ProgressDirection direction, bool is_streaming)
{
    std::optional<Invocation> invocation;
    uint64_t token;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_ended)
            return 0; // the callback goes with this frame, outside the mutex
        token = m_progress_notifier_token++;
        NotifierPackage package{std::move(callback), std::nullopt, m_local_transaction_version, is_streaming,
                                direction == ProgressDirection::Download};
        if (m_current_progress) {
            bool is_expired;
            invocation = package.create_invocation(*m_current_progress, is_expired);
            // Already finished, so the package is not stored; the number drawn from the counter is
            // simply skipped.
            if (is_expired)
                token = 0;
        }
        if (token != 0)
            m_packages.emplace(token, std::move(package));
    }
    if (invocation)
        invocation->callback(invocation->transferred, invocation->transferable);
    return token;
}

uint64_t SyncProgressNotifier::register_held_callback(Callback callback, ProgressDirection direction)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ended)
        return 0;
    const uint64_t token = m_progress_notifier_token++;
    NotifierPackage package{std::move(callback), std::nullopt, m_local_transaction_version, false,
                            direction == ProgressDirection::Download};
    package.is_held = true;
    m_packages.emplace(token, std::move(package));
    return token;
}

void SyncProgressNotifier::release(uint64_t token)
{
    std::optional<Invocation> invocation;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_packages.find(token);
        if (it == m_packages.end() || !it->second.is_held)
            return;
        // Cleared before looking for a report: if none has come yet, the next `update` treats this
        // as an ordinary callback.
        it->second.is_held = false;
        if (!m_current_progress)
            return;
        bool is_expired;
        invocation = it->second.create_invocation(*m_current_progress, is_expired);
        if (is_expired)
            m_packages.erase(it);
    }
    if (invocation)
        invocation->callback(invocation->transferred, invocation->transferable);
}

void SyncProgressNotifier::unregister_callback(uint64_t token)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_packages.erase(token);
}

auto SyncProgressNotifier::end() -> std::vector<Callback>
{
    std::vector<Callback> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    dropped.reserve(m_packages.size());
    // Moved out so that `clear` destroys only emptied functions, and no caller's destructor runs
    // under the mutex.
    for (auto& [token, package] : m_packages)
        dropped.push_back(std::move(package.notifier));
    m_packages.clear();
    return dropped;
}

// The last report and the token counter survive an end, so a callback registered afterwards is
// measured against that report and gets a token not used before.
void SyncProgressNotifier::resume()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = false;
}

// Packages copy the version as they are registered, so a change here affects later registrations
// only.
void SyncProgressNotifier::set_local_version(uint64_t version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_local_transaction_version = version;
}

void SyncProgressNotifier::update(uint64_t downloaded, uint64_t downloadable, uint64_t uploaded,
                                  uint64_t uploadable, uint64_t progress_version, uint64_t snapshot_version)
{
    if (progress_version == 0)
        return;

    std::vector<Invocation> invocations;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The fields are in a different order from the parameters, and all are `uint64_t`: a
        // swapped pair would still compile.
        m_current_progress = Progress{uploadable, downloadable, uploaded, downloaded, snapshot_version};
        invocations.reserve(m_packages.size());
        for (auto it = m_packages.begin(); it != m_packages.end();) {
            bool is_expired;
            if (auto invocation = it->second.create_invocation(*m_current_progress, is_expired))
                invocations.push_back(std::move(*invocation));
            // Expired packages leave the map before their last call is made, so a callback that
            // unregisters itself then finds nothing to remove.
            it = is_expired ? m_packages.erase(it) : std::next(it);
        }
    }
    for (Invocation& invocation : invocations)
        invocation.callback(invocation.transferred, invocation.transferable);
}

} // namespace _impl
} // namespace ombix
