#ifndef OMBIX_ALLOC_HPP
#define OMBIX_ALLOC_HPP

#include <atomic>
#include <string>
#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace ombix {

/// Position of a node in an allocator's address space. 0 means no node; every
/// ref handed out is a multiple of 8, so that an odd element of a node that
/// holds refs can stand for a tagged integer instead.
using NodeRef = uint64_t;

/// A node as handed out by an allocator: its header address and its ref.
struct NodeHandle {
    char* m_addr = nullptr;
    NodeRef m_ref = 0;
};

class Replication;

/// Source of every node. Refs strictly below the baseline name read-only nodes
/// (the mapped file); refs at or above it name writable ones. Node code reaches a
/// node from its ref only through `translate`, whichever allocator it holds.
///
/// The baseline, the replication pointer and the writable flag are plain fields
/// used by one thread at a time; the two version counters may be bumped and
/// observed from any thread.
class Allocator {
public:
    virtual ~Allocator() = default;

    /// Consistency check of the allocator's own bookkeeping.
    virtual void verify() const = 0;
    /// A new block of `size` bytes (a multiple of 8, at least 8). Throws on failure
    /// (`std::bad_alloc` or the allocator's own errors).
    virtual NodeHandle allocate(size_t size) = 0;
    /// A block of `new_size` bytes whose first min(old, new) bytes equal the old
    /// block's; the old block is released. On failure the old block stays intact.
    virtual NodeHandle reallocate(NodeRef ref, const char* addr, size_t old_size, size_t new_size) = 0;
    /// Releases a block handed out by this allocator.
    virtual void free(NodeRef ref, const char* addr) noexcept = 0;
    /// Address of the block's first byte; callers test for ref 0 first. An
    /// allocator over outside data (a file) checks the node first and throws
    /// when it cannot be a node.
    virtual char* translate(NodeRef ref) const = 0;
    /// As `translate`, for release paths that cannot throw: null for a node that
    /// fails the checks (the allocator has recorded the damage).
    char* translate_or_null(NodeRef ref) const noexcept
    {
        try {
            return translate(ref);
        }
        catch (...) {
            return nullptr;
        }
    }
    /// Throws InvalidDatabase for a structure that cannot be right, naming the
    /// allocator's file where it has one; the allocator records the damage.
    /// Not virtual, so that callers are seen never to return.
    [[noreturn]] void report_damage(const std::string& what) const;

    /// The process-wide allocator of free-standing nodes (refs are heap addresses).
    static Allocator& default_instance() noexcept;

    uint64_t get_baseline() const noexcept { return m_baseline; }

    /// A count that moves on whenever a node may move or change shape: every
    /// allocation and free, a node growing or copied on write, a B+tree changing
    /// its structure, and whatever remaps memory or ends a write transaction.
    /// Accessors kept across calls (see `BpTreeCursor`) are used only while it
    /// stays where they saw it. It stays 0, and nothing may be kept, on an
    /// allocator that does not count (the process-wide one, whose threads would
    /// race on it).
    uint64_t get_layout_version() const noexcept { return m_layout_version; }
    /// A node may have moved or changed shape. While a tree's change counter is
    /// installed (`exchange_tree_changes`) the change is that tree's alone and
    /// counts there instead, so accessors kept on other trees stay usable.
    void bump_layout_version() noexcept
    {
        if (m_layout_version == 0)
            return;
        if (m_tree_changes)
            ++*m_tree_changes;
        else
            ++m_layout_version;
    }
    /// Memory was remapped or released wholesale, or a transaction began or
    /// ended: no kept accessor of any tree is current.
    void bump_global_layout_version() noexcept
    {
        if (m_layout_version != 0)
            ++m_layout_version;
    }
    /// Installs `counter` (null: none) as the one that `bump_layout_version`
    /// moves, and answers the one installed before. Only the code that changes a
    /// single tree, and touches no node of any other tree but through calls that
    /// install their own, may install one; an allocator that does not count takes
    /// none.
    uint64_t* exchange_tree_changes(uint64_t* counter) noexcept
    {
        uint64_t* previous = m_tree_changes;
        m_tree_changes = counter;
        return previous;
    }
    bool is_read_only(NodeRef ref) const noexcept { return ref < m_baseline; }

    /// Whether changes are taken now. A shared group's allocator takes them only
    /// during a write transaction (its session sets and clears the flag); every
    /// other allocator always does.
    bool is_writable() const noexcept { return m_writable; }
    void set_writable(bool writable) noexcept
    {
        m_writable = writable;
        bump_global_layout_version();
    }
    /// Throws LogicError wrong_transact_state unless writable. Every changing
    /// call of the table layer checks once, before it changes anything: a
    /// change outside a write transaction would otherwise lie in memory, unseen,
    /// until an unrelated commit wrote it.
    void check_writable() const
    {
        if (!m_writable)
            throw_not_writable();
    }

    /// The change log of the database, installed and read by the tables layer.
    Replication* get_replication() const noexcept { return m_replication; }
    void set_replication(Replication* r) noexcept { m_replication = r; }

    /// Raises the content version by one unless it already moved since the last
    /// observation, so any number of changes between two observations bump it once.
    void bump_content_version() noexcept
    {
        uint64_t current = m_content_version.load(std::memory_order_acquire);
        if (m_latest_observed_version.load(std::memory_order_acquire) == current)
            m_content_version.compare_exchange_strong(current, current + 1, std::memory_order_acq_rel);
    }

    /// Records the current content version as observed and returns it.
    uint64_t observe_content_version() noexcept
    {
        const uint64_t current = m_content_version.load(std::memory_order_acquire);
        if (m_latest_observed_version.load(std::memory_order_acquire) != current)
            m_latest_observed_version.store(current, std::memory_order_release);
        return current;
    }

    uint64_t get_content_version() const noexcept { return m_content_version.load(std::memory_order_acquire); }

    /// The process that attached the allocator to a file that sessions of
    /// several processes share; 0 for any other allocator or attachment.
    pid_t session_process() const noexcept { return m_session_process; }

protected:
    /// Records the damage that report_damage() is about to throw for, and names
    /// the file it throws with (none by default).
    virtual const std::string& note_damage() const noexcept;

    uint64_t m_baseline = 0;
    /// Allocators that count start it at 1.
    uint64_t m_layout_version = 0;
    uint64_t* m_tree_changes = nullptr;
    Replication* m_replication = nullptr;
    bool m_writable = true;
    pid_t m_session_process = 0;
    std::atomic<uint64_t> m_content_version{0};
    std::atomic<uint64_t> m_latest_observed_version{0};

private:
    [[noreturn]] static void throw_not_writable();
};

/// Heap-backed allocator: each ref is the block's own address. Its baseline is 1,
/// so every node it hands out is writable. Shared by all threads without a lock.
class DefaultAllocator final : public Allocator {
public:
    constexpr DefaultAllocator() noexcept { m_baseline = 1; }

    void verify() const override {}
    NodeHandle allocate(size_t size) override;
    NodeHandle reallocate(NodeRef ref, const char* addr, size_t old_size, size_t new_size) override;
    void free(NodeRef ref, const char* addr) noexcept override;
    char* translate(NodeRef ref) const override { return reinterpret_cast<char*>(uintptr_t(ref)); }
};

} // namespace ombix

#endif
