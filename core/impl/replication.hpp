#ifndef OMBIX_REPLICATION_HPP
#define OMBIX_REPLICATION_HPP

// The record of a group's changes. Through its encoder half (the transaction
// log encoder) the accessors log every change of a write transaction; through
// the rest the transaction layer marks transaction boundaries, learns which
// kind of history the file carries and reaches the history's read side.

#include "core/impl/transact_log_convenient_encoder.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/chunked_binary.hpp"
#include "core/util/optional.hpp"
#include "core/util/string_data.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombix {

class SharedGroup;

namespace _impl {
class History;
}

/// The kind of history a file carries; stored in the file and in the lock
/// file, and the same for every session of a file.
enum HistoryType : int {
    hist_None = 0,
    hist_OutOfOmbix = 1,
    hist_InOmbix = 2,
    hist_SyncClient = 3,
    hist_SyncServer = 4,
};

/// Interface between a group and the record of its changes. A replication is
/// bound to one `SharedGroup` (which it must outlive) and used only by the
/// thread running that group's transactions. Calling order over the group's
/// life: `initialize`, `get_database_path`; at open `get_history_type`,
/// `get_history_schema_version`, `is_sync_agent`, possibly
/// `is_upgradable_history_schema`, then `open_history_at` for the first
/// session of the file; per write transaction `do_initiate_transact` (followed
/// by `reset_selection_caches`), encoder operations, then either
/// `do_prepare_commit` and `do_finalize_commit`, or `do_abort_transact`
/// (also after a failed commit); `close_history` for the last session.
class Replication : public _impl::TransactLogConvenientEncoder, public _impl::TransactLogStream {
public:
    using version_type = uint64_t;

    virtual std::string get_database_path() = 0;
    /// Called once, first thing when the shared group is constructed.
    virtual void initialize(SharedGroup& shared_group) = 0;
    /// Called for the session that opens the file first, with the version of
    /// the file's current top array (1 when it has none).
    virtual void open_history_at(version_type current_version) = 0;
    /// Called when the last session of the file closes.
    virtual void close_history() = 0;
    virtual HistoryType get_history_type() const noexcept = 0;
    virtual int get_history_schema_version() const noexcept = 0;
    /// Asked when the stored history schema version is lower than ours;
    /// false refuses the file.
    virtual bool is_upgradable_history_schema(int stored_schema_version) const noexcept = 0;
    /// Called inside the write transaction that upgrades the file.
    virtual void upgrade_history_schema(int stored_schema_version) = 0;
    /// The history's read side, or null.
    virtual _impl::History* get_history() = 0;
    /// At most one session of a file may answer true.
    virtual bool is_sync_agent() const noexcept
    {
        return false;
    }

    ~Replication() override = default;

    /// A write transaction begins on `current_version`; `history_updated`
    /// tells whether the history was already brought up to that version.
    virtual void do_initiate_transact(version_type current_version, bool history_updated) = 0;
    /// Stores the transaction's log and answers the number of the new version.
    virtual version_type do_prepare_commit(version_type orig_version) = 0;
    /// The new version is durable and published.
    virtual void do_finalize_commit() noexcept = 0;
    /// The transaction was rolled back, or its commit failed.
    virtual void do_abort_transact() noexcept = 0;
    virtual void do_interrupt() noexcept = 0;
    virtual void do_clear_interrupt() noexcept = 0;

    /// Called by a table before it gives a cell of an Int or Bool column
    /// (null: none) or of a String column a new value, while the cell and
    /// every row are as they were: for a set, a set to null, an addition, a
    /// substring edit, and a unique set before it merges rows. A replication
    /// that cannot describe the write throws; the table has not changed then,
    /// and nothing is logged.
    virtual void prepare_set_int(const _impl::TransactLogTable&, size_t, size_t, util::Optional<int64_t>) {}
    virtual void prepare_set_string(const _impl::TransactLogTable&, size_t, size_t, StringData) {}

protected:
    // The encoder half writes into this object's own stream half. Converting
    // to that base before it is constructed is allowed once this object's
    // construction has begun; the stream is used only later.
    Replication()
        : TransactLogConvenientEncoder(static_cast<TransactLogStream&>(*this))
    {
    }
};

/// Common base of the concrete replications: keeps the database path and the
/// transaction-log buffer, and reduces a commit to storing the finished log
/// (`prepare_changeset`) and confirming it (`finalize_changeset`). The buffer
/// is reused from transaction to transaction; one that grew past a megabyte
/// lives in a mapping of its own and is given back to the system when its
/// transaction ends: when it commits, or when it is rolled back. A commit
/// that failed keeps it, as the rollback that follows reads it.
///
/// A history that copies such a log into chunks of its own may let the log's
/// pages go as the chunks fill (`log_copy_observer`), so that a log of many
/// megabytes and its copy are never both whole. The log is whole again before
/// anything reads it: a commit that fails during the copy or after it puts
/// the pages back from the chunks, which the transaction keeps until then.
class TrivialReplication : public Replication {
public:
    ~TrivialReplication() override;
    TrivialReplication(const TrivialReplication&) = delete;
    TrivialReplication& operator=(const TrivialReplication&) = delete;

    std::string get_database_path() override;
    void initialize(SharedGroup&) override;

    /// Rewinds the log buffer and stores `history_updated`.
    void do_initiate_transact(version_type current_version, bool history_updated) override;
    /// Hands the log (null data when no buffer was ever needed) to
    /// `prepare_changeset` and answers what it answers.
    version_type do_prepare_commit(version_type orig_version) override;
    void do_finalize_commit() noexcept override;
    void do_abort_transact() noexcept override;
    void do_interrupt() noexcept override;
    void do_clear_interrupt() noexcept override;

    /// Grows the buffer so that `n` bytes are free after `*free_begin`; the
    /// new capacity is the larger of what is needed and one and a half times
    /// the old one (past a megabyte, rounded up to whole pages). Throws
    /// util::BufferSizeOverflow (used size plus `n` out of range) or the
    /// allocation failure; the buffer is then unchanged.
    void transact_log_reserve(size_t n, char** free_begin, char** free_end) override;
    void transact_log_append(const char* data, size_t size, char** free_begin, char** free_end) override;

protected:
    explicit TrivialReplication(const std::string& database_path);

    /// Stores the log of the transaction that started from `orig_version`
    /// and answers the new version.
    virtual version_type prepare_changeset(const char* data, size_t size, version_type orig_version) = 0;
    virtual void finalize_changeset() noexcept = 0;

    /// The log written so far in the current transaction.
    BinaryData get_uncommitted_changes() const noexcept;
    /// Whether the history was brought up to date when the current write
    /// transaction began.
    bool is_history_updated() const noexcept
    {
        return m_history_updated;
    }
    /// Capacity of the log buffer in bytes.
    size_t transact_log_capacity() const noexcept
    {
        return m_transact_log_capacity;
    }
    /// For `prepare_changeset` to pass along with the log when it copies it
    /// whole, from its first byte, into chunks that stay unchanged until the
    /// commit ends; null when the log is kept as it is (a megabyte or less).
    ChunkCopyObserver* log_copy_observer() noexcept
    {
        return m_transact_log_mapped ? &m_log_copy : nullptr;
    }

private:
    // Gives the log's pages back as the history's copy of them is made, and
    // writes them again from that copy when the commit fails.
    class LogCopy final : public ChunkCopyObserver {
    public:
        explicit LogCopy(TrivialReplication& owner) noexcept
            : m_owner(owner)
        {
        }
        void chunk_copied(size_t offset, const char* copy, size_t size) noexcept override;
        void copy_abandoned() noexcept override { restore(); }
        /// Writes the bytes whose pages went back into the log again.
        void restore() noexcept;
        /// The copy stands (or the log is going): nothing to write back.
        void forget() noexcept;

    private:
        TrivialReplication& m_owner;
        // The chunks holding the log's front, in order.
        std::vector<std::pair<const char*, size_t>> m_chunks;
        // Bytes at the log's front whose pages went back: whole pages.
        size_t m_given_back = 0;
        bool m_refused = false;
    };

    const std::string m_database_path;
    // Up to a megabyte the buffer is malloc'ed. Past that it is a private
    // mapping (m_transact_log_mapped): growth moves its pages (mremap) instead
    // of copying a log of many megabytes, so that old and new are never held
    // at once, and its release gives the pages back at once, where the heap
    // may keep a freed block of that size for its next allocations.
    char* m_transact_log_buffer = nullptr;
    size_t m_transact_log_capacity = 0;
    bool m_transact_log_mapped = false;
    bool m_history_updated = false;
    /// The log was handed to the history and the commit has not ended yet.
    bool m_commit_prepared = false;
    LogCopy m_log_copy{*this};

    size_t transact_log_size() const noexcept;
    void release_large_buffer() noexcept;
    void free_buffer() noexcept;
    /// Makes `n` bytes free after `used` bytes and answers the free window.
    void internal_reserve(size_t used, size_t n, char** free_begin, char** free_end);
};

} // namespace ombix

#endif
