#include "core/group/group_shared_lock_file.hpp"

#include "core/alloc/alloc_slab.hpp"
#include "core/exceptions.hpp"
#include "core/util/assert.hpp"
#include "core/util/resolved_path.hpp"
#include "core/util/time.hpp"

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombix {

namespace {

constexpr size_t info_size = sizeof(SharedInfo);
constexpr uint32_t ring_growth = SharedInfo::init_ring_entries;

size_t ring_map_size(uint32_t entries) noexcept
{
    return info_size + size_t(entries - SharedInfo::init_ring_entries) * sizeof(VersionRingEntry);
}

void init_entries(VersionRingEntry* first, uint32_t begin, uint32_t end) noexcept
{
    for (uint32_t i = begin; i < end; ++i) {
        VersionRingEntry& e = first[i];
        e.version = 1;
        e.file_size = 0;
        e.top_ref = 0;
        e.count.store(1, std::memory_order_relaxed);
        e.next = i + 1;
    }
}

uint32_t seed_from_urandom()
{
    std::random_device dev("/dev/urandom");
    uint32_t seed = uint32_t(dev() % 2147483647u);
    return seed == 0 ? 1 : seed;
}

// Whether `path` names the file `file` has open: a removal unlinks the lock
// file, and an opener or remover that opened it before must not go on with it.
bool path_names(const std::string& path, const util::File& file, util::File::DeviceInode& opened)
{
    util::File::DeviceInode named;
    if (!util::File::device_and_inode_of_path(path, named))
        return false;
    opened = file.device_and_inode();
    return named == opened;
}

// Whether the record names a sync agent whose process lives.
bool marked_agent_lives(const SharedInfo& info)
{
    if (!info.sync_agent_present || info.sync_agent_pid == 0)
        return false;
    return ::kill(pid_t(info.sync_agent_pid), 0) == 0 || errno == EPERM;
}

std::string other_release_detail(const std::string& found, const std::string& own)
{
    return "A process of another release of Ombix has the database file open (its lock file's record is " + found +
           ", this release's " + own + "): close the file in that process first.";
}

bool path_names(const std::string& path, const util::File& file)
{
    util::File::DeviceInode opened;
    return path_names(path, file, opened);
}

// A file of the management folder that is not the one the record names:
// missing, or another one at its path. Caught by `open` alone.
struct ManagementFileLost {
    std::string path;
};

// The lock file was deleted after this session locked it. Caught by `open`
// alone, which starts again on the one the path names now.
struct LockFileReplaced {
};

// Opens the file "<prefix><name>" through `open`, which answers the file it
// opened, and throws ManagementFileLost unless it is `recorded`. The
// comparison goes by the open file, not by the path: one deleted after it
// was opened is still the one the record's sessions share.
template <class Open>
void open_recorded(const std::string& prefix, const char* name, const util::File::DeviceInode& recorded, Open open)
{
    util::File::DeviceInode opened;
    try {
        opened = open();
    }
    catch (const util::File::NotFound&) {
        throw ManagementFileLost{prefix + name};
    }
    catch (const std::system_error& e) {
        // The named pipes' errors.
        if (e.code() != std::errc::no_such_file_or_directory)
            throw;
        throw ManagementFileLost{prefix + name};
    }
    if (opened != recorded)
        throw ManagementFileLost{prefix + name};
}

// The companions of "" would be the working folder's ".lock" and
// ".management", which may be a user's: nothing is made, joined or removed
// for a path that names no file.
void refuse_empty_path(const std::string& path)
{
    if (path.empty())
        throw util::File::AccessError("an empty path names no database file", path);
}

// A path whose last name is "." or "..", or none (a '/' ends it), names a
// folder: the companions named after it would be that folder's own ".lock"
// and ".management", or its parent's neighbours, which may be a user's.
// Looked at by name, so that nothing is opened, made or cut to tell.
void refuse_folder_path(const std::string& checked, const std::string& given)
{
    const size_t slash = checked.rfind('/');
    const char* const last = checked.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    if (*last == '\0' || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0)
        throw util::File::AccessError("the path names a directory, not a database file", given);
}

} // unnamed namespace

std::atomic<SharedLockFile::OpenHook> SharedLockFile::s_before_lock_hook{nullptr};

void SharedLockFile::set_before_lock_hook(OpenHook hook) noexcept
{
    s_before_lock_hook.store(hook, std::memory_order_release);
}

std::atomic<SharedLockFile::OpenHook> SharedLockFile::s_initialised_hook{nullptr};

void SharedLockFile::set_initialised_hook(OpenHook hook) noexcept
{
    s_initialised_hook.store(hook, std::memory_order_release);
}

std::atomic<SharedLockFile::TurnHook> SharedLockFile::s_turn_marked_hook{nullptr};

void SharedLockFile::set_turn_marked_hook(TurnHook hook) noexcept
{
    s_turn_marked_hook.store(hook, std::memory_order_release);
}

SharedLockFile::~SharedLockFile() noexcept
{
    // The owner closes through `close`; this only drops what a failed open left.
    unmap_all();
}

void SharedLockFile::unmap_all() noexcept
{
    m_ring_map.unmap();
    m_info_map.unmap();
    m_info = nullptr;
    m_mapped_entries = 0;
}

bool SharedLockFile::initialise_record(const Config& config)
{
    // Runs under the exclusive file lock: no session uses the record, and no
    // removal is under way (a remover holds that lock until the lock file is
    // gone), so the folder made here stays until the record's last session
    // has closed, unless something outside deletes it.
    const bool made_folder = util::make_dir(m_coordination_dir);
    util::File::DeviceInode folder;
    if (!util::File::device_and_inode_of_path(m_coordination_dir, folder))
        throw IncompatibleLockFile(folder_replaced_detail());
    m_file.resize(0);
    // Reserved, not only sized: on a full disk the first write through the
    // map would end the process (SIGBUS) instead of failing the open.
    m_file.prealloc(info_size);
    util::File::Map<SharedInfo> map(m_file, util::File::access_ReadWrite, info_size);
    SharedInfo& info = *map.get_addr();
    info.size_of_mutex = sizeof info.shared_write_mutex;
    info.size_of_condvar = sizeof(util::InterprocessCondVar::SharedPart);
    info.commit_in_critical_phase.store(0, std::memory_order_relaxed);
    info.shared_info_version = SharedInfo::current_version;
    info.unused_10 = 0;
    info.num_participants = 0;
    info.session_initiator_pid = 0;
    info.sync_agent_present = 0;
    info.sync_agent_pid = 0;
    info.unused_41 = 0;
    info.unused_42 = 0;
    info.ring_entries.store(SharedInfo::init_ring_entries, std::memory_order_relaxed);
    init_entries(info.ring, 0, SharedInfo::init_ring_entries);
    info.ring[0].count.store(0, std::memory_order_relaxed);
    info.ring[SharedInfo::init_ring_entries - 1].next = 0;
    info.put_pos.store(0, std::memory_order_relaxed);
    info.old_pos.store(0, std::memory_order_relaxed);
    info.next_ticket.store(0, std::memory_order_relaxed);
    info.next_served.store(0, std::memory_order_relaxed);
    info.durability = uint16_t(config.durability);
    info.history_type = config.history_type;
    info.history_schema_version = config.history_schema_version;
    info.management_device = folder.device;
    info.management_inode = folder.inode;
    util::InterprocessCondVar::reset_shared_record(info.new_commit);
    util::InterprocessCondVar::reset_shared_record(info.pick_writer);
    make_management_files(info, config.temp_dir);
    // Last: a joiner that sees 1 here sees the whole record.
    info.init_complete.store(1, std::memory_order_release);
    return made_folder;
}

void SharedLockFile::make_management_files(SharedInfo& info, const std::string& temp_dir)
{
    // Existing ones are taken as they are: nobody uses them now, but for
    // sessions of another record (whose lock file was deleted), which keep
    // this record's sessions out of the database file. Each identity is its
    // open descriptor's, which this session keeps and joins with: the files
    // it uses are the record's, whatever happens at their paths meanwhile.
    try {
        m_write_mutex.attach_shared_part(&info.shared_write_mutex, m_lock_prefix, "write");
        info.write_mutex_file = m_write_mutex.file_id();
        m_control_mutex.attach_shared_part(&info.shared_control_mutex, m_lock_prefix, "control");
        info.control_mutex_file = m_control_mutex.file_id();
        m_made_readers.open_path(m_lock_prefix + ".readers", util::File::access_ReadWrite, util::File::create_Auto,
                                 util::File::flag_ForkPrivate);
        info.readers_file = m_made_readers.device_and_inode();
        m_new_commit.attach_shared_record(&info.new_commit, m_lock_prefix, "new_commit", temp_dir);
        info.new_commit_pipe = m_new_commit.pipe_id();
        m_pick_writer.attach_shared_record(&info.pick_writer, m_lock_prefix, "pick_writer", temp_dir);
        info.pick_writer_pipe = m_pick_writer.pipe_id();
    }
    catch (const util::File::NotFound&) {
        throw IncompatibleLockFile(folder_replaced_detail()); // deleted since it was made
    }
    catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory)
            throw IncompatibleLockFile(folder_replaced_detail());
        throw;
    }
}

bool SharedLockFile::made_files_are_recorded() const
{
    return m_write_mutex.file_id() == m_info->write_mutex_file &&
           m_control_mutex.file_id() == m_info->control_mutex_file &&
           m_made_readers.device_and_inode() == m_info->readers_file &&
           m_new_commit.pipe_id() == m_info->new_commit_pipe && m_pick_writer.pipe_id() == m_info->pick_writer_pipe;
}

void SharedLockFile::close_management_files() noexcept
{
    m_new_commit.close();
    m_pick_writer.close();
    m_write_mutex.release_lock_info();
    m_control_mutex.release_lock_info();
    m_made_readers.close();
}

bool SharedLockFile::lock_database_file(bool initiator, bool initialised)
{
    if (!m_db_lock.open(m_coordination_base))
        return false;
    // Every session of this record holds the shared lock, so a joiner finds
    // it exclusively held only by the initiator of another record. The
    // initiator finds it held by the sessions of another record alone (no
    // session of its own record is left), or by a child forked from one of
    // its last sessions that has not dropped its copies yet, which it waits
    // for where that child is one of its own process. Such a child holds the
    // lock file too, so an initiator that had the lock file to itself when it
    // initialised the record need not wait for one: the child drops its copy
    // of this lock before that of the lock file.
    const bool locked = initiator ? m_db_lock.try_lock_exclusive(!initialised) : m_db_lock.try_lock_shared();
    if (!locked)
        throw IncompatibleLockFile(in_use_detail());
    return true;
}

std::string SharedLockFile::in_use_detail() const
{
    const char* const rest = " is in use by a session that opened it under another path";
    if (m_db_path == m_coordination_base)
        return std::string("The database file") + rest +
               " (a hard link to it) or whose lock file was deleted; close that session first.";
    // Opened by another path than the file's own, the session is told which:
    // the sessions in its way may have come by any other.
    return "The database file " + m_coordination_base + ", opened by the path " + m_db_path + "," + rest +
           " or whose lock file was deleted; close that session first.";
}

std::string SharedLockFile::folder_replaced_detail() const
{
    return "The folder " + m_coordination_dir +
           " of the sessions that have the database file open was deleted or replaced; close those sessions "
           "first.";
}

void SharedLockFile::check_record_file(const util::File::DeviceInode& file) const
{
    if (file != m_info->database_file)
        throw IncompatibleLockFile("The database file was deleted or replaced and made anew while a session of this "
                                   "or another process still has the earlier one open: close those sessions first.");
}

bool SharedLockFile::management_folder_is_shared() const
{
    util::File::DeviceInode folder;
    return util::File::device_and_inode_of_path(m_coordination_dir, folder) &&
           folder == util::File::DeviceInode{m_info->management_device, m_info->management_inode};
}

void SharedLockFile::check_management_folder() const
{
    if (!management_folder_is_shared())
        throw IncompatibleLockFile(folder_replaced_detail());
}

void SharedLockFile::open(const std::string& db_path, const Config& config, Handler& handler)
{
    OMBIX_ASSERT(!is_open());
    if (config.durability == Durability::async)
        throw std::runtime_error("Async mode not yet supported on Windows, iOS and watchOS");
    refuse_empty_path(db_path);
    m_db_path = db_path;
    // The one look at the path's links: from here on every file is opened by
    // the path it gave, the database file too.
    m_coordination_base = config.file_path.empty() ? util::resolved_path(db_path) : config.file_path;
    m_coordination_dir = m_coordination_base + ".management";
    m_lockfile_path = m_coordination_base + ".lock";
    m_lock_prefix = m_coordination_dir + "/access_control";
    m_durability = config.durability;
    m_sync_agent = config.sync_agent;
    // Before anything is made beside it: a folder there is no database file,
    // and may be one of the user's. Nor is a pipe, which would hold the
    // opener forever, or a device or a socket; only a regular file is opened.
    struct stat st;
    const bool found = ::stat(m_coordination_base.c_str(), &st) == 0;
    if (found && S_ISDIR(st.st_mode))
        throw util::File::AccessError("the path leads to a directory, not to a database file", db_path);
    if (!m_coordination_base.empty() && m_coordination_base.back() == '/')
        throw util::File::AccessError("the path names a directory (a '/' follows its last name), not a database file",
                                      db_path);
    if (found && !S_ISREG(st.st_mode))
        throw util::File::AccessError("the path leads to a pipe, a device or a socket, not to a database file",
                                      db_path);

    // Mismatching records are retried with growing random back-off: a lock file
    // of an older generation may be on its way out.
    int retries_left = 10;
    // A folder that is not the record's is looked at once more: the record
    // may have lost its last session meanwhile, and is then initialised anew.
    bool folder_retried = false;
    std::minstd_rand rng;
    for (;;) {
        if (retries_left < 10) {
            if (retries_left == 9)
                rng.seed(seed_from_urandom());
            uint32_t k = uint32_t(10 - retries_left);
            util::sleep_ms(rng() % (10 * k));
        }
        // Made by an initialisation whose record is not joined after all.
        close_management_files();
        m_file.open_path(m_lockfile_path, util::File::access_ReadWrite, util::File::create_Auto,
                         util::File::flag_ForkPrivate);
        bool initialised = false;
        // This open's initialisation made the management folder: nothing of
        // the record was there before it.
        bool made_folder = false;
        try {
            if (OpenHook hook = s_before_lock_hook.load(std::memory_order_acquire))
                hook();
            // Granted only when no session holds the shared lock: nobody uses
            // the record. A removal may have unlinked the file since it was
            // opened (a remover holds the exclusive lock until the lock file,
            // removed last, is gone): then the record is nobody's, and the
            // path names another file or none.
            if (m_file.lock(true, true)) {
                if (!path_names(m_lockfile_path, m_file)) {
                    m_file.close();
                    continue;
                }
                try {
                    made_folder = initialise_record(config);
                }
                catch (...) {
                    m_file.unlock();
                    throw;
                }
                initialised = true;
                m_file.unlock();
                if (OpenHook hook = s_initialised_hook.load(std::memory_order_acquire))
                    hook();
            }
            // Held until close, so that nobody re-initialises or removes the
            // record under us.
            while (!m_file.lock(false, true))
                sched_yield();
            // A remover may have come between the two locks.
            if (!path_names(m_lockfile_path, m_file, m_record_id)) {
                m_file.close();
                continue;
            }

            uint64_t size = m_file.get_size();
            if (size == 0) {
                m_file.unlock();
                m_file.close();
                continue;
            }
            m_info_map.map(m_file, util::File::access_ReadWrite, size < info_size ? size_t(size) : info_size);
            SharedInfo* info = m_info_map.get_addr();
            if (info->init_complete.load(std::memory_order_acquire) == 0) {
                // A crashed initialiser; the next attempt initialises anew.
                m_info_map.unmap();
                m_file.unlock();
                m_file.close();
                continue;
            }
            std::string detail;
            // A record of another size or version is that of another release
            // of this library, whose sessions are still open: the user's
            // remedy is to close them.
            if (size < info_size)
                detail = other_release_detail(std::to_string(size) + " bytes", std::to_string(info_size));
            else if (info->shared_info_version != SharedInfo::current_version)
                detail = other_release_detail("version " + std::to_string(info->shared_info_version),
                                              std::to_string(SharedInfo::current_version));
            else if (info->size_of_mutex != sizeof info->shared_write_mutex)
                detail = "Mutex size doesn't match: " + std::to_string(info->size_of_mutex) + " " +
                         std::to_string(sizeof info->shared_write_mutex) + ".";
            else if (info->size_of_condvar != sizeof(util::InterprocessCondVar::SharedPart))
                detail = "Condtion var size doesn't match: " + std::to_string(info->size_of_condvar) + " " +
                         std::to_string(sizeof(util::InterprocessCondVar::SharedPart)) + ".";
            if (!detail.empty()) {
                m_info_map.unmap();
                m_file.unlock();
                m_file.close();
                if (retries_left == 0)
                    throw IncompatibleLockFile(detail);
                --retries_left;
                continue;
            }
            m_info = info;
            // A joiner never makes the folder: one made anew after the
            // sessions' folder was deleted would give it mutexes, condition
            // variables and a readers file that those sessions do not have.
            if (!management_folder_is_shared()) {
                // An agent that lives on in the record holds the role, its
                // folder deleted or not: that is the refusal an agent hears.
                const bool agent_refused = config.sync_agent && marked_agent_lives(*info);
                m_info = nullptr;
                m_info_map.unmap();
                m_file.unlock();
                m_file.close();
                if (agent_refused)
                    throw MultipleSyncAgents();
                if (folder_retried)
                    throw IncompatibleLockFile(folder_replaced_detail());
                folder_retried = true;
                continue;
            }
            // Between this session's initialisation and its shared lock
            // another opener may have initialised the record anew, with
            // files made anew where these were deleted meanwhile: the files
            // this session made are then not those the record's sessions
            // lock and wait on, and it joins as any joiner does.
            if (initialised && !made_files_are_recorded()) {
                close_management_files();
                initialised = false;
            }
        }
        catch (...) {
            m_info = nullptr;
            m_info_map.unmap();
            m_file.close(); // drops any flock
            close_management_files();
            throw;
        }

        bool control_locked = false;
        bool attached = false;
        try {
            // The folder and the files in it may be deleted from here on too.
            // The folder is looked at before the database is attached and once
            // all its files are open; each file, never made here, is the
            // record's once opened (it is looked at before it is used: the
            // control mutex guards what tells this session whether it is the
            // first, which empties the readers file and the database).
            // An initialiser has them open already.
            if (!initialised) {
                open_recorded(m_lock_prefix, ".write.mx", m_info->write_mutex_file, [&] {
                    m_write_mutex.attach_shared_part(&m_info->shared_write_mutex, m_lock_prefix, "write",
                                                     util::File::create_Never);
                    return m_write_mutex.file_id();
                });
                open_recorded(m_lock_prefix, ".control.mx", m_info->control_mutex_file, [&] {
                    m_control_mutex.attach_shared_part(&m_info->shared_control_mutex, m_lock_prefix, "control",
                                                       util::File::create_Never);
                    return m_control_mutex.file_id();
                });
            }
            m_control_mutex.lock();
            control_locked = true;
            uint32_t entries = m_info->ring_entries.load(std::memory_order_acquire);
            m_ring_map.map(m_file, util::File::access_ReadWrite, ring_map_size(entries));
            m_mapped_entries = entries;
            const bool initiator = m_info->num_participants == 0;
            // Before the readers file is emptied and the database attached
            // (which clears a memory-only file): both are shared with the
            // sessions of a record whose lock file was deleted.
            lock_database_file(initiator, initialised);
            // The record's sessions may all have died since its lock file was
            // deleted, and a session of a new record (which found no one on
            // the database file) hold the shared lock that let this one in;
            // joining here would start a second writer beside it. Looked at
            // with the database locked: a record made after this look finds
            // this session there, and is refused.
            util::File::DeviceInode named;
            if (!util::File::device_and_inode_of_path(m_lockfile_path, named) || named != m_record_id)
                throw LockFileReplaced();
            // Before a joiner reads the file at the path: where it is not the
            // record's, it may be anything (a backup, a user's text).
            if (!initiator && m_db_lock.is_open())
                check_record_file(m_db_lock.file_id());
            // A first session empties the file before it is looked at: no
            // session of this record uses whichever file that is.
            if (initialised) {
                m_readers.open(std::move(m_made_readers), initiator, &give_back, this);
            }
            else {
                open_recorded(m_lock_prefix, ".readers", m_info->readers_file, [&] {
                    m_readers.open(m_lock_prefix + ".readers", initiator, &give_back, this);
                    return m_readers.file_id();
                });
            }
            check_management_folder();
            // Before the database is read: another process may be writing it
            // through a mapping this one cannot decrypt.
            if (!initiator && config.encrypted && m_info->session_initiator_pid != uint64_t(::getpid()))
                throw std::runtime_error(m_db_path + ": Encrypted interprocess sharing is currently unsupported." +
                                         "SharedGroup has been opened by pid: " +
                                         std::to_string(m_info->session_initiator_pid) + ". Current pid is " +
                                         std::to_string(::getpid()) + ".");
            Attached a = handler.attach(initiator);
            attached = true;
            // Where there was no file to lock, no session could use it; the
            // initiator made it (or an initiator of another record did, which
            // holds it now).
            if (!m_db_lock.is_open() && !lock_database_file(initiator, initialised))
                throw IncompatibleLockFile("The database file was removed while the session opened it.");
            if (m_db_lock.file_id() != a.file_id)
                throw IncompatibleLockFile("The database file was replaced while the session opened it.");
            m_file_id = a.file_id;

            if (initiator) {
                // Under the control mutex, as every joiner reads it. The
                // record may have been made by an opener that was refused
                // (a session of another history for the file) while this
                // one waited to join: what joiners are checked against is
                // this session's.
                m_info->database_file = a.file_id;
                m_info->durability = uint16_t(config.durability);
                m_info->history_type = config.history_type;
                m_info->history_schema_version = config.history_schema_version;
                if (config.encrypted)
                    m_info->session_initiator_pid = uint64_t(::getpid());
                m_info->file_format_version = a.target_format;
                m_info->number_of_versions = 1;
                m_info->latest_version_number = a.version;
                VersionRingEntry& e = entry(m_info->put_pos.load(std::memory_order_relaxed));
                e.version = a.version;
                e.file_size = a.file_size;
                e.top_ref = a.top_ref;
                e.count.store(0, std::memory_order_release);
            }
            else {
                // Where the look above found no file at the path, the one attached was made since.
                check_record_file(a.file_id);
                if (m_info->durability != uint16_t(config.durability))
                    throw LogicError(LogicError::mixed_durability);
                if (m_info->history_type != config.history_type)
                    throw MixedHistoryType(m_info->history_type);
                if (m_info->history_schema_version != config.history_schema_version)
                    throw LogicError(LogicError::mixed_history_schema_version);
                if (m_info->file_format_version != a.target_format)
                    throw IncompatibleLockFile("File format version deosn't match: " +
                                               std::to_string(m_info->file_format_version) + " " +
                                               std::to_string(a.target_format) + ".");
            }
            if (config.sync_agent)
                take_sync_agent_role();
            if (initialised) {
                // Bound to the record in the initialiser's map, gone since.
                m_new_commit.rebind_shared_record(&m_info->new_commit);
                m_pick_writer.rebind_shared_record(&m_info->pick_writer);
            }
            else {
                open_recorded(m_lock_prefix, ".new_commit.cv", m_info->new_commit_pipe, [&] {
                    m_new_commit.attach_shared_record(&m_info->new_commit, m_lock_prefix, "new_commit",
                                                      config.temp_dir, false);
                    return m_new_commit.pipe_id();
                });
                open_recorded(m_lock_prefix, ".pick_writer.cv", m_info->pick_writer_pipe, [&] {
                    m_pick_writer.attach_shared_record(&m_info->pick_writer, m_lock_prefix, "pick_writer",
                                                       config.temp_dir, false);
                    return m_pick_writer.pipe_id();
                });
            }
            check_management_folder();
            ++m_info->num_participants;
            if (config.sync_agent) {
                const util::File::DeviceInode id = m_agent_role.file_id();
                m_info->sync_agent_pid = uint64_t(::getpid());
                m_info->sync_agent_device = id.device;
                m_info->sync_agent_inode = id.inode;
                m_info->sync_agent_present = 1;
            }
            // The initiator's exclusive lock turns shared before a joiner can
            // come; a joiner's is shared already.
            if (!m_db_lock.try_lock_shared())
                throw IncompatibleLockFile(in_use_detail());
            m_control_mutex.unlock();
            return;
        }
        catch (...) {
            bool replaced = false;
            bool not_a_database = false;
            try {
                throw;
            }
            catch (const LockFileReplaced&) {
                replaced = true;
            }
            catch (const InvalidDatabase&) {
                not_a_database = true;
            }
            catch (...) {
            }
            // Only what this open made is its to remove; the folder's identity
            // is read before the record is unmapped.
            const bool remove_own_files = not_a_database && initialised && made_folder;
            const util::File::DeviceInode own_folder{m_info->management_device, m_info->management_inode};
            const std::string lost = replaced ? std::string() : lost_management_detail();
            // As where the folder is found replaced above.
            const bool agent_refused = !lost.empty() && config.sync_agent && !m_agent_role.held() &&
                                       marked_agent_lives(*m_info);
            m_agent_role.release(); // if it was taken
            if (attached)
                handler.detach();
            m_readers.close();
            m_db_lock.close();
            if (control_locked)
                m_control_mutex.unlock();
            close_management_files();
            unmap_all();
            if (remove_own_files)
                remove_files_made_for_refused_file(own_folder);
            m_file.close();
            if (replaced)
                continue;
            if (lost.empty())
                throw;
            if (agent_refused)
                throw MultipleSyncAgents();
            if (folder_retried)
                throw IncompatibleLockFile(lost);
            folder_retried = true;
            continue;
        }
    }
}

// A file that is no database (a user's text, a damaged file) gets no
// session, and what this open made for one would stay beside it for good:
// the folder, the files in it and the lock file, whose record this open
// initialised. Removed only while nobody else holds the lock file, the turn a
// removal takes: a session, or an opener past its shared lock, may use them
// (an opener that has the lock file open and no lock yet finds it cut or
// gone, and starts again). The refusal is what the caller hears, not a
// failure to tidy up.
void SharedLockFile::remove_files_made_for_refused_file(util::File::DeviceInode own_folder) noexcept
{
    try {
        // Turning the shared lock exclusive; refused, the lock is let go
        // with the file in any case.
        if (!m_file.lock(true, true) || !path_names(m_lockfile_path, m_file))
            return;
        util::File::DeviceInode folder;
        if (!util::File::device_and_inode_of_path(m_coordination_dir, folder) || folder != own_folder)
            return;
        m_file.resize(0);
        remove_session_files(m_coordination_base);
    }
    catch (...) {
    }
}

std::string SharedLockFile::lost_management_detail() const noexcept
{
    try {
        try {
            throw;
        }
        catch (const ManagementFileLost& e) {
            // The whole folder gone says more than the file.
            if (!management_folder_is_shared())
                return folder_replaced_detail();
            return "The file " + e.path +
                   " of the sessions that have the database file open was deleted or replaced; close those "
                   "sessions first.";
        }
        catch (const util::File::NotFound&) {
        }
        catch (const std::system_error& e) {
            // The sync agent's file is opened in a folder that may be gone.
            if (e.code() != std::errc::no_such_file_or_directory)
                return std::string();
        }
        catch (...) {
            return std::string();
        }
        return management_folder_is_shared() ? std::string() : folder_replaced_detail();
    }
    catch (...) {
        return std::string();
    }
}

void SharedLockFile::close(Handler& handler, bool control_held, bool reopening) noexcept
{
    if (!is_open())
        return;
    if (!control_held) {
        try {
            m_control_mutex.lock();
            control_held = true;
        }
        catch (...) {
            // flock failed: leave without the participant bookkeeping rather
            // than change the record unprotected.
        }
    }
    handler.detach();
    if (control_held) {
        // A process forked from the agent has the session but not the role:
        // the mark is the agent's.
        if (m_sync_agent && m_agent_role.held()) {
            m_info->sync_agent_present = 0;
            // Given back with the mark, under the control mutex: a newcomer
            // never finds the role free while the mark still names this session.
            m_agent_role.release();
        }
        uint32_t before = m_info->num_participants--;
        if (before == 1) {
            if (m_durability == Durability::mem_only && !reopening) {
                try {
                    // The file itself, also where the session opened it through a link.
                    util::File::remove_if_exists(m_coordination_base);
                }
                catch (...) {
                }
            }
            handler.last_session_closed();
        }
        // The slot goes before the control mutex: once the count is down, a
        // session may open as the first one and empty the readers file, and
        // would find its new slot still locked by this one.
        m_readers.close();
        // Before the control mutex too: the next initiator finds the file free.
        m_db_lock.close();
        m_control_mutex.unlock();
    }
    m_new_commit.close();
    m_pick_writer.close();
    m_write_mutex.release_lock_info();
    m_control_mutex.release_lock_info();
    m_readers.close();
    m_agent_role.release();
    m_db_lock.close();
    unmap_all();
    m_file.close(); // releases the shared flock
}

void SharedLockFile::abandon() noexcept
{
    if (!is_open())
        return;
    m_new_commit.close();
    m_pick_writer.close();
    m_write_mutex.abandon();
    m_control_mutex.abandon();
    m_readers.abandon();
    m_agent_role.release(); // the child's copy was closed at the fork
    m_ring_map.forget();
    m_info_map.forget();
    m_info = nullptr;
    m_mapped_entries = 0;
    m_db_lock.close(); // the child's stand-in: the lock stays the opener's
    m_file.close();
}

bool SharedLockFile::remove_unless_open(const std::string& db_path, const std::function<void()>& remove)
{
    refuse_empty_path(db_path);
    refuse_folder_path(db_path, db_path);
    const std::string resolved = util::resolved_path(db_path);
    // A link whose target ends in '/' leads into a folder too.
    refuse_folder_path(resolved, db_path);
    // Nor is a folder by any other name a database file: "<folder>.lock"
    // beside it is not a lock file of ours to make or cut.
    struct stat st;
    if (::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw util::File::AccessError("the path leads to a directory, not to a database file", db_path);
    const std::string lock_path = resolved + ".lock";
    for (;;) {
        util::File file;
        try {
            file.open_path(lock_path, util::File::access_ReadWrite, util::File::create_Auto,
                           util::File::flag_ForkPrivate);
        }
        catch (const util::File::NotFound&) {
            // No folder for the lock file: no session can have opened the database.
            remove();
            return true;
        }
        if (OpenHook hook = s_before_lock_hook.load(std::memory_order_acquire))
            hook();
        // Every session holds the shared lock from its open to its close, and an
        // opener takes it before it reads the database: while this one is held,
        // nobody has the file open or can open it.
        if (!file.lock(true, true))
            return false;
        // Another removal unlinked this file after it was opened here: the
        // sessions that matter are those of the file the path names now.
        if (!path_names(lock_path, file))
            continue;
        // An opener waiting for the shared lock finds the record emptied, or
        // the lock file gone, and starts again on the lock file the path names
        // then.
        file.resize(0);
        remove();
        return true; // closing the file releases the lock
    }
}

namespace {

// Every file `open`, `make_management_files` and `take_sync_agent_role` make
// in the management folder: only those go, since the folder is named after a
// path a user gave and may hold what is not ours.
const char* const management_files[] = {
    "access_control.write.mx",      "access_control.control.mx",     "access_control.readers",
    "access_control.new_commit.cv", "access_control.pick_writer.cv", "access_control.sync_agent",
};

// Not through a link: the sessions make a folder of their own, and a link
// in a name's place is deleted, not what it leads to.
bool is_folder_itself(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // unnamed namespace

std::string SharedLockFile::folder_among_session_files(const std::string& file)
{
    const std::string folder = file + ".management";
    if (is_folder_itself(folder)) {
        for (const char* name : management_files) {
            std::string path = folder + "/" + name;
            if (is_folder_itself(path))
                return path;
        }
    }
    std::string lock = file + ".lock";
    return is_folder_itself(lock) ? lock : std::string();
}

void SharedLockFile::remove_session_files(const std::string& file)
{
    refuse_empty_path(file);
    refuse_folder_path(file, file);
    const std::string folder = file + ".management";
    if (is_folder_itself(folder)) {
        for (const char* name : management_files)
            util::File::remove_if_exists(folder + "/" + name);
        if (::rmdir(folder.c_str()) != 0) {
            const int err = errno;
            if (err != ENOENT && err != ENOTEMPTY && err != EEXIST)
                throw util::File::AccessError(util::detail::errno_text("rmdir() failed: ", err), folder);
        }
    }
    util::File::remove_if_exists(file + ".lock");
}

void SharedLockFile::take_sync_agent_role()
{
    // The mark in the record outlives an agent that was killed; the agent's
    // exclusive flock does not (the kernel drops it with the process). So
    // the flock decides: free means any earlier agent of that file is gone,
    // and the mark it left is this session's from now on. Each session locks
    // on a description of its own, so a second agent in this process is
    // refused too.
    if (!m_agent_role.try_take(m_lock_prefix + sync_agent_file_suffix))
        throw MultipleSyncAgents();
    // Unless the marked agent locked another file, since unlinked with its
    // folder: its lock there says nothing, and it holds the role while its
    // process lives.
    const util::File::DeviceInode marked{m_info->sync_agent_device, m_info->sync_agent_inode};
    if (marked != m_agent_role.file_id() && marked_agent_lives(*m_info)) {
        m_agent_role.release();
        throw MultipleSyncAgents();
    }
}

std::string SharedLockFile::sync_agent_file_path(const std::string& db_path)
{
    return util::resolved_path(db_path) + ".management/access_control" + sync_agent_file_suffix;
}

bool SharedLockFile::is_sync_agent_role_held(const std::string& db_path)
{
    util::File file;
    try {
        file.open_path(sync_agent_file_path(db_path), util::File::access_ReadOnly, util::File::create_Never,
                       util::File::flag_ForkPrivate);
    }
    catch (const util::File::AccessError&) {
        return false; // never taken, or not ours to look at: opening tells
    }
    // A shared lock conflicts only with the holder's exclusive one; taken, it
    // is dropped at once with the file.
    return !file.lock(false, true);
}

uint32_t SharedLockFile::num_participants()
{
    m_control_mutex.lock();
    uint32_t n = m_info->num_participants;
    m_control_mutex.unlock();
    return n;
}

uint64_t SharedLockFile::num_versions()
{
    return m_info->number_of_versions.load(std::memory_order_relaxed);
}

void SharedLockFile::ensure_mapped(uint32_t index)
{
    if (index < m_mapped_entries)
        return;
    // Another session grew the ring (the file first, then the count).
    uint32_t entries = m_info->ring_entries.load(std::memory_order_acquire);
    OMBIX_ASSERT(index < entries);
    m_ring_map.remap(m_file, util::File::access_ReadWrite, ring_map_size(entries));
    m_mapped_entries = entries;
}

VersionRingEntry& SharedLockFile::entry(uint32_t index)
{
    ensure_mapped(index);
    char* base = m_ring_map.get_addr() + offsetof(SharedInfo, ring);
    return reinterpret_cast<VersionRingEntry*>(base)[index];
}

void SharedLockFile::grab_read_lock(SnapshotLock& lock, VersionID id)
{
    if (id.version == uint64_t(-1)) {
        for (;;) {
            uint32_t index = m_info->put_pos.load(std::memory_order_acquire);
            VersionRingEntry& e = entry(index);
            const SharedReaders::Change change(m_readers);
            if (e.count.fetch_add(2, std::memory_order_acq_rel) & 1) {
                // Reclaimed and maybe reused since we read the put position.
                e.count.fetch_sub(2, std::memory_order_relaxed);
                continue;
            }
            m_readers.note_hold(index);
            lock.version = e.version;
            lock.index = index;
            lock.top_ref = NodeRef(e.top_ref);
            lock.file_size = e.file_size;
            return;
        }
    }
    if (id.index >= m_info->ring_entries.load(std::memory_order_acquire))
        throw BadVersion();
    VersionRingEntry& e = entry(id.index);
    const SharedReaders::Change change(m_readers);
    // A free entry has been reclaimed, or is being reclaimed right now: it
    // holds that version no more, or once published again another one. (A
    // reclaimer that died between freeing the oldest entry and moving the
    // old position on would leave a reader waiting for that move for ever.)
    if (e.count.fetch_add(2, std::memory_order_acq_rel) & 1) {
        e.count.fetch_sub(2, std::memory_order_relaxed);
        throw BadVersion();
    }
    if (e.version != id.version) {
        e.count.fetch_sub(2, std::memory_order_release);
        throw BadVersion();
    }
    m_readers.note_hold(id.index);
    lock.version = e.version;
    lock.index = id.index;
    lock.top_ref = NodeRef(e.top_ref);
    lock.file_size = e.file_size;
}

void SharedLockFile::release_read_lock(const SnapshotLock& lock) noexcept
{
    const SharedReaders::Change change(m_readers);
    m_readers.note_release(lock.index);
    // The entry is mapped: this session mapped it when it took the lock.
    char* base = m_ring_map.get_addr() + offsetof(SharedInfo, ring);
    reinterpret_cast<VersionRingEntry*>(base)[lock.index].count.fetch_sub(2, std::memory_order_release);
}

uint64_t SharedLockFile::newest_version()
{
    SnapshotLock lock;
    grab_read_lock(lock);
    release_read_lock(lock);
    return lock.version;
}

// Turns are numbered: a writer draws the next number and waits for the served
// number to reach it, so that writers go first come first served. The served
// number is read and moved only under the write mutex. A writer holds the mark
// of its number (a lock the system drops when its process dies) from before the
// number is drawn until its turn comes, whenever it does not hold the write
// mutex; so a waiter that holds the mutex and finds the served number drawn but
// unmarked knows that its writer died (before its turn, or in it: a writer
// lets its mark go once its turn has come), and passes the turn on.
uint32_t SharedLockFile::draw_marked_turn()
{
    for (;;) {
        const uint32_t turn = m_info->next_ticket.load(std::memory_order_relaxed);
        if (m_readers.try_mark_turn(turn)) {
            if (TurnHook hook = s_turn_marked_hook.load(std::memory_order_acquire))
                hook();
            // The exchange writes the number it found into `expected`: the
            // mark to take back is the one on `turn`.
            uint32_t expected = turn;
            if (m_info->next_ticket.compare_exchange_strong(expected, turn + 1, std::memory_order_acq_rel))
                return turn;
            // Drawn by another writer meanwhile: its mark is what counts.
            m_readers.unmark_turn(turn);
        }
        else {
            sched_yield(); // another writer drawing the same number
        }
    }
}

void SharedLockFile::acquire_write_lock()
{
    uint32_t turn;
    bool marked;
    if (m_write_mutex.try_lock()) {
        // Nobody looks at marks while this session holds the mutex: the mark
        // is needed only once it lets the mutex go to wait.
        turn = m_info->next_ticket.fetch_add(1, std::memory_order_relaxed);
        marked = false;
    }
    else {
        turn = draw_marked_turn();
        marked = true;
        try {
            m_write_mutex.lock();
        }
        catch (...) {
            m_readers.unmark_turn(turn);
            throw;
        }
    }
    // The write mutex is held here and at the top of each round.
    for (;;) {
        const uint32_t served = m_info->next_served.load(std::memory_order_relaxed);
        if (int32_t(turn - served) <= 0)
            break;
        try {
            if (!m_readers.turn_marked(served)) {
                // Drawn (this session's number came later), and its writer
                // neither holds the mutex nor marks it: dead.
                m_info->next_served.store(served + 1, std::memory_order_relaxed);
                continue;
            }
            if (!marked) {
                // Waits only for a writer that tried the same number and lost it.
                m_readers.mark_turn(turn);
                marked = true;
            }
        }
        catch (...) {
            if (marked)
                m_readers.unmark_turn(turn);
            m_write_mutex.unlock();
            throw;
        }
        m_write_mutex.unlock();
        try {
            // Until that writer's turn has come, or its process died.
            m_readers.wait_until_turn_unmarked(served);
            m_write_mutex.lock();
        }
        catch (...) {
            m_readers.unmark_turn(turn);
            throw;
        }
    }
    if (marked)
        m_readers.unmark_turn(turn);
    m_info->next_served.store(turn, std::memory_order_relaxed);
    if (m_info->commit_in_critical_phase.load(std::memory_order_acquire))
        repair_interrupted_publish();
}

bool SharedLockFile::try_acquire_write_lock()
{
    if (!m_write_mutex.try_lock())
        return false;
    if (m_info->commit_in_critical_phase.load(std::memory_order_acquire))
        repair_interrupted_publish();
    return true;
}

// The flag is set only under the write mutex, which this session now holds:
// its last holder died inside publish, and nobody else changes the ring. Had
// every later writer refused, as the flag once made them, a single killed
// writer would stop all writes until every session had closed the file. The
// entry after the newest is in one of three states. Still free: nothing was
// published. Live, with a version past the newest, but the put position not
// moved on: no reader can have reached it, so it is freed again; either way
// the version counts as not committed, and the header that may name it is put
// back by the next commit (the header mark is still set). Free or the oldest
// again because the put position had moved on: the version is published, and
// only the counters that follow it are stored here.
void SharedLockFile::repair_interrupted_publish()
{
    uint32_t put = m_info->put_pos.load(std::memory_order_relaxed);
    VersionRingEntry& newest = entry(put);
    VersionRingEntry& next = entry(newest.next);
    if ((next.count.load(std::memory_order_acquire) & 1) == 0 && next.version > newest.version)
        next.count.fetch_add(1, std::memory_order_acq_rel); // live -> free; a backing-off reader's 2 keeps it odd
    uint64_t oldest = entry(m_info->old_pos.load(std::memory_order_relaxed)).version;
    m_info->number_of_versions.store(newest.version - oldest + 1, std::memory_order_relaxed);
    m_info->latest_version_number.store(newest.version);
    m_info->commit_in_critical_phase.store(0, std::memory_order_release);
}

void SharedLockFile::release_write_lock() noexcept
{
    m_info->next_served.fetch_add(1, std::memory_order_relaxed);
    // Writers of earlier builds wait for their turn on this condition.
    m_pick_writer.notify_all();
    m_write_mutex.unlock();
}

void SharedLockFile::give_back(void* self, uint32_t index, uint32_t readers)
{
    SharedLockFile& lf = *static_cast<SharedLockFile*>(self);
    if (index < lf.m_info->ring_entries.load(std::memory_order_acquire))
        lf.entry(index).count.fetch_sub(2 * readers, std::memory_order_release);
}

uint64_t SharedLockFile::reclaim()
{
    uint32_t put = m_info->put_pos.load(std::memory_order_relaxed);
    uint32_t old = m_info->old_pos.load(std::memory_order_relaxed);
    while (old != put) {
        VersionRingEntry& e = entry(old);
        // Only a count of 0 becomes free: an entry a reader has just counted
        // is never reused, and a reader that meets the odd count backs off.
        uint32_t expected = 0;
        // Odd: freed by a committer that died before moving the old position
        // on (readers change counts by 2, and only a committer frees).
        if (e.count.compare_exchange_strong(expected, 1, std::memory_order_acq_rel) || (expected & 1) != 0) {
            old = e.next;
            m_info->old_pos.store(old, std::memory_order_release);
            continue;
        }
        // Held: by a live reader, by a session whose process died (its holds
        // are given back), or by a count of one that died before its record
        // said so (the count is settled against the records); the dead would
        // hold it for as long as the file is open anywhere. Looking costs a
        // lock attempt per holding session, so at once only when the holding
        // changed; a holder that dies later changes nothing here, so an
        // unchanged hold is looked at again every few commits.
        if (old == m_held_index && e.version == m_held_version && expected == m_held_count &&
            ++m_unchanged_holds < recheck_unchanged_hold_after)
            break;
        m_held_index = old;
        m_held_version = e.version;
        m_held_count = expected;
        m_unchanged_holds = 0;
        if (!m_readers.release_dead(&give_back, this) && !m_readers.settle_unrecorded(old, e.count))
            break;
    }
    return entry(old).version;
}

std::vector<uint64_t> SharedLockFile::held_versions()
{
    std::vector<uint64_t> held;
    const uint32_t put = m_info->put_pos.load(std::memory_order_relaxed);
    for (uint32_t i = m_info->old_pos.load(std::memory_order_relaxed); i != put; i = entry(i).next) {
        // A reader counts itself with 2; the low bit marks a free entry.
        if (entry(i).count.load(std::memory_order_acquire) >= 2)
            held.push_back(entry(i).version);
    }
    held.push_back(entry(put).version);
    return held;
}

void SharedLockFile::grow_ring()
{
    uint32_t n = m_info->ring_entries.load(std::memory_order_relaxed);
    size_t new_size = ring_map_size(n + ring_growth);
    // Reserved before the map touches it: on a full disk the first write to a
    // page nothing backs ends the process (SIGBUS); prealloc fails instead,
    // with OutOfDiskSpace, before anything changed.
    m_file.prealloc(new_size);
    m_ring_map.remap(m_file, util::File::access_ReadWrite, new_size);
    m_mapped_entries = n + ring_growth;
    char* base = m_ring_map.get_addr() + offsetof(SharedInfo, ring);
    VersionRingEntry* ring = reinterpret_cast<VersionRingEntry*>(base);
    init_entries(ring, n, n + ring_growth);
    ring[n + ring_growth - 1].next = m_info->old_pos.load(std::memory_order_relaxed);
    ring[m_info->put_pos.load(std::memory_order_relaxed)].next = n;
    // Other sessions remap when they meet an index beyond their mapping.
    m_info->ring_entries.store(n + ring_growth, std::memory_order_release);
}

void SharedLockFile::reserve_entry()
{
    // Under the write mutex: only its holder frees, takes or adds entries.
    uint32_t put = m_info->put_pos.load(std::memory_order_relaxed);
    if (entry(put).next == m_info->old_pos.load(std::memory_order_relaxed))
        grow_ring();
}

void SharedLockFile::publish(uint64_t version, uint64_t file_size, NodeRef top_ref)
{
    // Growing first: the ring stays well formed throughout, and a failure to
    // grow the lock file (a full disk) must not leave the flag below set.
    reserve_entry();
    uint32_t put = m_info->put_pos.load(std::memory_order_relaxed);
    // From here until the new entry is live a crash leaves the ring in doubt;
    // the flag tells every later writer to refuse.
    m_info->commit_in_critical_phase.store(1, std::memory_order_release);
    uint32_t next = entry(put).next;
    VersionRingEntry& e = entry(next);
    e.file_size = file_size;
    e.top_ref = top_ref;
    e.version = version;
    e.count.fetch_sub(1, std::memory_order_release); // free -> live
    m_info->put_pos.store(next, std::memory_order_release);
    m_info->commit_in_critical_phase.store(0, std::memory_order_release);
    m_info->header_unpublished.store(0, std::memory_order_release);

    uint64_t oldest = entry(m_info->old_pos.load(std::memory_order_relaxed)).version;
    m_info->number_of_versions.store(version - oldest + 1, std::memory_order_relaxed);
    m_info->latest_version_number.store(version);
    // Waking takes the control mutex, two file locks that would be most of a
    // small commit's system calls, so only a counted waiter has it taken. One
    // that counts itself after this look has the next commit's wake-up; nothing
    // in this library waits for new commits.
    if (m_new_commit.has_waiters()) {
        m_control_mutex.lock();
        m_new_commit.notify_all();
        m_control_mutex.unlock();
    }
}

} // namespace ombix
