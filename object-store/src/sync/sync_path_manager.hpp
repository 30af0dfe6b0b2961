#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_PATH_MANAGER_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_PATH_MANAGER_HPP

// The directory tree of synchronised files under a base directory:
//
//   <base>/ombix-object-server/                        the root
//     <encoded local identity>/__user_info             who the user directory is for
//     <encoded local identity>/<encoded server URL>    a synchronised database
//     io.ombix.object-server-utility/metadata/         the sync metadata database
//     io.ombix.object-server-utility/metadata-key/     its key file
//     io.ombix.object-server-recovered-ombixs/         copies kept by client resets
//
// Identities and URLs are percent-encoded into single path components, so no
// input names a path outside its user directory. Directories are made on the
// way when missing; `util::make_dir`'s errors (`util::File::AccessError` and
// its subclasses) leave every call that makes one. Not thread-safe: the sync
// manager calls it under its file-system mutex.

#include "core/util/optional.hpp"

#include <string>
#include <utility>

namespace ombix {

class SyncPathManager {
public:
    /// (identity, server URL) written into "__user_info" of a new user directory.
    using UserMarker = std::pair<std::string, std::string>;

    explicit SyncPathManager(std::string base_directory);

    /// Only "." and "..".
    static bool is_reserved_name(const std::string& name) noexcept;

    std::string root_directory() const;
    /// The root joined with `name` as a directory.
    std::string special_directory(const std::string& name) const;
    std::string utility_directory() const;
    std::string recovery_directory() const;

    /// The user's directory; "__user_info" is written only by the call that
    /// makes it. Throws `std::invalid_argument` for a local identity that is
    /// empty, encodes to a reserved name or to a special directory's name.
    std::string user_directory(const std::string& local_identity,
                               const util::Optional<UserMarker>& marker = util::none) const;
    /// Deletes the user's directory tree (a missing one is no error); false,
    /// deleting nothing, while a session of this or another process has one
    /// of its databases open. Refuses what `user_directory` refuses.
    bool remove_user_directory(const std::string& local_identity) const;

    /// The database file of `server_url` in the user's directory. Throws
    /// `std::invalid_argument` for a reserved or empty identity or URL.
    std::string path_for(const std::string& local_identity, const std::string& server_url,
                         const util::Optional<UserMarker>& marker = util::none) const;

    /// The metadata database file; its folder is private to the owner (0700),
    /// as it holds refresh tokens.
    std::string metadata_path() const;
    /// The private folder (0700) of the metadata database's key file.
    std::string metadata_key_directory() const;
    /// Deletes the metadata folder; false when an access error stopped it.
    bool remove_metadata() const;

    /// Deletes the database file, its ".lock" file and its ".management"
    /// directory; missing ones are no error. Errors other than a missing file
    /// (permission denied) leave the call, except those of the directory.
    void remove_database(const std::string& path) const;
    /// Copies the file to `target`, which is created exclusively: false when
    /// `target` exists, when `source` cannot be read or `target` not written.
    bool copy_database(const std::string& source, const std::string& target) const;

private:
    std::string m_base_path;
};

} // namespace ombix

#endif
