#ifndef OMBIX_GROUP_SHARED_READERS_HPP
#define OMBIX_GROUP_SHARED_READERS_HPP

// Which ring entries each session holds, so that the holds of a session whose
// process died can be given back. The record lives beside the lock file, in
// "<management>/access_control.readers", one 64-byte slot per session; a
// session owns its slot by a byte-range lock on the slot's first byte, which
// the system drops when the process dies. That lock, not a process id (reused,
// or from another pid namespace), tells a dead session from a live one. The
// same file carries the marks of drawn write turns: a lock on one byte per
// turn number, far past the slots, held by the session that drew the turn.

#include "core/util/file.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ombix {

/// One session's holds: up to `max_holds` ring entries with their reader
/// counts. Written only by the owner, or by whoever gives its holds back once
/// its lock is free; read by others at any time, to settle counts.
struct ReaderSlot {
    static constexpr size_t max_holds = 7;
    struct Hold {
        std::atomic<uint32_t> index;
        std::atomic<uint32_t> readers; ///< 0: the hold is unused
    };
    Hold holds[max_holds];
    /// Holds beyond `max_holds`, in no record: a dead session's are taken back
    /// when a commit settles the counts of the entries they held.
    std::atomic<uint32_t> untracked;
    /// Odd while the owner changes a ring entry's count and this record
    /// together; a count read between two even, equal values of every
    /// session's `changes` agrees with the records.
    std::atomic<uint32_t> changes;
};
static_assert(sizeof(ReaderSlot) == 64, "reader slot layout");

/// This session's slot in the readers file. One thread at a time.
class SharedReaders {
public:
    /// Called with (ring index, readers) for each hold of a dead session.
    using GiveBack = void (*)(void* context, uint32_t index, uint32_t readers);

    SharedReaders() = default;
    ~SharedReaders() noexcept;
    SharedReaders(const SharedReaders&) = delete;
    SharedReaders& operator=(const SharedReaders&) = delete;

    /// Claims a free slot (one whose owner is gone; its holds are given back
    /// first), growing the file when every slot is owned. The caller holds
    /// the control mutex, under which alone the file grows; the first
    /// session of a lock-file record empties the file. The file is made by
    /// the record's initialiser, never here: File::NotFound when missing.
    void open(const std::string& path, bool first_session, GiveBack give_back, void* context);
    /// As above, on the file opened already (read and write).
    void open(util::File file, bool first_session, GiveBack give_back, void* context);
    /// Releases the slot; holds left in it are given back by whoever next
    /// finds the slot free.
    void close() noexcept;
    /// In a process forked from the session's (which has no map of the file):
    /// closes this process's descriptor, writing nothing.
    void abandon() noexcept;
    bool is_open() const noexcept { return m_slot != nullptr; }
    /// The file opened; only while open.
    util::File::DeviceInode file_id() const { return m_file.device_and_inode(); }

    /// Marks this session's record as changing for as long as it lives: from
    /// before a ring entry's count changes until the record says so.
    class Change {
    public:
        explicit Change(SharedReaders& readers) noexcept;
        ~Change() noexcept;
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;

    private:
        ReaderSlot& m_slot;
    };

    /// After this session counted itself a reader of `index`.
    void note_hold(uint32_t index) noexcept;
    /// Before this session stops counting itself a reader of `index`.
    void note_release(uint32_t index) noexcept;

    /// Gives back the holds of every dead session; true when there were any.
    bool release_dead(GiveBack give_back, void* context);

    /// Takes from `count`, the count of ring entry `index`, the readers that
    /// no session's record holds: those of a session that died between
    /// counting and noting (or between unnoting and uncounting, or while it
    /// gave back a dead session's holds). Only at a moment when no live
    /// session is changing its record and every hold is in a record, so that
    /// the difference is certain; true when it took any.
    bool settle_unrecorded(uint32_t index, std::atomic<uint32_t>& count);

    // Write turns. A mark is this session's while it holds the lock; one
    // whose process died is nobody's.

    /// False when another session marks `turn`.
    bool try_mark_turn(uint32_t turn);
    /// Waits while another session marks `turn`.
    void mark_turn(uint32_t turn);
    void unmark_turn(uint32_t turn) noexcept;
    /// Whether any other session, of any process, marks `turn`.
    bool turn_marked(uint32_t turn);
    /// Waits until no other session marks `turn`.
    void wait_until_turn_unmarked(uint32_t turn);

private:
    util::File m_file;
    util::File::Map<ReaderSlot> m_map;
    size_t m_mapped_slots = 0;
    size_t m_slot_index = 0;
    ReaderSlot* m_slot = nullptr;

    void map_slots(size_t slots);
    static bool give_back_holds(ReaderSlot& slot, GiveBack give_back, void* context);
};

} // namespace ombix

#endif
