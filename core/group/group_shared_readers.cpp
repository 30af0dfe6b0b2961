#include "core/group/group_shared_readers.hpp"

#include <vector>

namespace ombix {

namespace {

constexpr uint64_t slot_size = sizeof(ReaderSlot);
// Past any number of slots the file could have.
constexpr uint64_t turn_marks_offset = uint64_t(1) << 40;

} // namespace

SharedReaders::~SharedReaders() noexcept
{
    close();
}

void SharedReaders::map_slots(size_t slots)
{
    if (slots == m_mapped_slots)
        return;
    if (m_map.is_attached())
        m_map.remap(m_file, util::File::access_ReadWrite, slots * slot_size);
    else
        m_map.map(m_file, util::File::access_ReadWrite, slots * slot_size);
    m_mapped_slots = slots;
    if (m_slot)
        m_slot = m_map.get_addr() + m_slot_index;
}

void SharedReaders::open(const std::string& path, bool first_session, GiveBack give_back, void* context)
{
    util::File file;
    file.open_path(path, util::File::access_ReadWrite, util::File::create_Never, util::File::flag_ForkPrivate);
    open(std::move(file), first_session, give_back, context);
}

void SharedReaders::open(util::File file, bool first_session, GiveBack give_back, void* context)
{
    m_file = std::move(file);
    try {
        // The holds left by sessions before the first one of the record were
        // counted in a ring that is gone.
        if (first_session)
            m_file.resize(0);
        size_t slots = size_t(m_file.get_size() / slot_size);
        size_t i = 0;
        // A slot may stay locked after its session closed, through a copy
        // of the session's description that another process kept (one forked
        // by a build that did not drop such copies), also after the file was
        // emptied and grown again: it is skipped like any taken slot.
        for (;; ++i) {
            if (i == slots) {
                // Zeros: no holds. Reserved before the map touches it, as a
                // full disk would otherwise end the process (SIGBUS) at the
                // first write.
                m_file.prealloc((slots + 1) * slot_size);
                slots += 1;
            }
            if (m_file.try_lock_range(i * slot_size, 1))
                break;
        }
        map_slots(slots);
        m_slot_index = i;
        ReaderSlot& slot = m_map.get_addr()[i];
        // Changing while the holds go back, and to a value its last owner
        // never left, though it died in a change.
        const uint32_t changes = slot.changes.load(std::memory_order_relaxed);
        const uint32_t changing = (changes & 1) != 0 ? changes + 2 : changes + 1;
        slot.changes.store(changing, std::memory_order_relaxed);
        give_back_holds(slot, give_back, context);
        slot.changes.store(changing + 1, std::memory_order_release);
        m_slot = &slot;
    }
    catch (...) {
        m_map.unmap();
        m_mapped_slots = 0;
        m_file.close();
        throw;
    }
}

void SharedReaders::close() noexcept
{
    if (!m_slot)
        return;
    m_slot = nullptr;
    m_map.unmap();
    m_mapped_slots = 0;
    m_file.close(); // drops the slot's lock
}

void SharedReaders::abandon() noexcept
{
    m_slot = nullptr;
    m_map.forget();
    m_mapped_slots = 0;
    m_file.close();
}

SharedReaders::Change::Change(SharedReaders& readers) noexcept
    : m_slot(*readers.m_slot)
{
    // Before the count changes: that change releases this one.
    m_slot.changes.fetch_add(1, std::memory_order_relaxed);
}

SharedReaders::Change::~Change() noexcept
{
    m_slot.changes.fetch_add(1, std::memory_order_release);
}

// The count goes up before the hold is noted, and the note goes before the
// count goes down: a session that dies in between leaves a count that no
// record holds (settle_unrecorded takes it back), never a hold given back
// twice or one that was never counted.
void SharedReaders::note_hold(uint32_t index) noexcept
{
    ReaderSlot::Hold* unused = nullptr;
    for (ReaderSlot::Hold& h : m_slot->holds) {
        const uint32_t readers = h.readers.load(std::memory_order_relaxed);
        if (readers != 0 && h.index.load(std::memory_order_relaxed) == index) {
            h.readers.store(readers + 1, std::memory_order_release);
            return;
        }
        if (readers == 0 && !unused)
            unused = &h;
    }
    if (!unused) {
        m_slot->untracked.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    unused->index.store(index, std::memory_order_relaxed);
    unused->readers.store(1, std::memory_order_release);
}

void SharedReaders::note_release(uint32_t index) noexcept
{
    for (ReaderSlot::Hold& h : m_slot->holds) {
        const uint32_t readers = h.readers.load(std::memory_order_relaxed);
        if (readers != 0 && h.index.load(std::memory_order_relaxed) == index) {
            h.readers.store(readers - 1, std::memory_order_release);
            return;
        }
    }
    m_slot->untracked.fetch_sub(1, std::memory_order_relaxed);
}

bool SharedReaders::give_back_holds(ReaderSlot& slot, GiveBack give_back, void* context)
{
    bool any = false;
    for (ReaderSlot::Hold& h : slot.holds) {
        const uint32_t readers = h.readers.load(std::memory_order_acquire);
        if (readers == 0)
            continue;
        // Cleared first: a giver that dies here leaves a count that no record
        // holds, never one given back twice. Released, so that whoever reads
        // the cleared record also sees the giver's record changing.
        h.readers.store(0, std::memory_order_release);
        give_back(context, h.index.load(std::memory_order_relaxed), readers);
        any = true;
    }
    slot.untracked.store(0, std::memory_order_relaxed);
    return any;
}

bool SharedReaders::release_dead(GiveBack give_back, void* context)
{
    // Sessions opened since this one mapped the file have slots past the map.
    map_slots(size_t(m_file.get_size() / slot_size));
    const Change change(*this);
    bool any = false;
    for (size_t i = 0; i < m_mapped_slots; ++i) {
        if (i == m_slot_index)
            continue;
        ReaderSlot& slot = m_map.get_addr()[i];
        bool holds = false;
        for (const ReaderSlot::Hold& h : slot.holds)
            holds = holds || h.readers.load(std::memory_order_relaxed) != 0;
        // A live owner's lock is in the way; a free slot's owner is gone.
        if (!holds || !m_file.try_lock_range(i * slot_size, 1))
            continue;
        any = give_back_holds(slot, give_back, context) || any;
        m_file.unlock_range(i * slot_size, 1);
    }
    return any;
}

bool SharedReaders::settle_unrecorded(uint32_t index, std::atomic<uint32_t>& count)
{
    map_slots(size_t(m_file.get_size() / slot_size));
    const size_t slots = m_mapped_slots;
    ReaderSlot* const all = m_map.get_addr();
    // Dead sessions' slots in doubt are locked for the while, so that no new
    // session takes one over and changes it.
    std::vector<size_t> locked;
    auto settle = [&]() -> bool {
        std::vector<uint32_t> changes(slots);
        for (size_t i = 0; i < slots; ++i) {
            changes[i] = all[i].changes.load(std::memory_order_acquire);
            const bool in_doubt = (changes[i] & 1) != 0 || all[i].untracked.load(std::memory_order_relaxed) != 0;
            if (!in_doubt)
                continue;
            // A live session's change ends soon, and its untracked holds are
            // readers that no record names: only a dead one's doubt settles.
            if (i == m_slot_index || !m_file.try_lock_range(i * slot_size, 1))
                return false;
            locked.push_back(i);
        }
        uint32_t counted = count.load(std::memory_order_acquire);
        uint32_t recorded = 0;
        for (size_t i = 0; i < slots; ++i) {
            for (const ReaderSlot::Hold& h : all[i].holds) {
                const uint32_t readers = h.readers.load(std::memory_order_acquire);
                if (readers != 0 && h.index.load(std::memory_order_relaxed) == index)
                    recorded += readers;
            }
        }
        // A change begun since the first look may be in the count and not yet
        // in the records, or the other way round; a session opened since has
        // a slot that was not looked at.
        for (size_t i = 0; i < slots; ++i) {
            if (all[i].changes.load(std::memory_order_acquire) != changes[i])
                return false;
        }
        if (m_file.get_size() / slot_size != slots)
            return false;
        // A free entry's low bit is set; its readers are backing off.
        if ((counted & 1) != 0 || counted / 2 <= recorded)
            return false;
        return count.compare_exchange_strong(counted, 2 * recorded, std::memory_order_acq_rel);
    };
    const bool settled = settle();
    for (size_t i : locked)
        m_file.unlock_range(i * slot_size, 1);
    return settled;
}

bool SharedReaders::try_mark_turn(uint32_t turn)
{
    return m_file.try_lock_range(turn_marks_offset + turn, 1);
}

void SharedReaders::mark_turn(uint32_t turn)
{
    m_file.lock_range(turn_marks_offset + turn, 1);
}

void SharedReaders::unmark_turn(uint32_t turn) noexcept
{
    m_file.unlock_range(turn_marks_offset + turn, 1);
}

bool SharedReaders::turn_marked(uint32_t turn)
{
    if (!m_file.try_lock_range(turn_marks_offset + turn, 1))
        return true;
    m_file.unlock_range(turn_marks_offset + turn, 1);
    return false;
}

void SharedReaders::wait_until_turn_unmarked(uint32_t turn)
{
    m_file.lock_range(turn_marks_offset + turn, 1);
    m_file.unlock_range(turn_marks_offset + turn, 1);
}

} // namespace ombix
