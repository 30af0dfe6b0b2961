#ifndef OMBIX_SYNC_TEST_SERVER_SERVER_PARTIAL_SYNC_HPP
#define OMBIX_SYNC_TEST_SERVER_SERVER_PARTIAL_SYNC_HPP

// The test server's answer to the query registrations of a partial path: the
// rows a device writes into its "__ResultSets" table (query text, and the
// name of the link-list column of matches: the object type followed by
// "_matches").
//
// Each row whose status is 0 (new) or 1 (answered) is evaluated with the
// query language over the server's copy of the reference path. Every
// matching object is copied into the partial path's copy, with its identity
// and the values of the columns both files have with the same name and type
// (links, lists and subtables are not copied); the row's matches list is set
// to the matching objects in the query's order, its status to 1 and its
// error message emptied. A query that cannot be read or evaluated gets
// status -1 and the error's text. Only what differs is written, so a row
// evaluated again without news writes nothing. Objects that stop matching
// leave the matches list but stay in the partial file.

#include "core/group/group.hpp"
#include "core/util/string_data.hpp"

namespace ombix {
namespace sync {

/// The status values the server writes into a registration row.
enum class RegistrationStatus : int64_t { error = -1, waiting = 0, answered = 1 };

/// Answers the registrations of `partial` (in its write transaction) from
/// `reference` (in a read transaction). Does nothing when `partial` has no
/// "__ResultSets" table.
void answer_registrations(Group& partial, Group& reference);

/// The reference path of a partial path: the text before "/__partial/";
/// empty when `path` is not a partial path.
StringData reference_path_of(StringData path) noexcept;

} // namespace sync
} // namespace ombix

#endif
