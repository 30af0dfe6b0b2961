#include "core/group/group_shared.hpp"

#include "core/exceptions.hpp"
#include "core/group/group_writer.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/impl/replication.hpp"
#include "core/util/assert.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/format.hpp"
#include "core/util/metrics.hpp"
#include "core/util/resolved_path.hpp"

#include <cstdlib>

namespace ombix {

namespace {

// The slab memory kept after a commit: enough for small transactions, while
// a large one gives its memory back when it is done.
constexpr size_t slab_reserve = size_t(1) << 20;

uint64_t untagged_slot(const Array& top, size_t ndx) noexcept
{
    return top.is_attached() && top.size() > ndx ? uint64_t(top.get(ndx)) >> 1 : 0;
}

/// Collects the group-level tables a run of changesets touched: those it
/// selected, and the targets of links it set, made or removed (whose backlinks
/// changed with them). Tables inserted, removed or renamed move the others.
class TouchedTables : public _impl::NullInstructionObserver {
public:
    std::vector<bool> touched;
    bool tables_moved = false;

    bool insert_group_table(size_t, size_t, StringData) { return moved(); }
    bool erase_group_table(size_t, size_t) { return moved(); }
    bool rename_group_table(size_t, StringData) { return moved(); }
    bool select_table(size_t group_level_ndx, size_t, const size_t*) { return touch(group_level_ndx); }
    bool set_link(size_t, size_t, size_t, size_t target_table, _impl::Instruction, size_t)
    {
        return touch(target_table);
    }
    bool insert_link_column(size_t, DataType, StringData, size_t target_table, size_t) { return touch(target_table); }
    bool erase_link_column(size_t, size_t target_table, size_t) { return touch(target_table); }

private:
    bool moved() noexcept
    {
        tables_moved = true;
        return true;
    }
    bool touch(size_t table)
    {
        if (table >= touched.size())
            touched.resize(table + 1);
        touched[table] = true;
        return true;
    }
};

} // unnamed namespace

const std::string& shared_group_default_temp_dir()
{
    // Read once; the pipe fallback wants a trailing separator.
    static const std::string dir = [] {
        const char* env = std::getenv("TMPDIR");
        std::string d = env ? env : "";
        if (!d.empty() && d.back() != '/')
            d += '/';
        return d;
    }();
    return dir;
}

SharedGroup::SharedGroup(const std::string& path, bool no_create, const OpenOptions& options)
    : m_group(Group::SharedTag())
{
    do_open(path, no_create || options.no_create, options);
}

SharedGroup::SharedGroup(Replication& history, const OpenOptions& options)
    : m_group(Group::SharedTag())
{
    history.initialize(*this);
    m_replication = &history;
    _impl::GroupFriend::get_alloc(m_group).set_replication(&history);
    do_open(history.get_database_path(), options.no_create, options);
}

SharedGroup::~SharedGroup() noexcept
{
    close();
}

void SharedGroup::do_open(const std::string& path, bool no_create, const OpenOptions& options)
{
    OMBIX_ASSERT(!is_attached());
    m_owner_pid = util::current_process_id();
    m_db_path = path;
    m_key = options.encryption_key;
    m_durability = options.durability;
    m_upgrade_callback = options.upgrade_callback;
    m_no_create = no_create;
    m_header_version = 0;
    if (options.enable_metrics) {
        m_metrics = std::make_shared<metrics::Metrics>();
        m_group.set_metrics(m_metrics);
    }

    SharedLockFile::Config config;
    config.durability = options.durability;
    config.encrypted = options.encryption_key != nullptr;
    config.temp_dir = options.temp_dir;
    config.file_path = options.file_path;
    if (m_replication) {
        config.history_type = int8_t(m_replication->get_history_type());
        config.history_schema_version = uint16_t(m_replication->get_history_schema_version());
        config.sync_agent = m_replication->is_sync_agent();
    }
    m_lock_file.open(path, config, *this);
    m_read_lock = SnapshotLock();
    m_read_lock.version = m_lock_file.newest_version();
    if (m_metrics) {
        m_metrics->start_read_transaction();
        m_metrics->start_write_transaction();
        m_transact_stage = transact_Writing;
    }
    set_transact_stage(transact_Ready);

    try {
        int stored_schema = m_stored_history_schema;
        if (!m_initiator) {
            // Only the initiator read the top; the lock file agrees on the
            // schema, but the file is the authority.
            const Group& g = begin_read();
            stored_schema = int(untagged_slot(_impl::GroupFriend::get_top(const_cast<Group&>(g)), top_slot::history_schema_version));
            end_read();
        }
        if (m_current_format == 0) {
            m_group.set_file_format_version(m_target_format);
            return;
        }
        m_group.set_file_format_version(m_current_format);
        upgrade_file_format(options.allow_file_format_upgrade, m_target_format, stored_schema,
                            config.history_schema_version);
    }
    catch (...) {
        close();
        throw;
    }
}

SharedLockFile::Attached SharedGroup::attach(bool session_initiator)
{
    SlabAlloc& alloc = _impl::GroupFriend::get_alloc(m_group);
    SlabAlloc::AttachOptions o;
    o.is_shared = true;
    o.read_only = false;
    o.no_create = !session_initiator || m_no_create;
    o.skip_validate = !session_initiator;
    o.session_initiator = session_initiator;
    // A memory-only file starts empty, except when compaction reopens it.
    o.clear_file = session_initiator && m_durability == Durability::mem_only && !m_reopening;
    o.no_sync = m_durability == Durability::mem_only;
    o.encryption_key = m_key;
    // By the path that named the lock file: the given one may lead to another
    // file by now.
    const std::string& file_path = m_lock_file.file_path();
    NodeRef top_ref = alloc.attach_file(file_path, o);
    try {
        // Compaction goes on in the copy it moved onto the path alone: a file
        // moved there since is another database.
        if (m_reopening && alloc.get_file().device_and_inode() != m_compacted_file)
            throw std::runtime_error(m_db_path + ": cannot open the compacted database file at " + file_path +
                                     " again: another file was moved there after the compaction");
        int current = alloc.committed_format_version();
        bool new_file = current == 0 && top_ref == 0;
        if (!new_file && (current < 2 || current > 9))
            throw InvalidDatabase(util::format("Unsupported Ombix file format version %1 (this build reads versions "
                                               "2 to 9, upgrading the older ones)",
                                               {std::to_string(current)}),
                                  m_db_path);
        int own_type = m_replication ? int(m_replication->get_history_type()) : 0;
        m_current_format = current;
        m_target_format = Group::get_target_file_format_version(current, own_type);
        m_initiator = session_initiator;

        SharedLockFile::Attached a;
        a.target_format = uint8_t(m_target_format);
        a.file_id = alloc.get_file().device_and_inode();
        if (session_initiator) {
            Array top(alloc);
            if (top_ref != 0) {
                // Read before the group attaches: a damaged header's ref to another
                // node would otherwise read as a history of another kind.
                top.init_from_ref(top_ref);
                Group::check_top(top);
            }
            Group::VersionAndHistory info = Group::get_version_and_history_info(top);
            check_history(info.history_type, info.history_schema_version, top_ref == 0);
            m_stored_history_schema = info.history_schema_version;
            if (m_replication)
                m_replication->open_history_at(info.version);
            a.version = info.version;
            a.top_ref = top_ref;
            a.file_size = alloc.get_baseline();
        }
        return a;
    }
    catch (...) {
        alloc.detach();
        throw;
    }
}

void SharedGroup::check_history(int stored_type, int stored_schema, bool new_file) const
{
    int own_type = m_replication ? int(m_replication->get_history_type()) : 0;
    int own_schema = m_replication ? m_replication->get_history_schema_version() : 0;
    const char* detail = nullptr;
    switch (own_type) {
        case hist_None:
            if (stored_type != hist_None)
                detail = "Expected a Ombix without history";
            break;
        case hist_InOmbix:
            if (stored_type != hist_None && stored_type != hist_InOmbix)
                detail = "Expected a Ombix with no or in-ombix history";
            break;
        case hist_SyncClient:
            if (!new_file && stored_type != hist_SyncClient)
                detail = "Expected an empty Ombix or a Ombix written by Ombix Mobile Platform";
            break;
        case hist_SyncServer:
            if (!new_file && stored_type != hist_SyncServer)
                detail = "Expected a Ombix containing a server-side history";
            break;
        default:
            break;
    }
    if (!detail && stored_schema > own_schema)
        detail = "Unexpected future history schema version";
    if (!detail && !new_file && stored_schema < own_schema &&
        !m_replication->is_upgradable_history_schema(stored_schema))
        detail = "Nonupgradable history schema";
    if (detail)
        throw IncompatibleHistories(detail, m_db_path, stored_type);
}

void SharedGroup::detach() noexcept
{
    m_group.detach_table_accessors();
    SlabAlloc& alloc = _impl::GroupFriend::get_alloc(m_group);
    if (alloc.is_attached())
        alloc.detach();
}

void SharedGroup::last_session_closed() noexcept
{
    if (m_replication)
        m_replication->close_history();
}

void SharedGroup::upgrade_file_format(bool allow, int target, int stored_schema, int own_schema)
{
    if (stored_schema >= own_schema && m_group.get_file_format_version() >= target)
        return;
    begin_write();
    try {
        bool upgraded = false;
        int committed = _impl::GroupFriend::get_alloc(m_group).committed_format_version();
        if (committed < target) {
            if (!allow)
                throw FileFormatUpgradeRequired();
            m_group.upgrade_file_format(target);
            if (m_upgrade_callback)
                m_upgrade_callback(committed, target);
            upgraded = true;
        }
        else {
            m_group.set_file_format_version(target);
        }
        Array& top = _impl::GroupFriend::get_top(m_group);
        int s = int(untagged_slot(top, top_slot::history_schema_version));
        if (s < own_schema) {
            if (!allow)
                throw FileFormatUpgradeRequired();
            m_replication->upgrade_history_schema(s);
            top.set(top_slot::history_schema_version, int64_t(uint64_t(own_schema) << 1 | 1));
            upgraded = true;
        }
        if (upgraded)
            commit();
        else
            rollback();
    }
    catch (...) {
        rollback();
        throw;
    }
}

void SharedGroup::close() noexcept
{
    if (!util::is_current_process(m_owner_pid))
        leave_in_forked_process();
    else
        close_session(false);
}

// A process forked from the opener has the session's memory but none of its
// locks, no map of the lock and readers files and none of the threads that may
// have held its mutexes at the fork: it frees what is its own and lets the
// rest be. The opener's transaction, slot and participant count stay as they
// are, for the opener.
void SharedGroup::leave_in_forked_process() noexcept
{
    if (!is_attached())
        return;
    m_group.detach_table_accessors();
    SlabAlloc& alloc = _impl::GroupFriend::get_alloc(m_group);
    if (alloc.is_attached())
        alloc.detach_in_forked_process();
    m_transact_stage = transact_Ready;
    m_lock_file.abandon();
}

void SharedGroup::close_session(bool reopening) noexcept
{
    if (!is_attached())
        return;
    try {
        if (m_transact_stage == transact_Writing)
            rollback();
        else if (m_transact_stage == transact_Reading)
            end_read();
    }
    catch (...) {
    }
    m_group.detach_table_accessors();
    set_transact_stage(transact_Ready);
    m_lock_file.close(*this, reopening, reopening);
}

// A session whose compaction could not open the compacted file again is left
// closed, the stage as it was: every call that needs the lock file says so.
void SharedGroup::refuse_call() const
{
    const pid_t pid = util::current_process_id();
    if (m_owner_pid != 0 && m_owner_pid != pid)
        throw WrongProcess(m_db_path, m_owner_pid, pid);
    throw std::runtime_error(m_db_path + ": the session is closed");
}

// ---- transactions

void SharedGroup::do_begin_read(VersionID version, bool writable)
{
    m_lock_file.grab_read_lock(m_read_lock, version);
    try {
        const bool parked_snapshot = m_group.has_parked_table_accessors() && keep_unchanged_accessors(writable);
        m_group.attach_shared(m_read_lock.top_ref, size_t(m_read_lock.file_size), writable, parked_snapshot);
    }
    catch (...) {
        m_lock_file.release_read_lock(m_read_lock);
        throw;
    }
}

bool SharedGroup::keep_unchanged_accessors(bool writable) noexcept
{
    // Unchanged tables have the same nodes in both snapshots, so their
    // accessors read the new one as they read the old.
    const SnapshotLock& parked = m_parked_snapshot;
    if (writable || m_read_lock.version < parked.version) {
        m_group.drop_parked_table_accessors(nullptr);
        return false;
    }
    if (m_read_lock.version == parked.version && m_read_lock.top_ref == parked.top_ref)
        return true;
    // Between two versions the changesets tell which tables changed; a
    // history that no longer holds them all, or a changeset that cannot be
    // read, leaves every accessor to be made again.
    try {
        _impl::History* history = m_replication ? m_replication->get_history() : nullptr;
        if (history && m_read_lock.version > parked.version) {
            history->update_from_top_ref(m_read_lock.version, size_t(m_read_lock.file_size), m_read_lock.top_ref);
            if (history->get_oldest_version() <= parked.version) {
                TouchedTables touched;
                _impl::ChangesetInputStream logs(*history, parked.version, m_read_lock.version);
                _impl::TransactLogParser parser;
                parser.parse(logs, touched);
                if (!touched.tables_moved) {
                    m_group.drop_parked_table_accessors(&touched.touched);
                    return false;
                }
            }
        }
    }
    catch (...) {
    }
    m_group.drop_parked_table_accessors(nullptr);
    return false;
}

const Group& SharedGroup::begin_read(VersionID version)
{
    verify_attached();
    if (m_transact_stage != transact_Ready)
        throw LogicError(LogicError::wrong_transact_state);
    do_begin_read(version, false);
    set_transact_stage(transact_Reading);
    return m_group;
}

void SharedGroup::end_read() noexcept(false)
{
    verify_process();
    if (m_transact_stage == transact_Ready)
        return;
    if (m_transact_stage == transact_Writing)
        throw LogicError(LogicError::wrong_transact_state);
    // Accessors nobody else holds are kept for the next read transaction.
    // Parking reads the snapshot's nodes: it comes before the lock is let go.
    if (m_group.park_table_accessors())
        m_parked_snapshot = m_read_lock;
    m_lock_file.release_read_lock(m_read_lock);
    set_transact_stage(transact_Ready);
}

void SharedGroup::begin_write_read_side()
{
    try {
        do_begin_read(VersionID(), true);
        try {
            select_read_version_in_header();
            if (m_replication) {
                m_replication->do_initiate_transact(m_read_lock.version, false);
                m_replication->reset_selection_caches();
            }
        }
        catch (...) {
            m_group.detach_table_accessors();
            m_lock_file.release_read_lock(m_read_lock);
            throw;
        }
    }
    catch (...) {
        m_lock_file.release_write_lock();
        throw;
    }
    set_transact_stage(transact_Writing);
}

Group& SharedGroup::begin_write()
{
    verify_attached();
    if (m_transact_stage != transact_Ready)
        throw LogicError(LogicError::wrong_transact_state);
    m_lock_file.acquire_write_lock();
    begin_write_read_side();
    return m_group;
}

bool SharedGroup::try_begin_write(Group*& group)
{
    verify_attached();
    if (m_transact_stage != transact_Ready)
        throw LogicError(LogicError::wrong_transact_state);
    if (!m_lock_file.try_acquire_write_lock())
        return false;
    begin_write_read_side();
    group = &m_group;
    return true;
}

SharedGroup::version_type SharedGroup::do_commit()
{
    if (m_commit_failed)
        throw LogicError(LogicError::wrong_transact_state);
    // A file that failed its checks is not written to, even when the caller
    // caught the error and went on.
    const SlabAlloc& alloc = _impl::GroupFriend::get_alloc(m_group);
    if (alloc.is_damaged())
        alloc.report_damage("commit refused");
    version_type current = m_lock_file.newest_version();
    if (!m_replication) {
        version_type new_version = current + 1;
        try {
            low_level_commit(new_version);
        }
        catch (...) {
            m_commit_failed = true;
            throw;
        }
        return new_version;
    }
    version_type new_version;
    try {
        new_version = m_replication->do_prepare_commit(current);
    }
    catch (...) {
        m_commit_failed = true;
        throw;
    }
    try {
        low_level_commit(new_version);
    }
    catch (...) {
        m_commit_failed = true;
        m_replication->do_abort_transact();
        throw;
    }
    m_replication->do_finalize_commit();
    return new_version;
}

void SharedGroup::low_level_commit(version_type new_version)
{
    // Entries no reader holds are freed first: the oldest version still held
    // bounds the free space the writer may reuse.
    uint64_t oldest = m_lock_file.reclaim();
    // The ring entry the version will take, before the header names it: a
    // lock file that cannot grow fails the commit with the file as it was.
    m_lock_file.reserve_entry();
    if (m_replication) {
        if (_impl::History* h = m_replication->get_history())
            h->set_oldest_bound_version(oldest);
    }
    NodeRef top_ref;
    uint64_t file_size;
    {
        GroupWriter writer(m_group);
        writer.set_versions(new_version, oldest);
        writer.set_held_versions(m_lock_file.held_versions());
        top_ref = writer.write_commit_data();
        // Freeing the nodes this commit replaced (also the history's rows
        // that nobody needs any more) may have met damage that it could only
        // record: the version would name nodes that are not there.
        const SlabAlloc& alloc = _impl::GroupFriend::get_alloc(m_group);
        if (alloc.is_damaged())
            alloc.report_damage("commit refused");
        m_free_space = writer.get_free_space_size();
        file_size = writer.get_file_size();
        m_used_space = file_size - m_free_space;
        // Memory-only files are never read back from their header.
        if (m_durability == Durability::full) {
            OMBIX_ASSERT(m_header_version == m_read_lock.version);
            m_header_version = 0;
            m_lock_file.set_header_unpublished(true);
            try {
                m_header = writer.switch_header(top_ref, &m_header);
            }
            catch (...) {
                restore_header();
                throw;
            }
            m_header_version = new_version;
        }
    }
    // The data and the header are in the file: only now may readers see it.
    m_lock_file.publish(new_version, file_size, top_ref);
}

// A writer that died between switching the file header and publishing its
// version left the header naming a version nobody saw, whose nodes lie in space
// that the newest version counts as free: a crash while this transaction's
// commit reuses that space would leave the file naming nodes half overwritten.
// So before anything is written the header names the version this transaction
// starts from. While the newest version is the one this session committed
// last, and no writer has switched the header since without publishing, the
// header is as this session wrote it.
void SharedGroup::select_read_version_in_header()
{
    if (m_durability != Durability::full)
        return;
    const bool in_doubt = m_lock_file.header_unpublished();
    if (m_header_version == m_read_lock.version && !in_doubt)
        return;
    util::File& file = _impl::GroupFriend::get_alloc(m_group).get_file();
    SlabAlloc::Header header;
    if (file.read_at(0, reinterpret_cast<char*>(&header), sizeof header) != sizeof header)
        throw std::runtime_error(m_db_path + ": the file header cannot be read");
    m_header_version = 0;
    const int selected = header.m_flags & SlabAlloc::flags_select_bit;
    if (header.m_top_ref[selected] != m_read_lock.top_ref)
        GroupWriter::write_header_selecting(file, header, m_read_lock.top_ref, m_group.get_file_format_version());
    m_header = header;
    m_header_version = m_read_lock.version;
    if (in_doubt)
        m_lock_file.set_header_unpublished(false);
}

// A sync that fails after the new header was written leaves the file naming a
// version the caller is told failed, and that no session may see: the header
// it replaced goes back. Should that fail too, the mark stays set, and the
// next writer makes the header name its own starting version.
void SharedGroup::restore_header() noexcept
{
    try {
        util::File& file = _impl::GroupFriend::get_alloc(m_group).get_file();
        const char* bytes = reinterpret_cast<const char*>(&m_header);
        if (get_disable_sync_to_disk())
            file.write_at(0, bytes, sizeof m_header);
        else
            file.write_durably_at(0, bytes, sizeof m_header);
        m_header_version = m_read_lock.version;
        m_lock_file.set_header_unpublished(false);
    }
    catch (...) {
    }
}

SharedGroup::version_type SharedGroup::commit()
{
    verify_process();
    if (m_transact_stage != transact_Writing)
        throw LogicError(LogicError::wrong_transact_state);
    version_type new_version = do_commit();
    SnapshotLock newest;
    m_lock_file.grab_read_lock(newest);
    m_lock_file.release_read_lock(newest);
    m_lock_file.release_write_lock();
    _impl::GroupFriend::get_alloc(m_group).rebuild_free_lists();
    m_lock_file.release_read_lock(m_read_lock);
    m_group.detach_table_accessors();
    _impl::GroupFriend::get_alloc(m_group).return_slabs(slab_reserve);
    m_read_lock = newest;
    set_transact_stage(transact_Ready);
    return new_version;
}

SharedGroup::version_type SharedGroup::commit_and_continue_as_read()
{
    verify_process();
    if (m_transact_stage != transact_Writing)
        throw LogicError(LogicError::wrong_transact_state);
    version_type new_version = do_commit();
    m_lock_file.release_read_lock(m_read_lock);
    m_lock_file.grab_read_lock(m_read_lock);
    m_lock_file.release_write_lock();
    _impl::GroupFriend::get_alloc(m_group).rebuild_free_lists();
    try {
        m_group.update_refs_after_commit(m_read_lock.top_ref, size_t(m_read_lock.file_size));
    }
    catch (...) {
        // The commit stands (published, the write lock given back); only the
        // accessors could not follow it. The session ends its read as well, so
        // that nothing gives the write lock back twice and the next call
        // begins anew.
        m_group.detach_table_accessors();
        _impl::GroupFriend::get_alloc(m_group).return_slabs(slab_reserve);
        m_lock_file.release_read_lock(m_read_lock);
        set_transact_stage(transact_Ready);
        throw;
    }
    _impl::GroupFriend::get_alloc(m_group).return_slabs(slab_reserve);
    set_transact_stage(transact_Reading);
    return new_version;
}

void SharedGroup::rollback()
{
    verify_process();
    if (m_transact_stage == transact_Ready)
        return;
    if (m_transact_stage == transact_Reading)
        throw LogicError(LogicError::wrong_transact_state);
    m_lock_file.release_write_lock();
    m_lock_file.release_read_lock(m_read_lock);
    m_group.detach_table_accessors();
    if (m_replication)
        m_replication->do_abort_transact();
    set_transact_stage(transact_Ready);
}

BinaryData SharedGroup::uncommitted_log_for_rollback() const
{
    verify_process();
    if (m_transact_stage != transact_Writing)
        throw LogicError(LogicError::wrong_transact_state);
    return history_for_advance().get_uncommitted_changes();
}

void SharedGroup::finish_rollback(_impl::TransactLogInverter& inverter)
{
    // The nodes the transaction wrote are forgotten; the group goes back to
    // the top of the read lock the transaction started from, which the
    // session holds throughout.
    _impl::GroupFriend::get_alloc(m_group).rebuild_free_lists();
    _impl::ReversedNoCopyInputStream reversed = inverter.reversed_stream();
    try {
        m_group.rollback_transact(m_read_lock.top_ref, size_t(m_read_lock.file_size), reversed);
    }
    catch (...) {
        m_lock_file.release_write_lock();
        m_replication->do_abort_transact();
        m_group.detach_table_accessors();
        try {
            m_group.attach_shared(m_read_lock.top_ref, size_t(m_read_lock.file_size), false);
            set_transact_stage(transact_Reading);
        }
        catch (...) {
            m_lock_file.release_read_lock(m_read_lock);
            set_transact_stage(transact_Ready);
        }
        throw;
    }
    m_lock_file.release_write_lock();
    m_replication->do_abort_transact();
    set_transact_stage(transact_Reading);
}

void SharedGroup::set_transact_stage(TransactStage stage) noexcept
{
    m_commit_failed = false;
    if (m_metrics) {
        uint64_t total = m_free_space + m_used_space;
        uint64_t rows = m_group.get_total_row_count();
        uint64_t versions = 0;
        try {
            versions = m_lock_file.is_open() ? m_lock_file.num_versions() : 0;
        }
        catch (...) {
        }
        try {
            if (stage == transact_Ready) {
                m_metrics->end_read_transaction(total, m_free_space, rows, versions);
                m_metrics->end_write_transaction(total, m_free_space, rows, versions);
            }
            else if (stage == transact_Writing) {
                if (m_transact_stage == transact_Reading)
                    m_metrics->end_read_transaction(total, m_free_space, rows, versions);
                m_metrics->start_write_transaction();
            }
            else if (stage == transact_Reading) {
                if (m_transact_stage == transact_Writing)
                    m_metrics->end_write_transaction(total, m_free_space, rows, versions);
                m_metrics->start_read_transaction();
            }
        }
        catch (...) {
            // Measurements never fail a transaction.
        }
    }
    // The group takes changes only while this session writes (from the open on,
    // which sets the first stage).
    _impl::GroupFriend::get_alloc(m_group).set_writable(stage == transact_Writing);
    m_transact_stage = stage;
}

// ---- continuous transactions

_impl::History& SharedGroup::history_for_advance() const
{
    _impl::History* history = m_replication ? m_replication->get_history() : nullptr;
    if (!history)
        throw LogicError(LogicError::no_history);
    return *history;
}

bool SharedGroup::do_advance_read(ObserverFeed* feed, VersionID version)
{
    verify_process();
    if (m_transact_stage != transact_Reading)
        throw LogicError(LogicError::wrong_transact_state);
    _impl::History& history = history_for_advance();
    if (version.version != VersionID().version && version.version < m_read_lock.version)
        throw LogicError(LogicError::bad_version);
    return advance_to(feed, version, history);
}

bool SharedGroup::advance_to(ObserverFeed* feed, VersionID version, _impl::History& history)
{
    SnapshotLock new_lock;
    m_lock_file.grab_read_lock(new_lock, version);
    if (new_lock.version == m_read_lock.version) {
        m_lock_file.release_read_lock(new_lock);
        return false;
    }
    // The old snapshot stays locked until the end: the changesets leading away
    // from it may be trimmed as soon as nobody holds it.
    try {
        const size_t file_size = size_t(new_lock.file_size);
        m_group.remap(file_size);
        history.update_from_top_ref(new_lock.version, file_size, new_lock.top_ref);
        if (feed)
            feed->feed(history, m_read_lock.version, new_lock.version);
        _impl::ChangesetInputStream logs(history, m_read_lock.version, new_lock.version);
        m_group.advance_transact(new_lock.top_ref, file_size, logs);
    }
    catch (...) {
        m_lock_file.release_read_lock(new_lock);
        throw;
    }
    m_lock_file.release_read_lock(m_read_lock);
    m_read_lock = new_lock;
    return true;
}

void SharedGroup::do_promote_to_write(ObserverFeed* feed)
{
    verify_process();
    if (m_transact_stage != transact_Reading)
        throw LogicError(LogicError::wrong_transact_state);
    _impl::History& history = history_for_advance();
    m_lock_file.acquire_write_lock();
    try {
        const bool history_updated = advance_to(feed, VersionID(), history);
        select_read_version_in_header();
        m_replication->do_initiate_transact(m_read_lock.version, history_updated);
        m_replication->reset_selection_caches();
        if (!_impl::GroupFriend::get_top(m_group).is_attached())
            m_group.create_empty_group();
    }
    catch (...) {
        m_lock_file.release_write_lock();
        throw;
    }
    set_transact_stage(transact_Writing);
}

// ---- versions

bool SharedGroup::has_changed()
{
    verify_attached();
    return m_lock_file.newest_version() != m_read_lock.version;
}

SharedGroup::version_type SharedGroup::get_latest_version()
{
    verify_attached();
    return m_lock_file.newest_version();
}

VersionID SharedGroup::pin_version()
{
    verify_attached();
    SnapshotLock lock;
    m_lock_file.grab_read_lock(lock, VersionID(m_read_lock.version, m_read_lock.index));
    return VersionID(lock.version, lock.index);
}

void SharedGroup::unpin_version(VersionID version) noexcept
{
    // The opener's pin: only the opener gives it back.
    if (!util::is_current_process(m_owner_pid) || !is_attached())
        return;
    SnapshotLock lock;
    lock.version = version.version;
    lock.index = version.index;
    m_lock_file.release_read_lock(lock);
}

uint64_t SharedGroup::get_number_of_versions()
{
    verify_attached();
    return m_lock_file.num_versions();
}

// ---- compaction

bool SharedGroup::has_other_sessions()
{
    verify_attached();
    return m_lock_file.num_participants() >= 2;
}

bool SharedGroup::compact()
{
    verify_process();
    if (!is_attached())
        throw std::runtime_error(m_db_path + ": compact must be done on an open/attached SharedGroup");
    if (m_transact_stage != transact_Ready)
        throw std::runtime_error(m_db_path + ": compact is not supported whithin a transaction");
    // Beside the file this session opened, and moved over its own entry:
    // where the file was moved since and a link left at its path (a data
    // folder moved to another disk, keeping its old path), over the entry the
    // links lead to, so that they stay links to it. Moved over a link, the link
    // would become a file of its own beside the one that other paths lead to.
    const std::string file_path = util::resolved_path(m_lock_file.file_path());
    const std::string tmp_path = file_path + ".tmp_compaction_space";
    util::InterprocessMutex& control = m_lock_file.control_mutex();
    control.lock();
    if (m_lock_file.info().num_participants >= 2) {
        control.unlock();
        return false;
    }
    util::File::DeviceInode compacted;
    try {
        util::File::remove_if_exists(tmp_path);
        const Group& g = begin_read();
        try {
            util::File file(tmp_path, util::File::access_ReadWrite, util::File::create_Must);
            g.write_to_open_file(file, m_key, m_lock_file.info().latest_version_number);
            if (!get_disable_sync_to_disk() && m_durability != Durability::mem_only)
                file.sync();
            compacted = file.device_and_inode();
        }
        catch (...) {
            end_read();
            throw;
        }
        end_read();
        // The entry may name another file by now (moved there, or made anew
        // after this one was deleted), which the compacted copy must not
        // replace. rename(2) cannot be told which file it may replace: it
        // follows the look at once, leaving the entry the least time to change.
        const util::File::DeviceInode own = _impl::GroupFriend::get_alloc(m_group).get_file().device_and_inode();
        util::File::DeviceInode named;
        if (!util::File::device_and_inode_of_file_entry(file_path, named) || named != own)
            throw std::runtime_error(m_db_path + ": cannot compact: the database file at " + file_path +
                                     " was moved, deleted or replaced while the session had it open");
        // The point of no return: from here the path names the compacted file.
        util::File::move(tmp_path, file_path);
    }
    catch (...) {
        util::File::remove_if_exists(tmp_path);
        control.unlock();
        throw;
    }
    Durability durability = Durability(m_lock_file.info().durability);
    detach();
    const char* key = m_key;
    close_session(true);
    OpenOptions options(durability);
    options.encryption_key = key;
    options.allow_file_format_upgrade = false;
    options.file_path = file_path;
    m_reopening = true;
    m_compacted_file = compacted;
    try {
        do_open(m_db_path, true, options);
    }
    catch (...) {
        m_reopening = false;
        throw;
    }
    m_reopening = false;
    return true;
}

} // namespace ombix
