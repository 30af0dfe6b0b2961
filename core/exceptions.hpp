#ifndef OMBIX_EXCEPTIONS_HPP
#define OMBIX_EXCEPTIONS_HPP

#include "core/util/file.hpp"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

// Exceptions of the storage layer: misuse of the API (`LogicError` with a kind),
// and the few conditions the group and the shared-transaction manager report
// with classes of their own. Messages are fixed but for the table name that
// TableNameInUse gives; callers and bindings show them to users verbatim.

namespace ombix {

/// Misuse of the storage API. Only the kind is stored; `what()` looks the
/// message up, so copying and throwing never allocate.
class LogicError : public std::exception {
public:
    enum ErrorKind : int32_t {
        string_too_big = 0,
        binary_too_big = 1,
        table_name_too_long = 2,
        column_name_too_long = 3,
        table_index_out_of_range = 4,
        row_index_out_of_range = 5,
        column_index_out_of_range = 6,
        string_position_out_of_range = 7,
        link_index_out_of_range = 8,
        bad_version = 9,
        illegal_type = 10,
        illegal_combination = 11,
        type_mismatch = 12,
        group_mismatch = 13,
        wrong_kind_of_descriptor = 14,
        wrong_kind_of_table = 15,
        detached_accessor = 16,
        target_row_index_out_of_range = 17,
        no_search_index = 18,
        unique_constraint_violation = 19,
        column_not_nullable = 20,
        wrong_group_state = 21,
        wrong_transact_state = 22,
        no_history = 23,
        mixed_durability = 24,
        mixed_history_type = 25,
        mixed_history_schema_version = 26,
        table_has_no_columns = 27,
        column_does_not_exist = 28,
        subtable_of_subtable_index = 29,
    };

    explicit LogicError(ErrorKind kind) noexcept : m_kind(kind) {}

    ErrorKind kind() const noexcept { return m_kind; }

    /// The kind's fixed message; "Unknown error" for a value outside 0..29.
    /// The text is static.
    const char* what() const noexcept override;

    /// The message of any kind value, with the same rule as `what()`.
    static const char* message(ErrorKind kind) noexcept;

private:
    ErrorKind m_kind;
};

/// The file is open in a session of another history type (kind
/// mixed_history_type); the type that session uses tells the caller what the
/// file is, as a synchronised one.
class MixedHistoryType : public LogicError {
public:
    explicit MixedHistoryType(int session_history_type) noexcept
        : LogicError(mixed_history_type)
        , m_session_history_type(session_history_type)
    {
    }

    int session_history_type() const noexcept { return m_session_history_type; }

private:
    int m_session_history_type;
};

/// A table fetched with a schema check failed the caller's check.
class DescriptorMismatch : public std::exception {
public:
    const char* what() const noexcept override { return "Table descriptor mismatch"; }
};

/// A table was added with unique names required, and the name exists. The
/// message names the table: "The specified table name is already in use: 'people'".
class TableNameInUse : public std::runtime_error {
public:
    explicit TableNameInUse(const std::string& name)
        : std::runtime_error("The specified table name is already in use: '" + name + "'")
    {
    }
};

/// A group-level table that link columns of other tables point to cannot be removed.
class CrossTableLinkTarget : public std::exception {
public:
    const char* what() const noexcept override { return "Table is target of cross-table link columns"; }
};

/// A second session with a sync agent history tried to join a shared file.
class MultipleSyncAgents : public std::exception {
public:
    const char* what() const noexcept override
    {
        return "Multiple sync agents attempted to join the same session";
    }
};

/// The file format or history schema needs an upgrade that the open options forbid.
class FileFormatUpgradeRequired : public std::exception {
public:
    const char* what() const noexcept override { return "Database upgrade required but prohibited"; }
};

/// A session, or a handle over one, called in a process other than the one
/// that opened it (a process forked from it without exec): its locks, its
/// shared memory and its threads are the opener's, so every call refuses. A
/// forked child opens the file itself. Misuse, as a handle used on another
/// thread is.
class WrongProcess : public std::logic_error {
public:
    WrongProcess(const std::string& path, int64_t owner_pid, int64_t this_pid);
};

/// The lock file was made by an incompatible session; `detail` says how.
class IncompatibleLockFile : public std::runtime_error {
public:
    explicit IncompatibleLockFile(const std::string& detail)
        : std::runtime_error("Incompatible lock file. " + detail)
    {
    }
};

/// The file's history does not match the session's; `detail` says how. The path
/// is the database's; `file_history_type` the type of history the file holds,
/// -1 where it is not known.
class IncompatibleHistories : public util::File::AccessError {
public:
    IncompatibleHistories(const std::string& detail, const std::string& path, int file_history_type = -1)
        : util::File::AccessError("Incompatible histories. " + detail, path)
        , m_file_history_type(file_history_type)
    {
    }

    int file_history_type() const noexcept { return m_file_history_type; }

private:
    int m_file_history_type;
};

} // namespace ombix

#endif
