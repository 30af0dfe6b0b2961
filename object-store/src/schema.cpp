/*
 * Keeps a list of object types in name order and builds on that order. Lookup is a binary search,
 * duplicate names are found by comparing neighbours, and both the comparison with another schema
 * and the copying of column positions walk two lists in parallel, advancing whichever side has the
 * smaller name. Any change to the names after construction would break these walks, since sorting
 * happens only in the constructors. A comparison yields a flat list of changes whose order
 * matters, because earlier entries prepare tables and column positions for later ones.
 */
#include "object-store/src/schema.hpp"

#include <algorithm>
#include <string_view>

namespace ombix {

namespace {

// std::string_view compares through char_traits<char>, which orders bytes as
// unsigned values (like memcmp), a proper prefix first: the order of names.
int compare_names(std::string_view a, std::string_view b) noexcept
{
    return a.compare(b);
}

bool name_less(const ObjectSchema& a, const ObjectSchema& b) noexcept
{
    return compare_names(a.name, b.name) < 0;
}

// Moves every property removal behind every other change. The order of the
// other changes is not kept: a change from the back fills each gap found from
// the front.
void move_removals_to_end(std::vector<SchemaChange>& changes) noexcept
{
    // `back` marks the start of the removals already gathered at the end. Example with removals
    // R1, R2 and other changes A, B: R1 A R2 B becomes B A R2 R1 after one swap, then both ends
    // meet at R2 and the loop stops.
    auto is_removal = [](const SchemaChange& c) { return c.kind == SchemaChange::Kind::RemoveProperty; };
    auto front = changes.begin();
    auto back = changes.end();
    for (;;) {
        while (front != back && !is_removal(*front))
            ++front;
        if (front == back)
            return;
        --back;
        while (front != back && is_removal(*back))
            --back;
        if (front == back)
            return;
        std::iter_swap(front, back);
        ++front;
    }
}

// Sorts the removals at the end by descending column, so that removing them in
// list order never shifts a column still to be removed.
void sort_trailing_removals(std::vector<SchemaChange>& changes)
{
    // Relies on `move_removals_to_end` having just run: from the first removal on there are only
    // removals, so the comparator can dereference `property`, which is null in some other kinds.
    auto first_removal = std::find_if(changes.begin(), changes.end(), [](const SchemaChange& c) {
        return c.kind == SchemaChange::Kind::RemoveProperty;
    });
    std::sort(first_removal, changes.end(), [](const SchemaChange& a, const SchemaChange& b) {
        return a.property->table_column > b.property->table_column;
    });
}

void compare_properties(const ObjectSchema& existing, const ObjectSchema& target, std::vector<SchemaChange>& changes)
{
    using Kind = SchemaChange::Kind;
    for (const Property& current : existing.persisted_properties) {
        const Property* wanted = target.property_for_name(current.name);
        // A property that the target still names but computes needs no stored column, so it is
        // removed like one that is absent.
        if (!wanted || target.property_is_computed(*wanted)) {
            changes.push_back({Kind::RemoveProperty, &existing, &current});
            continue;
        }
        if (base_type(current.type) != base_type(wanted->type) || current.object_type != wanted->object_type ||
            is_array(current.type) != is_array(wanted->type)) {
            // A type change carries the old and new property as a pair and leaves `property` null.
            // Nullability and index differences of the same property are not listed separately.
            changes.push_back({Kind::ChangePropertyType, &existing, nullptr, &current, wanted});
            continue;
        }
        if (is_nullable(current.type) != is_nullable(wanted->type)) {
            changes.push_back(
                {is_nullable(current.type) ? Kind::MakePropertyRequired : Kind::MakePropertyNullable, &existing,
                 &current});
        }
        // Only the flag counts here: a primary key of a file always has its index.
        if (wanted->requires_index()) {
            if (!current.is_indexed)
                changes.push_back({Kind::AddIndex, &existing, &current});
        }
        else if (current.requires_index()) {
            changes.push_back({Kind::RemoveIndex, &existing, &current});
        }
    }

    if (existing.primary_key != target.primary_key) {
        // Null when the target type has no primary key, which tells the receiver that the key is
        // dropped rather than replaced.
        const Property* key = target.primary_key.empty() ? nullptr : target.property_for_name(target.primary_key);
        changes.push_back({Kind::ChangePrimaryKey, &existing, key});
    }

    for (const Property& wanted : target.persisted_properties) {
        if (!existing.property_for_name(wanted.name))
            changes.push_back({Kind::AddProperty, &existing, &wanted});
    }
}

} // namespace

SchemaValidationException::SchemaValidationException(const std::vector<ObjectSchemaValidationException>& errors)
    : std::logic_error(_impl::schema_error_list("Schema validation failed due to the following errors:", errors))
{
}

Schema::Schema(std::vector<ObjectSchema> object_schemas)
    : m_types(std::move(object_schemas))
{
    sort_by_name();
}

// The elements of an initializer list are const, so the types are copied here, whereas the vector
// constructor moves them.
Schema::Schema(std::initializer_list<ObjectSchema> object_schemas)
    : m_types(object_schemas)
{
    sort_by_name();
}

void Schema::sort_by_name()
{
    // Must use the same order as `find`, `compare` and `copy_table_columns_from`. The sort is not
    // stable, so types of equal name end up adjacent but in no particular order.
    std::sort(m_types.begin(), m_types.end(), name_less);
}

Schema::iterator Schema::find(StringData name) noexcept
{
    // Runs the const overload and turns its result into a mutable iterator by offset; "not found"
    // has the offset size() and so becomes end().
    const_iterator found = static_cast<const Schema*>(this)->find(name);
    return m_types.begin() + (found - m_types.cbegin());
}

Schema::const_iterator Schema::find(StringData name) const noexcept
{
    if (name.is_null())
        return m_types.end();
    const std::string_view key(name);
    auto it = std::lower_bound(m_types.begin(), m_types.end(), key, [](const ObjectSchema& o, std::string_view k) {
        return compare_names(o.name, k) < 0;
    });
    // The lower bound is only the first name not less than the key: searching "Cat" among "Car"
    // and "Dog" stops at "Dog", so equality has to be checked.
    if (it != m_types.end() && compare_names(it->name, key) == 0)
        return it;
    return m_types.end();
}

void Schema::validate() const
{
    std::vector<ObjectSchemaValidationException> errors;
    // Writing `i + 1 < size()` keeps an empty list from wrapping around, as `size() - 1` would. A
    // name present three times is reported twice, once per adjacent pair.
    for (size_t i = 0; i + 1 < m_types.size(); ++i) {
        if (m_types[i].name == m_types[i + 1].name)
            errors.emplace_back("Type '%1' appears more than once in the schema.", m_types[i].name);
    }
    for (const ObjectSchema& object : m_types)
        object.validate(*this, errors);
    if (!errors.empty())
        throw SchemaValidationException(errors);
}

std::vector<SchemaChange> Schema::compare(const Schema& target, bool include_table_removals) const
{
    using Kind = SchemaChange::Kind;
    std::vector<SchemaChange> changes;

    // Tables first, so that every link target exists before any column refers to it.
    auto e = m_types.begin();
    // With existing types A, C and target types B, C, this pass lists AddTable for B, preceded by
    // RemoveTable for A if requested. The second pass then lists AddInitialProperties for B,
    // followed by the property changes of C.
    auto t = target.m_types.begin();
    while (e != m_types.end() && t != target.m_types.end()) {
        const int order = compare_names(e->name, t->name);
        if (order > 0) {
            changes.push_back({Kind::AddTable, &*t++});
        }
        else if (order < 0) {
            if (include_table_removals)
                changes.push_back({Kind::RemoveTable, &*e});
            ++e;
        }
        else {
            ++e;
            ++t;
        }
    }
    for (; t != target.m_types.end(); ++t)
        changes.push_back({Kind::AddTable, &*t});
    if (include_table_removals) {
        for (; e != m_types.end(); ++e)
            changes.push_back({Kind::RemoveTable, &*e});
    }

    e = m_types.begin();
    t = target.m_types.begin();
    while (e != m_types.end() && t != target.m_types.end()) {
        const int order = compare_names(e->name, t->name);
        if (order > 0) {
            changes.push_back({Kind::AddInitialProperties, &*t++});
        }
        else if (order < 0) {
            ++e;
        }
        else {
            compare_properties(*e++, *t++, changes);
            // Works on the whole list after each matched type, so removals from earlier types also
            // move behind this type's changes. Sorting then mixes types: columns 4 and 1 of one
            // type and 2 of another come out as 4, 2, 1, still descending within each type.
            move_removals_to_end(changes);
            sort_trailing_removals(changes);
        }
    }
    for (; t != target.m_types.end(); ++t)
        changes.push_back({Kind::AddInitialProperties, &*t});
    return changes;
}

void Schema::copy_table_columns_from(const Schema& other)
{
    auto mine = m_types.begin();
    auto theirs = other.m_types.begin();
    while (mine != m_types.end() && theirs != other.m_types.end()) {
        const int order = compare_names(mine->name, theirs->name);
        if (order < 0) {
            ++mine;
        }
        else if (order > 0) {
            ++theirs;
        }
        else {
            for (const Property& source : theirs->persisted_properties) {
                // Properties and types without a counterpart in `other` keep the column they had.
                // Names are untouched, so the sort order holds.
                if (Property* property = mine->property_for_name(source.name))
                    property->table_column = source.table_column;
            }
            ++mine;
            ++theirs;
        }
    }
}

} // namespace ombix
