/*
 * Gives the storage layer's errors their texts. A LogicError holds just its kind, which serves as
 * an index into a table of static strings, so a lookup allocates nothing and cannot throw.
 * WrongProcess instead builds its text once, on construction, from the path and the two process
 * ids.
 */
#include "core/exceptions.hpp"

namespace ombix {

namespace {

// Indexed by kind; the table's order is the kinds' numbering.
constexpr const char* g_logic_error_messages[] = {
    "String too big",
    "Binary too big",
    "Table name too long",
    "Column name too long",
    "Table index out of range",
    "Row index out of range",
    "Column index out of range",
    "String position out of range",
    "Link index out of range",
    "Bad version number",
    "Illegal data type",
    "Illegal combination",
    "Data type mismatch",
    "Tables are in different groups",
    "Wrong kind of descriptor",
    "Wrong kind of table",
    "Detached accessor",
    "Target table row index out of range",
    "Column has no search index",
    "Unique constraint violation",
    "Attempted to insert null into non-nullable column",
    "Wrong state or group accessor (already attached, or managed by a SharedGroup object)",
    "Wrong transactional state (no active transaction, wrong type of transaction, or transaction already in "
    "progress)",
    "Continuous transaction through SharedGroup object without history information",
    "Durability setting (as passed to the SharedGroup constructor) was not consistent across the session",
    "History type (as specified by the Replication implementation passed to the SharedGroup constructor) was "
    "not consistent across the session",
    "History schema version (as specified by the Replication implementation passed to the SharedGroup "
    "constructor) was not consistent across the session",
    "Table has no columns",
    "Column does not exist",
    "Search index on a subtable of a subtable is not yet supported",
};

// Ties the table's length to the last kind: 29 + 1 = 30 strings. The count cannot catch two texts
// in the wrong order, and a kind added after subtable_of_subtable_index has to take its place
// here.
static_assert(sizeof g_logic_error_messages / sizeof g_logic_error_messages[0] ==
              LogicError::subtable_of_subtable_index + 1);

} // namespace

const char* LogicError::message(ErrorKind kind) noexcept
{
    // Negative kinds read as large unsigned values and fall out of range too.
    const uint32_t ndx = uint32_t(kind);
    // For example -1 becomes 4294967295, and 30 is the first positive value without a text.
    if (ndx < sizeof g_logic_error_messages / sizeof g_logic_error_messages[0])
        return g_logic_error_messages[ndx];
    return "Unknown error";
}

const char* LogicError::what() const noexcept
{
    return message(m_kind);
}

// The whole text goes to the base class, which stores it. Unlike a LogicError, making this
// exception can allocate.
WrongProcess::WrongProcess(const std::string& path, int64_t owner_pid, int64_t this_pid)
    : std::logic_error("The handle of '" + path + "' belongs to the process that opened it (pid " +
                       std::to_string(owner_pid) + "), not to this one (pid " + std::to_string(this_pid) +
                       "): a forked child opens the file itself")
{
}

} // namespace ombix
