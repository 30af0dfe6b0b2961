#ifndef OMBIX_NOINST_OBJECT_ID_HISTORY_STATE_HPP
#define OMBIX_NOINST_OBJECT_ID_HISTORY_STATE_HPP

// The identity state a synchronised file keeps in its history (root slot 22):
// a node with refs of two elements,
//   0  an integer node indexed by table: the table's next sequence number
//      (plain values; a table beyond the node reads as 0);
//   1  a node with refs indexed by table: 0, or the table's collision registry.
// A collision registry is a node with refs of three integer nodes of equal
// length: `lo` and `hi` of an ObjectID and the local value registered for it,
// sorted by `hi`, then `lo` (compared unsigned), each identity at most once.
//
// Used inside the file's transactions by the thread owning the history; the
// operations that change the state run inside a write transaction.

#include "core/alloc/alloc.hpp"
#include "core/array/array.hpp"
#include "core/util/optional.hpp"
#include "sync/object_id.hpp"

#include <cstddef>
#include <cstdint>

namespace ombix {
namespace sync {

class ObjectIdHistoryState {
public:
    explicit ObjectIdHistoryState(Allocator& alloc) noexcept;

    /// The nodes of an empty state; answers the ref of its top node.
    static NodeRef create(Allocator& alloc);

    /// Attaches to the state whose top is child `ndx_in_parent` of `parent`.
    void attach(ArrayParent& parent, size_t ndx_in_parent);
    /// Re-reads the state from its parent (after any other change of the file).
    void refresh();

    /// The table's next sequence number; the one after it is stored.
    uint64_t allocate_sequence_number(size_t table_ndx);
    /// Registers `value` for `id`; nothing when `id` is registered already.
    void register_collision(size_t table_ndx, ObjectID id, int64_t value);
    util::Optional<int64_t> find_collision(size_t table_ndx, ObjectID id) const;
    void unregister_collision(size_t table_ndx, ObjectID id);
    /// Drops the state of an erased table; later tables move down by one.
    void erase_table_state(size_t table_ndx);

private:
    Array m_top;
    Array m_sequence_numbers; // child 0 of m_top
    Array m_registries;       // child 1 of m_top

    /// One registry, attached on demand below `m_registries`.
    struct Registry {
        explicit Registry(Allocator& alloc) noexcept;
        Array top;
        Array lo, hi, value;
        void attach(Array& registries, size_t table_ndx);
        size_t size() const noexcept { return lo.size(); }
        /// The first row whose (hi, lo) is not below `id`'s.
        size_t lower_bound(ObjectID id) const noexcept;
        bool holds(size_t row, ObjectID id) const noexcept;
    };
};

} // namespace sync
} // namespace ombix

#endif
