/*
 * Resolves dotted key paths one step at a time and replays finished steps on a table as a pending
 * link chain. process_keypath rewrites the caller's piece list in place when an alias matches, so
 * the list and the cursor belong together and must both be carried into the next call. step_target
 * gives the table in which the next piece is to be resolved, or null where the path cannot go on.
 * apply_link_chain then takes the collected steps, in path order.
 */
#include "core/parser/keypath_mapping.hpp"

#include "core/parser/parser_utils.hpp"
#include "core/util/format.hpp"

#include <functional>
#include <utility>

namespace ombix::parser {

namespace {

/// "@links" with "links" in any letter case.
bool is_links_keyword(const std::string& piece) noexcept
{
    static constexpr char lower[] = "@links";
    // The length is tested first, which keeps piece[0] and the loop below in range; an empty piece
    // ends here.
    if (piece.size() != 6 || piece[0] != '@')
        return false;
    for (size_t i = 1; i < 6; ++i) {
        char c = piece[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

std::string printable(std::string_view name)
{
    return std::string(name);
}

} // namespace

Table* step_target(const KeyPathStep& step) noexcept
{
    // Tested before the type, because a backlink step is a LinkList too, but its column lies in
    // the origin table and would lead back to where the step started.
    if (step.backlink)
        return step.table.get();
    if (step.column == KeyPathStep::npos || (step.type != type_Link && step.type != type_LinkList))
        return nullptr;
    return step.table->get_link_target_table(step.column);
}

std::string step_column_name(const KeyPathStep& step)
{
    if (step.column == KeyPathStep::npos)
        return "@links";
    return std::string(step.table->get_column_name(step.column));
}

size_t KeyPathMapping::hash::operator()(const Key& key) const
{
    // The two names run together, so ("ab", "c") and ("a", "bc") share a hash and operator== tells
    // them apart. The table's name must stay the same while its key is in the map.
    std::string text(key.table ? std::string_view(key.table->get_name()) : std::string_view());
    text += key.name;
    return std::hash<std::string>()(text);
}

KeyPathMapping::KeyPathMapping()
{
    m_aliases.max_load_factor(1.0f);
}

bool KeyPathMapping::add_mapping(TableRef table, std::string name, std::string alias)
{
    return m_aliases.emplace(Key{std::move(table), std::move(name)}, std::move(alias)).second;
}

void KeyPathMapping::remove_mapping(TableRef table, std::string name)
{
    m_aliases.erase(Key{std::move(table), std::move(name)});
}

bool KeyPathMapping::has_mapping(TableRef table, std::string name) const
{
    return m_aliases.count(Key{std::move(table), std::move(name)}) != 0;
}

bool KeyPathMapping::has_empty_mapping(const TableRef& table, const std::string& name) const
{
    auto alias = m_aliases.find(Key{table, name});
    return alias != m_aliases.end() && alias->second.empty();
}

void KeyPathMapping::set_backlink_class_prefix(std::string prefix)
{
    m_backlink_class_prefix = std::move(prefix);
}

KeyPathStep KeyPathMapping::process_keypath(const TableRef& table, std::vector<std::string>& pieces,
                                            size_t& index) const
{
    // Outlives each pass of the loop: once a piece is erased, this is the only record of its name
    // for the message below.
    std::string removed;
    for (;;) {
        if (index >= pieces.size()) {
            // An empty alias took the last piece: nothing is left to name a property.
            throw std::logic_error(util::format("No property '%1' on object of type '%2'",
                                                {removed, printable(printable_table_name(*table))}));
        }
        auto alias = m_aliases.find(Key{table, pieces[index]});
        if (alias == m_aliases.end())
            break;
        std::vector<std::string> substitute = split_key_path(alias->second);
        removed = std::move(pieces[index]);
        pieces.erase(pieces.begin() + index);
        // The cursor stays put. With "x" standing for "a.b", {"x", "c"} at index 0 becomes {"a",
        // "b", "c"} and "a" is resolved now.
        pieces.insert(pieces.begin() + index, substitute.begin(), substitute.end());
        if (!substitute.empty())
            break;
    }

    // Bound only after the loop, since the erase and insert above would invalidate a reference
    // into the vector.
    const std::string& piece = pieces[index];
    if (is_links_keyword(piece)) {
        if (index + 1 == pieces.size()) {
            ++index;
            return {table, KeyPathStep::npos, type_LinkList, false};
        }
        // With the bare form handled above, passing this test too proves that index + 1 and index
        // + 2 are in range.
        if (index + 2 == pieces.size())
            throw std::logic_error("'@links' must be proceeded by type name and a property name");
        const std::string& class_name = pieces[index + 1];
        const std::string& property = pieces[index + 2];
        auto origin = table->find_backlink_origin(m_backlink_class_prefix + class_name, property);
        if (!origin) {
            throw std::logic_error(util::format("No property '%1' found in type '%2' which links to type '%3'",
                                                {property, printable(printable_type_name(class_name)),
                                                 printable(printable_table_name(*table))}));
        }
        // Comes after the lookup, so an unknown class or property is reported as such even while
        // backlinks are disabled.
        if (!m_backlinks_allowed) {
            throw BacklinksRestrictedError(
                util::format("Querying over backlinks is disabled but backlinks were found in the inverse "
                             "relationship of property '%1' on type '%2'",
                             {property, printable(printable_type_name(class_name))}));
        }
        index += 3;
        return {std::move(origin->first), origin->second, type_LinkList, true};
    }

    const size_t column = table->get_column_index(piece);
    if (column == KeyPathStep::npos) {
        throw std::logic_error(util::format("No property '%1' on object of type '%2'",
                                            {piece, printable(printable_table_name(*table))}));
    }
    // Moved only on success: after a throw the cursor is unchanged, though aliases may already
    // have rewritten the pieces.
    ++index;
    return {table, column, table->get_spec().get_public_column_type(column), false};
}

Table* apply_link_chain(const TableRef& table, const std::vector<KeyPathStep>& steps)
{
    // Written as i + 1 < size because size() - 1 would wrap around for an empty list.
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
        const KeyPathStep& step = steps[i];
        size_t column = step.column;
        if (step.backlink) {
            // The backlink column belongs to the table reached so far, which depends on the links
            // added in earlier passes. For owner, "@links.Dog.owner", name, the first pass links
            // owner, the second finds the backlink column in owner's target table, and name is
            // left for the operand.
            const Table* reached = table->get_link_chain_target(table->pending_link_chain());
            column = reached->get_spec().find_backlink_column(step.table->get_index_in_group(), step.column);
        }
        table->link(column);
    }
    return table.get();
}

} // namespace ombix::parser
