#ifndef OMBIX_OBJECT_STORE_IMPL_NOTIFIER_BATCH_HPP
#define OMBIX_OBJECT_STORE_IMPL_NOTIFIER_BATCH_HPP

#include "core/group/group_shared.hpp"
#include "core/util/optional.hpp"

#include <exception>
#include <memory>
#include <vector>

namespace ombix {
namespace _impl {

class CollectionNotifier;
class OmbixCoordinator;

/// The collection notifiers of one handle, packaged for delivery at one
/// version. The transaction functions call it around every advance of a
/// handle in a fixed order: package_and_wait, before_advance, the advance,
/// deliver, after_advance.
class NotifierBatch {
public:
    NotifierBatch() = default;
    NotifierBatch(std::exception_ptr error, std::vector<std::shared_ptr<CollectionNotifier>> notifiers,
                  OmbixCoordinator* coordinator);
    ~NotifierBatch();

    bool has_notifiers() const noexcept
    {
        return !m_notifiers.empty();
    }
    /// The version the notifiers have results for; none while they have none.
    const util::Optional<VersionID>& version() const noexcept
    {
        return m_version;
    }
    /// Packages the notifiers, waiting until those with callbacks have run for
    /// `target_version` when one is given; results older than the target are
    /// dropped. Raises LogicError instead of waiting for good when nothing in
    /// this process runs the notifiers.
    void package_and_wait(util::Optional<SharedGroup::version_type> target_version);
    void before_advance();
    /// Hands the results to the accessors, or reports the error.
    void deliver(SharedGroup& shared_group);
    void after_advance();

private:
    util::Optional<VersionID> m_version;
    std::vector<std::shared_ptr<CollectionNotifier>> m_notifiers;
    OmbixCoordinator* m_coordinator = nullptr;
    std::exception_ptr m_error;
};

} // namespace _impl
} // namespace ombix

#endif
