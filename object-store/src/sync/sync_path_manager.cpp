#include "object-store/src/sync/sync_path_manager.hpp"

#include "core/group/group_shared_lock_file.hpp"
#include "core/util/string_data.hpp"
#include "core/util/file.hpp"
#include "object-store/src/sync/sync_file.hpp"

#include <cerrno>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombix {

namespace {

const char* const root_name = "ombix-object-server";
const char* const utility_directory_name = "io.ombix.object-server-utility";
const char* const recovery_directory_name = "io.ombix.object-server-recovered-ombixs";
const char* const user_info_name = "__user_info";
const char* const metadata_directory_name = "metadata";
const char* const metadata_file_name = "sync_metadata.ombix";
const char* const metadata_key_directory_name = "metadata-key";

const char* const reserved_user_message = "A user can't have an identifier reserved by the filesystem.";

// An encoded local identity names a user directory beside the special
// directories; one that equals a special directory's name would share it, and
// removing the user would remove the metadata. An empty one is the root itself.
std::string encoded_user_directory_name(const std::string& local_identity)
{
    std::string name = util::percent_encode_name(local_identity);
    if (name.empty() || SyncPathManager::is_reserved_name(name) || name == utility_directory_name ||
        name == recovery_directory_name)
        throw std::invalid_argument(reserved_user_message);
    return name;
}

// A directory of secrets: made 0700, and narrowed to it when an earlier
// version made it wider.
std::string private_directory(const std::string& path)
{
    util::make_dir(path);
    if (::chmod(path.c_str(), 0700) != 0) {
        const int err = errno;
        throw util::File::AccessError(util::detail::errno_text("chmod() failed: ", err), path);
    }
    return path;
}

// Makes `path` and every missing directory above it: the base directory may
// never have been made, or may have been removed with everything in it since,
// and a client reset must still find its recovery directory.
void make_dir_with_parents(const std::string& path)
{
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const size_t slash = parent.find_last_of('/');
    parent.resize(slash == std::string::npos ? 0 : slash);
    if (!parent.empty() && !util::File::is_dir(parent))
        make_dir_with_parents(parent);
    util::make_dir(path);
}

} // namespace

SyncPathManager::SyncPathManager(std::string base_directory)
    : m_base_path(std::move(base_directory))
{
}

bool SyncPathManager::is_reserved_name(const std::string& name) noexcept
{
    return name == "." || name == "..";
}

std::string SyncPathManager::root_directory() const
{
    std::string path = util::append_path_component(m_base_path, root_name, util::PathKind::Directory);
    make_dir_with_parents(path);
    return path;
}

std::string SyncPathManager::special_directory(const std::string& name) const
{
    std::string path = util::append_path_component(root_directory(), name, util::PathKind::Directory);
    util::make_dir(path);
    return path;
}

std::string SyncPathManager::utility_directory() const
{
    return special_directory(utility_directory_name);
}

std::string SyncPathManager::recovery_directory() const
{
    return special_directory(recovery_directory_name);
}

std::string SyncPathManager::user_directory(const std::string& local_identity,
                                            const util::Optional<UserMarker>& marker) const
{
    const std::string name = encoded_user_directory_name(local_identity);
    std::string path = util::append_path_component(root_directory(), name, util::PathKind::Directory);
    if (util::make_dir(path) && marker) {
        // Best effort: the marker only helps a person find whose files these are.
        std::ofstream info(util::append_path_component(path, user_info_name, util::PathKind::File),
                           std::ios::out | std::ios::trunc);
        info << marker->first << '\n' << marker->second << '\n';
    }
    return path;
}

bool SyncPathManager::remove_user_directory(const std::string& local_identity) const
{
    const std::string name = encoded_user_directory_name(local_identity);
    const std::string directory = util::append_path_component(root_directory(), name, util::PathKind::Directory);
    std::vector<std::string> databases;
    util::DirReader reader(directory, true);
    const std::string lock_suffix = ".lock";
    for (std::string entry; reader.next(entry);) {
        if (entry.size() > lock_suffix.size() && StringData(entry).ends_with(lock_suffix))
            databases.push_back(util::append_path_component(
                directory, entry.substr(0, entry.size() - lock_suffix.size()), util::PathKind::File));
    }
    // Every database of the tree is held off from its sessions until the tree
    // is gone: one that a session has open keeps the whole tree. The tree is
    // moved aside in one step before it is deleted: deleted in place, a lock
    // file removed before its database's other files would let a session
    // open anew on files about to go.
    std::function<bool(size_t)> remove_from = [&](size_t i) {
        if (i == databases.size()) {
            const std::string removing =
                util::append_path_component(utility_directory(), "removing-" + name, util::PathKind::Directory);
            util::remove_dir_recursive(removing); // left by a removal that was cut short
            if (util::File::exists(directory)) {
                util::File::move(directory, removing);
                util::remove_dir_recursive(removing);
            }
            return true;
        }
        bool rest = false;
        return SharedLockFile::remove_unless_open(databases[i], [&] { rest = remove_from(i + 1); }) && rest;
    };
    return remove_from(0);
}

std::string SyncPathManager::path_for(const std::string& local_identity, const std::string& server_url,
                                      const util::Optional<UserMarker>& marker) const
{
    if (is_reserved_name(local_identity) || is_reserved_name(server_url) || server_url.empty())
        throw std::invalid_argument("A user or Ombix can't have an identifier reserved by the filesystem.");
    const std::string name = util::percent_encode_name(server_url);
    return util::append_path_component(user_directory(local_identity, marker), name, util::PathKind::File);
}

std::string SyncPathManager::metadata_path() const
{
    const std::string folder = private_directory(util::append_path_component(
        utility_directory(), metadata_directory_name, util::PathKind::Directory));
    return util::append_path_component(folder, metadata_file_name, util::PathKind::File);
}

std::string SyncPathManager::metadata_key_directory() const
{
    return private_directory(
        util::append_path_component(utility_directory(), metadata_key_directory_name, util::PathKind::Directory));
}

bool SyncPathManager::remove_metadata() const
{
    try {
        util::remove_dir_recursive(
            util::append_path_component(utility_directory(), metadata_directory_name, util::PathKind::Directory));
        return true;
    }
    catch (const util::File::AccessError&) {
        return false;
    }
}

void SyncPathManager::remove_database(const std::string& path) const
{
    util::File::remove_if_exists(path);
    try {
        util::remove_dir_recursive(util::append_file_extension(path, "management"));
    }
    catch (const util::File::AccessError&) {
    }
    // Last: a session opening meanwhile waits for the lock file, and one that
    // opens once it is gone makes the folder anew.
    util::File::remove_if_exists(util::append_file_extension(path, "lock"));
}

bool SyncPathManager::copy_database(const std::string& source, const std::string& target) const
{
    try {
        if (util::File::exists(target))
            return false;
        util::File from(source, util::File::access_ReadOnly, util::File::create_Never);
        // Created exclusively: a name reserved earlier may have been taken
        // since, and the copy must not overwrite whatever is there now.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        bool copied = false;
        try {
            char buffer[4096];
            for (;;) {
                const size_t n = from.read(buffer, sizeof buffer);
                util::File::write_fd(fd, buffer, n);
                if (n < sizeof buffer)
                    break;
            }
            copied = ::fsync(fd) == 0;
        }
        catch (const util::File::AccessError&) {
        }
        catch (...) {
            ::close(fd);
            ::unlink(target.c_str());
            throw;
        }
        ::close(fd);
        if (!copied)
            ::unlink(target.c_str());
        return copied;
    }
    catch (const util::File::AccessError&) {
        return false;
    }
}

} // namespace ombix
