#ifndef OMBIX_OBJECT_STORE_IMPL_CHANGE_INFO_SEQUENCE_HPP
#define OMBIX_OBJECT_STORE_IMPL_CHANGE_INFO_SEQUENCE_HPP

// Advances one shared group once, in version order, over the versions of a
// list of notifiers, keeping one change record per distinct starting version;
// at the end every record holds the changes from its own version to the end.

#include "object-store/src/impl/transact_log_handler.hpp"

#include <memory>
#include <vector>

namespace ombix {
namespace _impl {

class CollectionNotifier;

class ChangeInfoSequence {
public:
    /// Sorts `notifiers` by version.
    ChangeInfoSequence(SharedGroup& sg, std::vector<std::shared_ptr<CollectionNotifier>>& notifiers);
    ChangeInfoSequence(const ChangeInfoSequence&) = delete;
    ChangeInfoSequence& operator=(const ChangeInfoSequence&) = delete;

    /// The record being filled; notifiers keep pointers into it.
    TransactionChangeInfo& current() noexcept
    {
        return *m_current;
    }
    /// Advances to the version of the next notifier and starts a new record
    /// when the group moved.
    void advance_step(VersionID version);
    /// Advances to `version` and folds the later records into the earlier.
    void advance_to_end(VersionID version);

private:
    // Reserved up front, so that its elements never move.
    std::vector<TransactionChangeInfo> m_infos;
    TransactionChangeInfo* m_current = nullptr;
    SharedGroup& m_sg;
};

} // namespace _impl
} // namespace ombix

#endif
