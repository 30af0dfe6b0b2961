#ifndef OMBIX_BPTREE_INSERT_STATE_HPP
#define OMBIX_BPTREE_INSERT_STATE_HPP

#include <cstdint>

namespace ombix {

/// What a B+tree insertion passes down to a leaf. A leaf that splits fills in the
/// two split fields, which the tree reads to link the new leaf in; a leaf that
/// does not split leaves them alone.
struct BpTreeInsertState {
    /// Values that stay in the old leaf, the inserted one included when it went there.
    uint64_t m_split_offset = 0;
    /// The old leaf's value count plus one.
    uint64_t m_split_size = 0;
};

} // namespace ombix

#endif
