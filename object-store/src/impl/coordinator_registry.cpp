/*
 * Hands out shared coordinators from three maps of weak references guarded by one mutex, so that
 * callers share a coordinator for as long as someone owns it. What a lookup finds can be passed to
 * `enter`, which settles on one coordinator and records it by key and given path; `enter_file`
 * adds or moves its entry for the open file. Both then check whether ended entries are due to be
 * swept.
 */
#include "object-store/src/impl/coordinator_registry.hpp"

#include "object-store/src/impl/ombix_coordinator.hpp"

#include <algorithm>
#include <utility>

namespace ombix {
namespace _impl {

namespace {

// Compares ownership rather than addresses, which also works for expired references and takes no
// strong one. Two empty references count as equal.
bool same_owner(const std::weak_ptr<OmbixCoordinator>& a, const std::weak_ptr<OmbixCoordinator>& b) noexcept
{
    return !a.owner_before(b) && !b.owner_before(a);
}

template <class Map>
void erase_expired(Map& map) noexcept
{
    for (auto it = map.begin(); it != map.end();) {
        if (it->second.expired())
            it = map.erase(it);
        else
            ++it;
    }
}

// Below this many entries a sweep is not worth its look. Kept small: the
// standard library looks through a table of up to 20 entries in turn,
// comparing the key with each, dead or not.
constexpr size_t least_sweep = 4;

} // namespace

// The reference is made strong under the mutex, so a coordinator returned stays alive after the
// unlock. A miss adds no entry.
std::shared_ptr<OmbixCoordinator> CoordinatorRegistry::asked_before(const std::string& given)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_by_given_path.find(given);
    return it == m_by_given_path.end() ? nullptr : it->second.lock();
}

std::shared_ptr<OmbixCoordinator> CoordinatorRegistry::of_file(const util::File::DeviceInode& file)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_by_file.find(file);
    return it == m_by_file.end() ? nullptr : it->second.lock();
}

std::shared_ptr<OmbixCoordinator> CoordinatorRegistry::of_key(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_by_key.find(key);
    return it == m_by_key.end() ? nullptr : it->second.lock();
}

// The key is looked up again under the mutex because another thread may have entered a coordinator
// since the caller looked: of two threads arriving with nothing found, the second gets the
// first's.
std::shared_ptr<OmbixCoordinator> CoordinatorRegistry::enter(std::shared_ptr<OmbixCoordinator> found,
                                                             std::string key, const std::string& given)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Weak& by_key = m_by_key[std::move(key)];
    std::shared_ptr<OmbixCoordinator> coordinator = std::move(found);
    if (!coordinator)
        coordinator = by_key.lock();
    if (!coordinator)
        coordinator = std::make_shared<OmbixCoordinator>();
    // A live entry is kept even when `found` is a different coordinator; a key just added holds an
    // empty reference, which counts as expired.
    if (by_key.expired())
        by_key = coordinator;
    // Replaced even if the old coordinator lives, since the path now leads to another.
    Weak& by_given = m_by_given_path[given];
    if (!same_owner(by_given, coordinator))
        by_given = coordinator;
    sweep_when_doubled();
    return coordinator;
}

void CoordinatorRegistry::enter_file(const Weak& coordinator, util::Optional<util::File::DeviceInode>& entered,
                                     const util::File::DeviceInode& file)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (entered) {
        if (*entered == file)
            return;
        // The old entry is erased only if it is still this coordinator's; another may have taken
        // that file over since.
        auto it = m_by_file.find(*entered);
        if (it != m_by_file.end() && same_owner(it->second, coordinator))
            m_by_file.erase(it);
    }
    // A number an earlier coordinator entered names this file now: that
    // coordinator's handles have let it go.
    m_by_file[file] = coordinator;
    entered = file;
    sweep_when_doubled();
}

// Call with the mutex held, after the last use of a reference into the maps. If 10 entries survive
// a sweep, the limit becomes 20 and the 21st entry triggers the next.
void CoordinatorRegistry::sweep_when_doubled()
{
    if (m_by_key.size() + m_by_given_path.size() + m_by_file.size() <= m_sweep_at)
        return;
    erase_expired(m_by_key);
    erase_expired(m_by_given_path);
    erase_expired(m_by_file);
    m_sweep_at = std::max(least_sweep, 2 * (m_by_key.size() + m_by_given_path.size() + m_by_file.size()));
}

std::vector<std::shared_ptr<OmbixCoordinator>> CoordinatorRegistry::live_locked()
{
    // Every live coordinator has a key: its first open entered one.
    std::vector<std::shared_ptr<OmbixCoordinator>> coordinators;
    coordinators.reserve(m_by_key.size());
    for (auto& entry : m_by_key) {
        if (auto coordinator = entry.second.lock())
            coordinators.push_back(std::move(coordinator));
    }
    // One coordinator can stand under several keys, so sorting brings its copies together.
    // Dropping the extras cannot end it under the mutex, as one strong reference remains.
    std::sort(coordinators.begin(), coordinators.end());
    coordinators.erase(std::unique(coordinators.begin(), coordinators.end()), coordinators.end());
    return coordinators;
}

std::vector<std::shared_ptr<OmbixCoordinator>> CoordinatorRegistry::live()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return live_locked();
}

// Clearing drops only weak references, so the coordinators live on in the result, but lookups miss
// them until they are entered again.
std::vector<std::shared_ptr<OmbixCoordinator>> CoordinatorRegistry::take_all()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<OmbixCoordinator>> coordinators = live_locked();
    m_by_key.clear();
    m_by_given_path.clear();
    m_by_file.clear();
    return coordinators;
}

} // namespace _impl
} // namespace ombix
