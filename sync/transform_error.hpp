#ifndef OMBIX_SYNC_TRANSFORM_ERROR_HPP
#define OMBIX_SYNC_TRANSFORM_ERROR_HPP

#include <stdexcept>
#include <string>

namespace ombix {
namespace sync {

/// A change that the sync history cannot describe or merge: a local write
/// that no instruction expresses ("Unsupported instruction"), a failed
/// consistency check of two instructions ("Assertion failed: ..."), a schema
/// conflict ("Schema mismatch: ...") or a received changeset that does not
/// parse. The write transaction it arises in is to be rolled back.
class TransformError : public std::runtime_error {
public:
    explicit TransformError(const std::string& message)
        : std::runtime_error(message)
    {
    }
};

} // namespace sync
} // namespace ombix

#endif
