#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_METADATA_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_METADATA_HPP

// The sync metadata database: what synchronisation must remember across
// process starts (users with their refresh tokens, users to remove, file
// actions still to carry out, the client UUID), kept in a small database of
// its own opened through the object store.
//
// Every operation opens the database from the stored configuration, which
// gives the calling thread's cached handle; the records keep that handle and
// must be used on its thread (`IncorrectThreadException` otherwise). Each
// setter and each removal is a write transaction of its own. The sync manager
// serialises the calls.

#include "core/table/row.hpp"
#include "core/util/optional.hpp"
#include "object-store/src/ombix_config.hpp"
#include "object-store/src/results.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ombix {

/// What to do to a synchronised database file at the next start.
enum class FileAction : int64_t {
    /// Delete the file and its companions.
    DeleteFiles = 0,
    /// Copy the file to the record's new name, then delete it and its companions.
    BackUpThenDelete = 1,
};

struct SyncUserColumns {
    size_t identity, local_uuid, marked_for_removal, user_token, auth_server_url, user_is_admin;
};

struct SyncFileActionColumns {
    size_t original_name, new_name, action, url, identity;
};

/// One user of one authentication server. After `remove` the setters do nothing.
class UserMetadataRecord {
public:
    UserMetadataRecord(SharedOmbix ombix, const SyncUserColumns& columns, Table& table, size_t row);

    bool is_valid() const noexcept { return m_valid; }
    std::string identity() const;
    std::string local_uuid() const;
    std::string auth_server_url() const;
    /// None when no token was stored.
    util::Optional<std::string> user_token() const;
    bool is_admin() const;

    void set_user_token(const util::Optional<std::string>& token);
    void set_is_admin(bool is_admin);
    void mark_for_removal();
    /// Deletes the row (the last row moves into its place) and releases the handle.
    void remove();

private:
    bool m_valid = true;
    SharedOmbix m_ombix;
    SyncUserColumns m_columns;
    RowAccessor m_row;

    template <class F>
    void write(F&& f);
};

/// One pending action on a database file.
class FileActionMetadataRecord {
public:
    FileActionMetadataRecord(SharedOmbix ombix, const SyncFileActionColumns& columns, Table& table, size_t row);

    std::string original_name() const;
    /// None when the action needs no second path.
    util::Optional<std::string> new_name() const;
    int64_t action() const;
    /// Deletes the row and releases the handle.
    void remove();

private:
    SharedOmbix m_ombix;
    SyncFileActionColumns m_columns;
    RowAccessor m_row;
};

/// A live list of records; positions follow the rows as they change.
template <class Record, class Columns>
class MetadataResults {
public:
    MetadataResults(Results results, SharedOmbix ombix, const Columns& columns)
        : m_results(std::move(results))
        , m_ombix(std::move(ombix))
        , m_columns(columns)
    {
    }
    size_t size() { return m_results.size(); }
    Record get(size_t index)
    {
        RowExpr row = m_results.template get<RowExpr>(index);
        return Record(m_ombix, m_columns, *row.get_table(), row.get_index());
    }

private:
    Results m_results;
    SharedOmbix m_ombix;
    Columns m_columns;
};

using UserMetadataResults = MetadataResults<UserMetadataRecord, SyncUserColumns>;
using FileActionMetadataResults = MetadataResults<FileActionMetadataRecord, SyncFileActionColumns>;

class SyncMetadataManager {
public:
    /// The schema version of the metadata database.
    static constexpr uint64_t schema_version = 2;

    /// Opens (creating or migrating) the database at `path`. With `encrypt`
    /// the file is encrypted with `key`, or, without one, with the key kept in
    /// `key_directory` (made on first use; see `keychain::get_metadata_key`);
    /// without `encrypt` a key is ignored. Throws `std::invalid_argument` when
    /// encryption is asked without a key or key store, the key store's errors,
    /// and the object store's errors of opening (`OmbixFileException` for a
    /// wrong key or a damaged file).
    SyncMetadataManager(std::string path, bool encrypt, util::Optional<std::vector<char>> key = util::none,
                        std::string key_directory = {});

    /// The record of (identity, server URL). A record marked for removal is
    /// none without `create` and is unmarked with it; with `create` a missing
    /// record is made with a fresh local UUID.
    util::Optional<UserMetadataRecord> user_record(const std::string& identity, const std::string& server_url,
                                                   bool create = true) const;
    UserMetadataResults users_not_marked() const;
    UserMetadataResults users_marked_for_removal() const;

    FileActionMetadataResults pending_file_actions() const;
    /// Records (or replaces) the action for `original_path`.
    FileActionMetadataRecord record_file_action(const std::string& original_path, const std::string& url,
                                                const std::string& identity, FileAction action,
                                                const util::Optional<std::string>& new_path = util::none) const;
    util::Optional<FileActionMetadataRecord> file_action_for(const std::string& original_path) const;

    /// The persistent client UUID, made once per file.
    std::string client_uuid() const;

    const OmbixConfig& config() const noexcept { return m_config; }

private:
    OmbixConfig m_config;
    SyncUserColumns m_user_columns;
    SyncFileActionColumns m_file_action_columns;
    size_t m_client_uuid_column;

    SharedOmbix open() const;
    UserMetadataResults users_with_mark(bool marked) const;
};

} // namespace ombix

#endif
