#ifndef OMBIX_OBJECT_STORE_IMPL_NOTIFIER_BATCH_HPP
#define OMBIX_OBJECT_STORE_IMPL_NOTIFIER_BATCH_HPP

#include "core/group/group_shared.hpp"
#include "core/util/optional.hpp"

namespace ombix {
namespace _impl {

/// The collection notifiers of one handle, packaged for delivery at one
/// version. The transaction functions call it around every advance of a
/// handle in a fixed order: package_and_wait, before_advance, the advance,
/// deliver, after_advance. Collection notifiers are not registered with a
/// coordinator yet, so a batch holds none and every step is empty.
class NotifierBatch {
public:
    bool has_notifiers() const noexcept
    {
        return false;
    }
    /// The version the notifiers have results for; none while they have none.
    const util::Optional<VersionID>& version() const noexcept
    {
        return m_version;
    }
    /// Packages the notifiers, waiting until those with callbacks have run for
    /// `target_version` when one is given.
    void package_and_wait(util::Optional<SharedGroup::version_type> target_version)
    {
        (void)target_version;
    }
    void before_advance() {}
    void deliver(SharedGroup& shared_group)
    {
        (void)shared_group;
    }
    void after_advance() {}

private:
    util::Optional<VersionID> m_version;
};

} // namespace _impl
} // namespace ombix

#endif
