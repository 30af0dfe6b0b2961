/*
 * Pins the texts of the storage exceptions and the numbers of the LogicError kinds. A table sends
 * each number through the LogicError constructor and compares kind() and what() with literals, and
 * the other tests check composed messages and the base classes through which the exceptions can be
 * caught.
 */
#include "core/exceptions.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace ombix;

// The messages are shown to users and matched by bindings, so each one is
// checked against its kind number literally.
TEST(LogicError, EveryKindHasItsMessage)
{
    struct Case {
        int32_t kind;
        const char* message;
    };
    // Plain numbers are used instead of enumerators, so a kind that is moved or inserted shows up
    // as a wrong message. 30, -1 and both limits of int32_t expect the fallback text.
    const Case cases[] = {
        {0, "String too big"},
        {1, "Binary too big"},
        {2, "Table name too long"},
        {3, "Column name too long"},
        {4, "Table index out of range"},
        {5, "Row index out of range"},
        {6, "Column index out of range"},
        {7, "String position out of range"},
        {8, "Link index out of range"},
        {9, "Bad version number"},
        {10, "Illegal data type"},
        {11, "Illegal combination"},
        {12, "Data type mismatch"},
        {13, "Tables are in different groups"},
        {14, "Wrong kind of descriptor"},
        {15, "Wrong kind of table"},
        {16, "Detached accessor"},
        {17, "Target table row index out of range"},
        {18, "Column has no search index"},
        {19, "Unique constraint violation"},
        {20, "Attempted to insert null into non-nullable column"},
        {21, "Wrong state or group accessor (already attached, or managed by a SharedGroup object)"},
        {22, "Wrong transactional state (no active transaction, wrong type of transaction, or transaction "
             "already in progress)"},
        {23, "Continuous transaction through SharedGroup object without history information"},
        {24, "Durability setting (as passed to the SharedGroup constructor) was not consistent across the "
             "session"},
        {25, "History type (as specified by the Replication implementation passed to the SharedGroup "
             "constructor) was not consistent across the session"},
        {26, "History schema version (as specified by the Replication implementation passed to the "
             "SharedGroup constructor) was not consistent across the session"},
        {27, "Table has no columns"},
        {28, "Column does not exist"},
        {29, "Search index on a subtable of a subtable is not yet supported"},
        {30, "Unknown error"},
        {-1, "Unknown error"},
        {INT32_MIN, "Unknown error"},
        {INT32_MAX, "Unknown error"},
    };
    for (const Case& c : cases) {
        // The cast lets numbers without an enumerator reach the constructor, and kind() must hand
        // back even those unchanged.
        const LogicError e(LogicError::ErrorKind(c.kind));
        EXPECT_EQ(e.kind(), c.kind);
        // Compares characters, not pointers, and a mismatch does not end the loop, so one run
        // lists every wrong kind.
        EXPECT_STREQ(e.what(), c.message) << "kind " << c.kind;
    }
}

TEST(LogicError, CaughtAsStandardException)
{
    try {
        // Naming the enumerator here ties it to the text that the table above lists under 20.
        throw LogicError(LogicError::column_not_nullable);
    }
    catch (const std::exception& e) {
        // The text is reachable through the base reference because what() is virtual.
        EXPECT_STREQ(e.what(), "Attempted to insert null into non-nullable column");
    }
}

TEST(StorageExceptions, FixedAndComposedMessages)
{
    // Each temporary lives until the end of its statement, so the pointer from what() is still
    // valid during the comparison.
    EXPECT_STREQ(DescriptorMismatch().what(), "Table descriptor mismatch");
    EXPECT_STREQ(TableNameInUse("people").what(), "The specified table name is already in use: 'people'");
    EXPECT_STREQ(CrossTableLinkTarget().what(), "Table is target of cross-table link columns");
    EXPECT_STREQ(MultipleSyncAgents().what(), "Multiple sync agents attempted to join the same session");
    EXPECT_STREQ(FileFormatUpgradeRequired().what(), "Database upgrade required but prohibited");
    const IncompatibleLockFile lock("Architecture mismatch");
    EXPECT_STREQ(lock.what(), "Incompatible lock file. Architecture mismatch");
    // On a pointer, dynamic_cast gives null if the base is missing, so the check fails without
    // throwing.
    EXPECT_NE(dynamic_cast<const std::runtime_error*>(&lock), nullptr);
}

TEST(StorageExceptions, IncompatibleHistoriesKeepsPath)
{
    const IncompatibleHistories e("Expected a Ombix without history", "/data/app.ombix");
    // The path does not appear in the text; a caller has to ask get_path() for it.
    EXPECT_STREQ(e.what(), "Incompatible histories. Expected a Ombix without history");
    EXPECT_EQ(e.get_path(), "/data/app.ombix");
    // A handler written for file access errors must catch this one too.
    EXPECT_NE(dynamic_cast<const util::File::AccessError*>(&e), nullptr);
}
