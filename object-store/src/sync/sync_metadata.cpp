/*
 * Stores users, pending file actions and the client UUID as rows of three tables, and hands the
 * first two out as records bound to a row. The manager's constructor builds one configuration,
 * opens the database with it to create or migrate the file, and looks up the column positions that
 * later calls and records use. A lookup then opens a handle, finds its row and wraps handle,
 * columns and row accessor into a record, whose setters write on their own. Code that may add a
 * row checks for an existing one inside the write transaction, which keeps users, paths and the
 * UUID from being entered twice.
 */
#include "object-store/src/sync/sync_metadata.hpp"

#include "core/query/query.hpp"
#include "core/table/table.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/property.hpp"
#include "object-store/src/schema.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/sync/metadata_key.hpp"
#include "object-store/src/util/uuid.hpp"

#include <stdexcept>

#include <sys/stat.h>

namespace ombix {

namespace {

const char* const user_type = "UserMetadata";
const char* const file_action_type = "FileActionMetadata";
const char* const client_type = "ClientMetadata";

// The tables and columns as the file stores them; a change here needs a higher schema_version and
// a step in migrate_metadata. UserMetadata declares no key of its own: that identity and
// auth_server_url together name one user is a rule kept by user_record.
Schema metadata_schema()
{
    using T = PropertyType;
    return Schema{
        ObjectSchema(user_type, {{"identity", T::String},
                                 {"local_uuid", T::String},
                                 {"marked_for_removal", T::Bool},
                                 {"user_token", T::String | T::Nullable},
                                 {"auth_server_url", T::String},
                                 {"user_is_admin", T::Bool}}),
        ObjectSchema(file_action_type, {Property("original_name", T::String, true),
                                        {"new_name", T::String | T::Nullable},
                                        {"action", T::Int},
                                        {"url", T::String},
                                        {"identity", T::String}}),
        ObjectSchema(client_type, {{"uuid", T::String}}),
    };
}

// Throws instead of returning a missing position, so a misspelt name fails while the manager is
// constructed and not at a later read or write.
size_t column_of(const ObjectSchema& object_schema, const char* name)
{
    const Property* property = object_schema.property_for_name(name);
    if (!property)
        throw std::logic_error(std::string("The sync metadata has no property ") + name);
    return property->table_column;
}

const ObjectSchema& object_schema_of(const Schema& schema, const char* name)
{
    auto it = schema.find(name);
    if (it == schema.end())
        throw std::logic_error(std::string("The sync metadata has no object type ") + name);
    return *it;
}

// Version 1 named user directories by identity and allowed a null server URL;
// version 2 names them by a local UUID, which for existing users is their
// identity so that their directories keep their names.
void migrate_metadata(SharedOmbix old_ombix, SharedOmbix ombix, Schema&)
{
    // A file already at version 2 has its local UUIDs, and copying the identities again would
    // overwrite them and detach users from their directories.
    if (old_ombix->schema_version() >= 2)
        return;
    TableRef old_table = ObjectStore::table_for_object_type(old_ombix->read_group(), user_type);
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), user_type);
    if (!old_table || !table)
        return;
    const size_t old_identity = old_table->get_column_index("identity");
    const size_t old_url = old_table->get_column_index("auth_server_url");
    const size_t local_uuid = table->get_column_index("local_uuid");
    const size_t url = table->get_column_index("auth_server_url");
    // Old and new table are walked with the same index, so row 3 of one must be the same user as
    // row 3 of the other; nothing in this loop may insert or remove rows.
    for (size_t row = 0; row < old_table->size(); ++row) {
        table->set_string(local_uuid, row, old_table->get_string(old_identity, row));
        StringData old_value = old_table->get_string(old_url, row);
        // The new column is not nullable, so a null URL has to become a non-null string of length
        // zero; other URLs are copied as they were.
        table->set_string(url, row, old_value.is_null() ? StringData("", 0) : old_value);
    }
}

std::string string_at(const RowAccessor& row, size_t column)
{
    return std::string(row.get_table()->get_string(column, row.get_index()));
}

// Keeps null apart from an empty string: null gives none, while a stored string of length zero
// gives an optional that holds a value.
util::Optional<std::string> optional_string_at(const RowAccessor& row, size_t column)
{
    StringData value = row.get_table()->get_string(column, row.get_index());
    if (value.is_null())
        return util::none;
    return std::string(value);
}

// Runs `f` in a write transaction of its own; an exception cancels it.
template <class F>
void in_write(Ombix& ombix, F&& f)
{
    ombix.begin_transaction();
    // The commit stands outside the try, so the cancel answers failures of f alone. When f returns
    // normally the transaction is committed, even if f changed nothing.
    try {
        f();
    }
    catch (...) {
        ombix.cancel_transaction();
        throw;
    }
    ombix.commit_transaction();
}

} // namespace

// ---- records

UserMetadataRecord::UserMetadataRecord(SharedOmbix ombix, const SyncUserColumns& columns, Table& table, size_t row)
    : m_ombix(std::move(ombix))
    , m_columns(columns)
    , m_row(table, row)
{
}

std::string UserMetadataRecord::identity() const
{
    m_ombix->verify_thread();
    return string_at(m_row, m_columns.identity);
}

std::string UserMetadataRecord::local_uuid() const
{
    m_ombix->verify_thread();
    return string_at(m_row, m_columns.local_uuid);
}

std::string UserMetadataRecord::auth_server_url() const
{
    m_ombix->verify_thread();
    return string_at(m_row, m_columns.auth_server_url);
}

util::Optional<std::string> UserMetadataRecord::user_token() const
{
    m_ombix->verify_thread();
    return optional_string_at(m_row, m_columns.user_token);
}

bool UserMetadataRecord::is_admin() const
{
    m_ombix->verify_thread();
    return m_row.get_table()->get_bool(m_columns.user_is_admin, m_row.get_index());
}

template <class F>
void UserMetadataRecord::write(F&& f)
{
    // This test must come first: remove() drops the handle, and verify_thread would then be called
    // through a null pointer. The getters have no such test, so they must not be called once the
    // record is removed.
    if (!m_valid)
        return;
    m_ombix->verify_thread();
    // Table and row index are fetched inside the lambda, after the transaction has begun, because
    // beginning it can bring in changes by other writers that moved the row.
    in_write(*m_ombix, [&] { f(*m_row.get_table(), m_row.get_index()); });
}

void UserMetadataRecord::set_user_token(const util::Optional<std::string>& token)
{
    write([&](Table& table, size_t row) {
        if (token)
            table.set_string(m_columns.user_token, row, *token);
        else
            table.set_null(m_columns.user_token, row);
    });
}

void UserMetadataRecord::set_is_admin(bool is_admin)
{
    write([&](Table& table, size_t row) { table.set_bool(m_columns.user_is_admin, row, is_admin); });
}

void UserMetadataRecord::mark_for_removal()
{
    write([&](Table& table, size_t row) { table.set_bool(m_columns.marked_for_removal, row, true); });
}

void UserMetadataRecord::remove()
{
    // With three rows, removing row 0 puts row 2 in its place, so plain row numbers kept elsewhere
    // no longer fit. If the write throws, the lines below are skipped and the record stays valid
    // and attached.
    write([&](Table& table, size_t row) { table.move_last_over(row); });
    m_valid = false;
    m_row.detach();
    m_ombix.reset();
}

FileActionMetadataRecord::FileActionMetadataRecord(SharedOmbix ombix, const SyncFileActionColumns& columns,
                                                   Table& table, size_t row)
    : m_ombix(std::move(ombix))
    , m_columns(columns)
    , m_row(table, row)
{
}

std::string FileActionMetadataRecord::original_name() const
{
    m_ombix->verify_thread();
    return string_at(m_row, m_columns.original_name);
}

util::Optional<std::string> FileActionMetadataRecord::new_name() const
{
    m_ombix->verify_thread();
    return optional_string_at(m_row, m_columns.new_name);
}

int64_t FileActionMetadataRecord::action() const
{
    m_ombix->verify_thread();
    return m_row.get_table()->get_int(m_columns.action, m_row.get_index());
}

// Unlike a user record, this one has no validity flag: after a successful call the handle is gone,
// and no other method, nor a second remove(), may be called on it.
void FileActionMetadataRecord::remove()
{
    m_ombix->verify_thread();
    in_write(*m_ombix, [&] { m_row.get_table()->move_last_over(m_row.get_index()); });
    m_row.detach();
    m_ombix.reset();
}

// ---- the manager

SyncMetadataManager::SyncMetadataManager(std::string path, bool encrypt, util::Optional<std::vector<char>> key,
                                         std::string key_directory)
{
    m_config.path = std::move(path);
    m_config.schema = metadata_schema();
    m_config.schema_version = schema_version;
    m_config.schema_mode = SchemaMode::Automatic;
    m_config.migration_function = migrate_metadata;
    if (encrypt) {
        // A key passed by the caller wins; the key store is asked only when there is none and a
        // directory was named. With neither, the throw below comes before the database is opened,
        // so no file is created.
        if (!key && !key_directory.empty())
            key = keychain::get_metadata_key(key_directory);
        if (!key)
            throw std::invalid_argument(
                "Metadata Ombix encryption was specified, but no encryption key was provided.");
        m_config.encryption_key = std::move(*key);
    }

    // Creation, migration and a wrong key all show up at this first open. It has to precede the
    // chmod, which needs an existing file, and the column lookups, which need the opened schema.
    SharedOmbix ombix = Ombix::get_shared_ombix(m_config);
    // Refresh tokens live here: the file is the owner's alone, whatever the
    // umask made it. Its folder is private too, so a failure here exposes
    // nothing and is not an error.
    ::chmod(m_config.path.c_str(), 0600);
    const Schema& schema = ombix->schema();
    const ObjectSchema& users = object_schema_of(schema, user_type);
    // The initialisers follow the declaration order of SyncUserColumns. All members are size_t, so
    // two swapped entries would compile and silently read the wrong column; the same holds for the
    // file action columns below.
    m_user_columns = {column_of(users, "identity"),        column_of(users, "local_uuid"),
                      column_of(users, "marked_for_removal"), column_of(users, "user_token"),
                      column_of(users, "auth_server_url"), column_of(users, "user_is_admin")};
    const ObjectSchema& actions = object_schema_of(schema, file_action_type);
    m_file_action_columns = {column_of(actions, "original_name"), column_of(actions, "new_name"),
                             column_of(actions, "action"), column_of(actions, "url"),
                             column_of(actions, "identity")};
    m_client_uuid_column = column_of(object_schema_of(schema, client_type), "uuid");
}

SharedOmbix SyncMetadataManager::open() const
{
    // Uses the very configuration of the constructor, key and schema version included, so the
    // stored column positions fit the handle it returns.
    return Ombix::get_shared_ombix(m_config);
}

// Tries a plain read first, so a known, unmarked user costs no write transaction. The write path
// is for a row that is missing or marked, and then only with create.
util::Optional<UserMetadataRecord> SyncMetadataManager::user_record(const std::string& identity,
                                                                    const std::string& server_url,
                                                                    bool create) const
{
    SharedOmbix ombix = open();
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), user_type);
    const SyncUserColumns& c = m_user_columns;
    // Builds a new query at each call, since it runs twice: once on the state read at open, and
    // once inside the write on the state found there.
    auto find = [&] {
        Query query(*table);
        query.equal(c.identity, StringData(identity)).equal(c.auth_server_url, StringData(server_url));
        return query.find();
    };

    size_t row = find();
    if (row != Table::npos && !table->get_bool(c.marked_for_removal, row))
        return UserMetadataRecord(ombix, c, *table, row);
    if (!create)
        return util::none;

    // Looked up again inside the write: another thread or process may have
    // made the record meanwhile.
    ombix->begin_transaction();
    // in_write does not fit here, because it commits whenever its function returns, while one
    // branch below ends the transaction by cancelling it.
    try {
        row = find();
        if (row != Table::npos) {
            UserMetadataRecord record(ombix, c, *table, row);
            // A marked user who comes back has just the mark cleared, so the row keeps its local
            // UUID, token and admin flag. If another writer made or unmarked the row meanwhile,
            // there is nothing to change and the transaction is dropped.
            if (table->get_bool(c.marked_for_removal, row)) {
                table->set_bool(c.marked_for_removal, row, false);
                ombix->commit_transaction();
            }
            else
                ombix->cancel_transaction();
            return record;
        }
        // Appends: with three rows the new one gets index 3 and the others keep theirs.
        row = table->size();
        table->insert_empty_row(row);
        table->set_string(c.identity, row, identity);
        table->set_string(c.auth_server_url, row, server_url);
        // A fresh UUID, in contrast to migrated users, whose local UUID equals their identity. The
        // token is not written here; set_user_token does that.
        table->set_string(c.local_uuid, row, util::random_uuid_string());
        table->set_bool(c.user_is_admin, row, false);
        table->set_bool(c.marked_for_removal, row, false);
        UserMetadataRecord record(ombix, c, *table, row);
        ombix->commit_transaction();
        return record;
    }
    catch (...) {
        // The exception may come after a commit or cancel has already ended the transaction, and
        // cancelling again without one would hide the first error behind another.
        if (ombix->is_in_transaction())
            ombix->cancel_transaction();
        throw;
    }
}

// The result holds the query and not a fixed set of rows. A caller that removes or unmarks records
// while looping must expect the list to shrink: of two marked users, removing the one at 0 leaves
// the other at 0.
UserMetadataResults SyncMetadataManager::users_with_mark(bool marked) const
{
    SharedOmbix ombix = open();
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), user_type);
    Query query(*table);
    query.equal(m_user_columns.marked_for_removal, marked);
    return UserMetadataResults(Results(ombix, std::move(query)), ombix, m_user_columns);
}

UserMetadataResults SyncMetadataManager::users_not_marked() const
{
    return users_with_mark(false);
}

UserMetadataResults SyncMetadataManager::users_marked_for_removal() const
{
    return users_with_mark(true);
}

// No filter is needed: a row stands for an action still to be done, and it leaves the table
// through the record's remove().
FileActionMetadataResults SyncMetadataManager::pending_file_actions() const
{
    SharedOmbix ombix = open();
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), file_action_type);
    return FileActionMetadataResults(Results(ombix, *table), ombix, m_file_action_columns);
}

FileActionMetadataRecord SyncMetadataManager::record_file_action(const std::string& original_path,
                                                                 const std::string& url,
                                                                 const std::string& identity, FileAction action,
                                                                 const util::Optional<std::string>& new_path) const
{
    SharedOmbix ombix = open();
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), file_action_type);
    const SyncFileActionColumns& c = m_file_action_columns;
    // Declared outside the lambda because the record is built from it after the commit.
    size_t row = Table::npos;
    in_write(*ombix, [&] {
        // Searching inside the write means no other writer can add the same path between the
        // search and the insert, so a path has one row at most.
        row = table->find_first_string(c.original_name, original_path);
        if (row == Table::npos) {
            row = table->size();
            table->insert_empty_row(row);
            table->set_string_unique(c.original_name, row, original_path);
        }
        // Overwrites the name even when there is none. If a path recorded as BackUpThenDelete with
        // a new name is recorded again as DeleteFiles without one, the same row goes from action 1
        // to 0 and its old name is cleared.
        if (new_path)
            table->set_string(c.new_name, row, *new_path);
        else
            table->set_null(c.new_name, row);
        // The enumerator's number goes into the file, so the values of FileAction must not be
        // renumbered.
        table->set_int(c.action, row, static_cast<int64_t>(action));
        table->set_string(c.url, row, url);
        table->set_string(c.identity, row, identity);
    });
    return FileActionMetadataRecord(ombix, c, *table, row);
}

// A read without a write transaction; the path must match the recorded one character for
// character, as no normalising is done here.
util::Optional<FileActionMetadataRecord> SyncMetadataManager::file_action_for(const std::string& original_path) const
{
    SharedOmbix ombix = open();
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), file_action_type);
    const size_t row = table->find_first_string(m_file_action_columns.original_name, original_path);
    if (row == Table::npos)
        return util::none;
    return FileActionMetadataRecord(ombix, m_file_action_columns, *table, row);
}

std::string SyncMetadataManager::client_uuid() const
{
    SharedOmbix ombix = open();
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), client_type);
    // The table holds one row at most. Testing this on the read state first means that a write
    // transaction is needed only until the UUID exists.
    if (table->is_empty()) {
        std::string uuid;
        in_write(*ombix, [&] {
            // Another writer may have made it since the read.
            if (!table->is_empty())
                return;
            table->insert_empty_row(0);
            uuid = util::random_uuid_string();
            table->set_string(m_client_uuid_column, 0, uuid);
        });
        // Still empty when another writer's row was found inside the write. The handle has moved
        // on to that state by then, so the read below returns the other writer's UUID and both
        // callers agree.
        if (!uuid.empty())
            return uuid;
    }
    return std::string(table->get_string(m_client_uuid_column, 0));
}

} // namespace ombix
