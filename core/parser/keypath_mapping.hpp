#ifndef OMBIX_PARSER_KEYPATH_MAPPING_HPP
#define OMBIX_PARSER_KEYPATH_MAPPING_HPP

#include "core/data_type.hpp"
#include "core/table/table.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

// Resolution of dotted key paths (owner.address.city) against tables, one
// piece at a time, with aliases registered per (table, name) and "@links"
// steps over backlinks. A key path is handled as its pieces between the dots
// (split_key_path) and a cursor, the index of the next piece to resolve.
//
// Every message names tables without the object store's "class_" prefix.

namespace ombix::parser {

/// One resolved piece of a key path.
struct KeyPathStep {
    static constexpr size_t npos = size_t(-1);

    /// The table holding `column`: the table the step was resolved in, or for
    /// a backlink step the origin table, whose link column points back.
    TableRef table;
    /// npos for a bare trailing "@links" (all backlinks of the table).
    size_t column = npos;
    /// The public type (an enumerated string column reads as String);
    /// LinkList for every backlink step and for a bare "@links".
    DataType type = type_Int;
    /// Set only for "@links" followed by a class name and a property name.
    bool backlink = false;
};

/// The table a step leads to: the origin table of a backlink step, the target
/// of a Link or LinkList column; null for any other step, a bare "@links"
/// included.
Table* step_target(const KeyPathStep& step) noexcept;

/// The name of the step's column in its table; "@links" for a bare "@links".
std::string step_column_name(const KeyPathStep& step);

/// A backlink was found while the mapping does not allow backlinks.
class BacklinksRestrictedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Aliases and backlink settings for the key paths of one query build. A value
/// type: a sub-query is built with a copy. Used by one thread at a time.
class KeyPathMapping {
public:
    /// A name as looked up in one table accessor. Keys of different accessors
    /// differ even when the tables share a name; the key keeps its table alive.
    struct Key {
        TableRef table;
        std::string name;

        bool operator==(const Key& other) const noexcept
        {
            return table.get() == other.table.get() && name == other.name;
        }
    };
    /// The table's name followed by the key's name, hashed as one string.
    struct hash {
        size_t operator()(const Key& key) const;
    };

    /// No aliases, backlinks allowed, no class prefix.
    KeyPathMapping();

    /// Registers `alias` (a dotted key path, possibly empty) for `name` in
    /// `table`. False, and the alias already there kept, when the key exists.
    bool add_mapping(TableRef table, std::string name, std::string alias);
    /// Drops the alias of (table, name), which the caller added.
    void remove_mapping(TableRef table, std::string name);
    bool has_mapping(TableRef table, std::string name) const;
    /// An alias to the empty text (a sub-query variable) for (table, name).
    bool has_empty_mapping(const TableRef& table, const std::string& name) const;

    /// Put in front of the class name written after "@links." to find the
    /// origin table ("class_" for the object store's tables).
    void set_backlink_class_prefix(std::string prefix);
    /// Whether "@links" steps may be resolved (allowed unless cleared).
    void set_allow_backlinks(bool allow) noexcept { m_backlinks_allowed = allow; }

    /// Resolves the piece at `index` in `table` and moves `index` past the
    /// pieces it used (three for "@links", Class, property; else one).
    ///
    /// An alias registered for (table, piece) first replaces the piece by its
    /// own pieces; the first of them is resolved as written (an alias naming
    /// itself cannot loop), the others later, each in the table reached by
    /// then. An empty alias removes the piece, and the next piece is looked up
    /// in its place. "@links" (any case of "links") as the last piece stands
    /// for all backlinks of `table`.
    ///
    /// Throws std::logic_error "No property '%1' on object of type '%2'" (also
    /// when an empty alias removed the last piece: %1 is that piece),
    /// "'@links' must be proceeded by type name and a property name", "No
    /// property '%1' found in type '%2' which links to type '%3'", and
    /// BacklinksRestrictedError. Needs `index` below the number of pieces.
    KeyPathStep process_keypath(const TableRef& table, std::vector<std::string>& pieces, size_t& index) const;

private:
    bool m_backlinks_allowed = true;
    std::string m_backlink_class_prefix;
    std::unordered_map<Key, std::string, hash> m_aliases;
};

/// Appends to `table`'s pending link chain the link column of every step but
/// the last (for a backlink step, the backlink column that its origin column
/// has in the table the chain reaches so far), so that the next operand made
/// on `table` reads the last step's column through the path. Returns `table`.
/// With fewer than two steps the chain is left as it is.
Table* apply_link_chain(const TableRef& table, const std::vector<KeyPathStep>& steps);

} // namespace ombix::parser

#endif
