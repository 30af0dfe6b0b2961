/*
 * Files row accessors by row in an open-addressed hash table of doubly linked chains, beside a
 * plain list of those not filed. A change of one row first calls index_unindexed, then uses take
 * to lift that row's chain out of both places, and put, detach_chain or keep_erased to settle it.
 * Between those steps the chain is on no list, so it must not be dropped. Chains erased by a write
 * wait in m_erased, in order of removal, until restore binds them again or forget_erased lets them
 * go.
 */
#include "core/table/row_accessor_registry.hpp"

#include <new>

namespace ombix {

RowAccessorRegistry::~RowAccessorRegistry() noexcept
{
    // Kept accessors point at entries owned by m_erased, and RowAccessor::detach reads through
    // that pointer, so it is cleared before the entries are freed.
    forget_erased();
}

// The slot is found through the accessor's current row, so m_row_ndx must not change while the
// accessor is indexed.
void RowAccessorRegistry::remove_indexed(RowAccessor* row) noexcept
{
    const size_t slot = find(row->m_row_ndx);
    unlink(row, m_slots[slot].head);
    row->m_indexed = false;
    --m_indexed;
    if (!m_slots[slot].head)
        erase_slot(slot);
    // An index sized for accessors that are all gone would hold its memory as
    // long as the table lives.
    if (m_indexed == 0 && m_unindexed_count == 0 && m_slots) {
        m_slots.reset();
        m_capacity = 0;
        m_bits = 0;
        m_used = 0;
    }
}

void RowAccessorRegistry::set_row(RowAccessor* row, size_t new_row) noexcept
{
    if (row->m_row_ndx == new_row)
        return;
    // Removal comes before the row changes, because an indexed accessor is looked up under its old
    // row. It then waits on the list until the next index_unindexed.
    remove(row);
    row->m_row_ndx = new_row;
    push_unindexed(row);
}

size_t RowAccessorRegistry::home(size_t row) const noexcept
{
    // Eight neighbouring rows share a run of slots, so that reading objects in
    // order touches the index in order; the runs themselves are scattered, so
    // that rows at a power-of-two stride do not pile up in one cluster.
    const uint64_t run = uint64_t(row) >> 3;
    // The top m_bits - 3 bits of the product choose a run of eight slots, and the row's low three
    // bits the place in it. With 64 slots, row 13 is in run 1, which scatters to 4, giving slot 4
    // * 8 + 5 = 37. The smallest index has 6 bits, so the shift stays below 64.
    const uint64_t scattered = (run * 0x9E3779B97F4A7C15ull) >> (64 - (m_bits - 3));
    return size_t((scattered << 3) | (row & 7)) & (m_capacity - 1);
}

size_t RowAccessorRegistry::find(size_t row) const noexcept
{
    if (m_capacity == 0)
        return npos;
    // The probe ends because reserve keeps at least half of the slots free.
    for (size_t s = home(row);; s = (s + 1) & (m_capacity - 1)) {
        if (!m_slots[s].head)
            return npos;
        if (m_slots[s].row == row)
            return s;
    }
}

// On failure the old index is left as it was. For example, 33 used slots need 66, so a capacity of
// 64 grows to 128.
bool RowAccessorRegistry::reserve(size_t used) noexcept
{
    // At most half full, so that a probe ends soon.
    if (used * 2 <= m_capacity)
        return true;
    size_t capacity = 64;
    int bits = 6;
    while (capacity < used * 2) {
        capacity *= 2;
        ++bits;
    }
    std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[capacity]);
    if (!slots)
        return false;
    for (size_t s = 0; s < capacity; ++s)
        slots[s].head = nullptr;
    std::unique_ptr<Slot[]> old = std::move(m_slots);
    const size_t old_capacity = m_capacity;
    m_slots = std::move(slots);
    m_capacity = capacity;
    m_bits = bits;
    for (size_t o = 0; o < old_capacity; ++o) {
        if (!old[o].head)
            continue;
        // The home slot depends on the capacity, so entries are placed afresh. Rows in the old
        // index are distinct, so the first free slot will do.
        size_t s = home(old[o].row);
        while (m_slots[s].head)
            s = (s + 1) & (m_capacity - 1);
        m_slots[s] = old[o];
    }
    return true;
}

// Expects a chain that take or unlink has freed from its former list. It never creates an index:
// without one, or when growing fails, the accessors go on the unindexed list under their new row.
void RowAccessorRegistry::put(RowAccessor* chain, size_t row) noexcept
{
    if (!chain)
        return;
    if (!m_capacity || !reserve(m_used + 1)) {
        while (RowAccessor* acc = chain) {
            // The next link is read first, since push_unindexed overwrites it.
            chain = acc->m_next;
            acc->m_row_ndx = row;
            push_unindexed(acc);
        }
        return;
    }
    RowAccessor* tail = chain;
    for (RowAccessor* acc = chain; acc; acc = acc->m_next) {
        acc->m_row_ndx = row;
        acc->m_indexed = true;
        ++m_indexed;
        tail = acc;
    }
    size_t s = home(row);
    while (m_slots[s].head && m_slots[s].row != row)
        s = (s + 1) & (m_capacity - 1);
    if (!m_slots[s].head) {
        m_slots[s].row = row;
        ++m_used;
    }
    else {
        // The row already has accessors, so the chain goes in front of them and no further slot is
        // used.
        tail->m_next = m_slots[s].head;
        m_slots[s].head->m_prev = tail;
    }
    chain->m_prev = nullptr;
    m_slots[s].head = chain;
}

void RowAccessorRegistry::index_unindexed() noexcept
{
    if (!m_unindexed || (!m_capacity && m_unindexed_count < min_indexed))
        return;
    // Enough for every listed accessor on a row of its own.
    if (!reserve(m_used + m_unindexed_count))
        return;
    // The room reserved above means put cannot fall back to the list here; if it could, it would
    // push the accessor back and this loop would not end.
    while (RowAccessor* acc = m_unindexed) {
        unlink(acc, m_unindexed);
        --m_unindexed_count;
        put(acc, acc->m_row_ndx);
    }
}

// A row can have accessors in the index and on the list at once, so both are searched. The result
// is one chain whose head has a null m_prev; the accessors keep their table and old row until the
// caller settles them.
RowAccessor* RowAccessorRegistry::take(size_t row) noexcept
{
    RowAccessor* chain = nullptr;
    const size_t slot = find(row);
    if (slot != npos) {
        chain = m_slots[slot].head;
        for (RowAccessor* acc = chain; acc; acc = acc->m_next) {
            acc->m_indexed = false;
            --m_indexed;
        }
        erase_slot(slot);
    }
    // Only what could not be indexed, or too few to be worth it.
    for (RowAccessor* acc = m_unindexed; acc;) {
        RowAccessor* next = acc->m_next;
        if (acc->m_row_ndx == row) {
            unlink(acc, m_unindexed);
            --m_unindexed_count;
            acc->m_next = chain;
            if (chain)
                chain->m_prev = acc;
            chain = acc;
        }
        acc = next;
    }
    return chain;
}

void RowAccessorRegistry::erase_slot(size_t slot) noexcept
{
    // Linear probing keeps every entry reachable from its home slot without a
    // free slot in between, so the entries after the gap that could sit in it
    // move back into it.
    const size_t mask = m_capacity - 1;
    --m_used;
    size_t gap = slot;
    m_slots[gap].head = nullptr;
    for (size_t s = (gap + 1) & mask; m_slots[s].head; s = (s + 1) & mask) {
        const size_t h = home(m_slots[s].row);
        // An entry stays if its home lies after the gap, up to its own slot, counted around the
        // end. With the gap at 5, an entry at 7 with home 6 stays, while one with home 5 moves.
        // With 64 slots and the gap at 62, an entry at 1 with home 63 stays.
        const bool stays = gap <= s ? (gap < h && h <= s) : (gap < h || h <= s);
        if (stays)
            continue;
        m_slots[gap] = m_slots[s];
        m_slots[s].head = nullptr;
        gap = s;
    }
}

// The caller must drop its own head pointer, which still names the first accessor afterwards.
size_t RowAccessorRegistry::detach_chain(RowAccessor* chain) noexcept
{
    size_t detached = 0;
    while (RowAccessor* acc = chain) {
        chain = acc->m_next;
        acc->m_prev = acc->m_next = nullptr;
        acc->m_indexed = false;
        acc->m_table = nullptr;
        ++detached;
    }
    return detached;
}

// The emptied slots are kept, so the next index_unindexed files even fewer than min_indexed
// accessors, and often needs no allocation. Emptying them all at once needs no closing of gaps.
void RowAccessorRegistry::unindex_all() noexcept
{
    if (m_used == 0)
        return;
    for (size_t s = 0; s < m_capacity; ++s) {
        while (RowAccessor* acc = m_slots[s].head) {
            unlink(acc, m_slots[s].head);
            push_unindexed(acc);
        }
    }
    m_used = 0;
    m_indexed = 0;
}

size_t RowAccessorRegistry::detach_all() noexcept
{
    forget_erased();
    size_t detached = detach_chain(m_unindexed);
    m_unindexed = nullptr;
    m_unindexed_count = 0;
    for (size_t s = 0; s < m_capacity; ++s)
        detached += detach_chain(m_slots[s].head);
    m_slots.reset();
    m_capacity = 0;
    m_bits = 0;
    m_used = 0;
    m_indexed = 0;
    return detached;
}

size_t RowAccessorRegistry::move_row(size_t from, size_t to) noexcept
{
    index_unindexed();
    RowAccessor* chain = take(from);
    if (to == npos)
        return detach_chain(chain);
    put(chain, to);
    return 0;
}

size_t RowAccessorRegistry::move_last_over(size_t last, size_t removed) noexcept
{
    index_unindexed();
    // The removed row's accessors leave before the last row's arrive, or the two chains would be
    // joined. With last 9 and removed 4, those on 4 are detached and those on 9 get row 4.
    const size_t detached = detach_chain(take(removed));
    if (last != removed)
        put(take(last), removed);
    return detached;
}

void RowAccessorRegistry::swap_rows(size_t row_1, size_t row_2) noexcept
{
    if (row_1 == row_2)
        return;
    index_unindexed();
    RowAccessor* chain_1 = take(row_1);
    // Both chains are out before either is put back; otherwise the first would join the second and
    // move back with it.
    RowAccessor* chain_2 = take(row_2);
    put(chain_1, row_2);
    put(chain_2, row_1);
}

void RowAccessorRegistry::move_row_in_order(size_t from, size_t to) noexcept
{
    if (from == to)
        return;
    // Row by row where the rows in between are fewer than the accessors;
    // otherwise one walk over the accessors is cheaper.
    const size_t distance = from < to ? to - from : from - to;
    index_unindexed();
    // If min_indexed or more are still listed, the index could not grow, and each take would walk
    // that list.
    if (distance > m_indexed + m_unindexed_count || m_unindexed_count >= min_indexed) {
        shift([=](size_t& r) {
            if (r == from)
                r = to;
            else if (from < r && r <= to)
                --r;
            else if (to <= r && r < from)
                ++r;
            return true;
        });
        return;
    }
    // Taking the moved row first vacates its place, and each step then fills the row just vacated.
    // From 2 to 5, rows 3, 4 and 5 become 2, 3 and 4 in that order, and the moved chain lands on
    // 5.
    RowAccessor* moved = take(from);
    if (from < to) {
        for (size_t r = from + 1; r <= to; ++r)
            put(take(r), r - 1);
    }
    else {
        // The test comes before the decrement takes effect in the body, so the loop runs from - 1
        // down to to, even when to is 0.
        for (size_t r = from; r-- > to;)
            put(take(r), r + 1);
    }
    put(moved, to);
}

size_t RowAccessorRegistry::keep_erased(const Table& table, RowAccessor* chain, size_t row, uint64_t write,
                                        uint64_t removal) noexcept
{
    if (!chain)
        return 0;
    // Those of an earlier write are past rolling back.
    if (!m_erased.empty() && m_erased.front()->write != write)
        forget_erased();
    std::unique_ptr<ErasedRowAccessors> erased(new (std::nothrow)
                                                   ErasedRowAccessors{&table, write, removal, row, chain});
    try {
        if (!erased)
            return detach_chain(chain);
        m_erased.push_back(std::move(erased));
    }
    catch (...) {
        // The entry does not own the accessors, so the chain is still intact when the vector
        // cannot grow.
        return detach_chain(chain);
    }
    // Entries are allocated one by one, so this pointer stays valid when the vector reallocates.
    ErasedRowAccessors* kept = m_erased.back().get();
    size_t detached = 0;
    for (RowAccessor* acc = chain; acc; acc = acc->m_next) {
        acc->m_indexed = false;
        acc->m_table = nullptr;
        acc->m_erased = kept;
        ++detached;
    }
    return detached;
}

size_t RowAccessorRegistry::erase(const Table& table, size_t row, uint64_t write, uint64_t removal,
                                  bool in_order) noexcept
{
    if (in_order)
        unindex_all();
    else
        index_unindexed();
    // Only this row's accessors are dealt with; those of later rows keep their row numbers here.
    return keep_erased(table, take(row), row, write, removal);
}

size_t RowAccessorRegistry::erase_all(const Table& table, uint64_t write) noexcept
{
    unindex_all();
    RowAccessor* acc = m_unindexed;
    m_unindexed = nullptr;
    m_unindexed_count = 0;
    m_slots.reset();
    m_capacity = 0;
    m_bits = 0;
    size_t detached = 0;
    while (acc) {
        RowAccessor* next = acc->m_next;
        acc->m_prev = acc->m_next = nullptr;
        // Each accessor gets an entry of its own, so a row with two accessors has two entries.
        // Removal 0 marks them until number_cleared.
        detached += keep_erased(table, acc, acc->m_row_ndx, write, 0);
        acc = next;
    }
    return detached;
}

void RowAccessorRegistry::number_cleared(uint64_t removal) noexcept
{
    // Entries still at 0 are the newest, so the walk from the back stops at the first numbered
    // one.
    for (auto it = m_erased.rbegin(); it != m_erased.rend() && (*it)->removal == 0; ++it)
        (*it)->removal = removal;
}

size_t RowAccessorRegistry::restore(Table& table, uint64_t write, uint64_t removal) noexcept
{
    if (!m_erased.empty() && m_erased.front()->write != write) {
        forget_erased();
        return 0;
    }
    // Removals are undone last first, so those of `removal` are at the back
    // (behind any of a clear never logged, or of a removal never undone here).
    size_t restored = 0;
    // With removals 1, 2 and 3 kept, restoring 2 lets those of 3 go detached, binds those of 2
    // again and leaves 1 for a later call.
    while (!m_erased.empty() && (m_erased.back()->removal >= removal || m_erased.back()->removal == 0)) {
        const std::unique_ptr<ErasedRowAccessors> erased = std::move(m_erased.back());
        m_erased.pop_back();
        while (RowAccessor* acc = erased->head) {
            erased->head = acc->m_next;
            acc->m_prev = acc->m_next = nullptr;
            acc->m_erased = nullptr;
            if (erased->removal != removal)
                continue;
            // No table reference is taken here; the count returned tells the caller how many
            // accessors are attached again.
            acc->m_table = &table;
            acc->m_row_ndx = erased->row;
            push_unindexed(acc);
            ++restored;
        }
    }
    return restored;
}

// The entry stays even when its chain becomes empty; restore then finds nothing to bind in it.
void RowAccessorRegistry::forget(RowAccessor* row) noexcept
{
    unlink(row, row->m_erased->head);
    row->m_erased = nullptr;
}

void RowAccessorRegistry::forget_erased() noexcept
{
    for (const auto& erased : m_erased) {
        while (RowAccessor* acc = erased->head) {
            erased->head = acc->m_next;
            acc->m_prev = acc->m_next = nullptr;
            acc->m_erased = nullptr;
        }
    }
    m_erased.clear();
}

} // namespace ombix
