#ifndef OMBIX_OBJECT_STORE_IMPL_COORDINATOR_REGISTRY_HPP
#define OMBIX_OBJECT_STORE_IMPL_COORDINATOR_REGISTRY_HPP

// The process's live coordinators, found three ways:
// - by the file key of a path (its resolved path): handles of one file opened
//   by different paths hear each other's commits, and a file not there yet
//   has its coordinator;
// - by a path as given: asked again, the path costs one look at the file it
//   leads to now instead of one at each of its links;
// - by the file a coordinator's handles have open, looked at before the
//   path: a file moved away from the path its handles opened it by keeps its
//   coordinator.
// Every entry is weak: an answer is a coordinator that lives, or none. A
// coordinator's end leaves its entries, which the next coordinator of the
// same path takes over without making them anew (a program that opens and
// closes its file for each piece of work); those of every ended coordinator
// are swept once the entries have doubled since the last sweep, so that the
// registry's cost follows the files held, not the opens made.
//
// The mutex is taken alone. Nothing is locked (no weak reference turned
// strong) while it is held but to be handed out: a coordinator whose last
// owner went meanwhile would end under it, and its end takes it.
//
// Never freed: handles may be closed from static destructors of other
// translation units. A forked child starts with a registry of its own: the
// parent's coordinators hand out the parent's sessions, and a thread the child
// does not have may hold their mutexes or this one's.

#include "core/util/file.hpp"
#include "core/util/optional.hpp"
#include "core/util/process_id.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombix {
namespace _impl {

class OmbixCoordinator;

class CoordinatorRegistry {
public:
    /// This process's registry.
    static CoordinatorRegistry& get()
    {
        return util::PerProcess<CoordinatorRegistry>::get();
    }

    /// The live coordinator `given` led to when last asked for, or none.
    std::shared_ptr<OmbixCoordinator> asked_before(const std::string& given);
    /// The live coordinator that entered `file`, or none.
    std::shared_ptr<OmbixCoordinator> of_file(const util::File::DeviceInode& file);
    /// The live coordinator of the file key `key`, or none.
    std::shared_ptr<OmbixCoordinator> of_key(const std::string& key);
    /// `found`, else the live coordinator of `key`, else a new one; entered
    /// for `key` where that has none and for `given` (the file it leads to
    /// now is the coordinator's to enter, with enter_file).
    std::shared_ptr<OmbixCoordinator> enter(std::shared_ptr<OmbixCoordinator> found, std::string key,
                                            const std::string& given);
    /// `coordinator`'s handles have `file` open: it is found by it, and by
    /// `entered`, the file it entered before, no longer. `entered` is the
    /// coordinator's, read and written under the registry's mutex alone.
    void enter_file(const std::weak_ptr<OmbixCoordinator>& coordinator,
                    util::Optional<util::File::DeviceInode>& entered, const util::File::DeviceInode& file);
    /// Every live coordinator, once each.
    std::vector<std::shared_ptr<OmbixCoordinator>> live();
    /// Every live coordinator, once each, with every entry removed.
    std::vector<std::shared_ptr<OmbixCoordinator>> take_all();

private:
    struct FileHash {
        size_t operator()(const util::File::DeviceInode& file) const noexcept
        {
            return std::hash<uint64_t>()(file.inode) ^ (std::hash<int64_t>()(file.device) << 1);
        }
    };
    using Weak = std::weak_ptr<OmbixCoordinator>;

    std::vector<std::shared_ptr<OmbixCoordinator>> live_locked();
    /// After an entry was made: the entries of ended coordinators go once
    /// they are as many as the rest.
    void sweep_when_doubled();

    std::mutex m_mutex;
    size_t m_sweep_at = 0;
    std::unordered_map<std::string, Weak> m_by_key;
    std::unordered_map<std::string, Weak> m_by_given_path;
    std::unordered_map<util::File::DeviceInode, Weak, FileHash> m_by_file;
};

} // namespace _impl
} // namespace ombix

#endif
