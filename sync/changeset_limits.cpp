/*
 * Builds the exception that reports an oversized changeset, as readable text and as a number.
 */
#include "sync/changeset_limits.hpp"

#include "core/util/format.hpp"

namespace ombix {
namespace sync {

// Does not check `size` itself; the caller compares. The text quotes the limits from their
// constants: 16776704 and 16777216 bytes.
ChangesetTooLarge::ChangesetTooLarge(size_t size)
    : std::runtime_error(util::format("The changes of this transaction take %1 bytes, more than the %2 bytes that "
                                      "one upload can carry (a message of at most %3 bytes): write them in smaller "
                                      "transactions",
                                      {size, max_changeset_size, max_sync_message_size}))
    , m_size(size)
{
}

} // namespace sync
} // namespace ombix
