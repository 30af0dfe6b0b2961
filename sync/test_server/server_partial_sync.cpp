/*
 * Evaluates each pending registration row of a partial group against the reference group and
 * writes the outcome back into that row. For one row, source row indices flow from the query to
 * the copying step, which finds or creates each object in the partial table and hands back its row
 * there in the same order; those indices then become the row's link list. The helpers report
 * trouble by throwing, and the loop over the registrations turns an exception into that row's
 * error status, so the rows after it still get their turn. Values, lists and statuses are compared
 * before they are written.
 */
#include "sync/test_server/server_partial_sync.hpp"

#include "core/parser/keypath_mapping.hpp"
#include "core/parser/parser.hpp"
#include "core/parser/query_builder.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "sync/object.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombix {
namespace sync {

namespace {

// The class table prefix followed by the type name "__ResultSets", hence three underscores in a
// row.
constexpr const char* result_sets_table_name = "class___ResultSets";
constexpr const char* matches_suffix = "_matches";

// Sets the value of `dst_col` in `dst_row` to the source's when it differs.
// Columns whose type has no plain value are left alone.
void copy_value(const Table& src, size_t src_col, size_t src_row, Table& dst, size_t dst_col, size_t dst_row)
{
    // is_null is asked only of nullable columns, on both sides; a column that is not nullable
    // counts as holding a value.
    const bool src_null = src.is_nullable(src_col) && src.is_null(src_col, src_row);
    const bool dst_null = dst.is_nullable(dst_col) && dst.is_null(dst_col, dst_row);
    if (src_null) {
        // A null can go only into a nullable column; a destination column that is not nullable
        // keeps the value it has.
        if (!dst_null && dst.is_nullable(dst_col))
            dst.set_null(dst_col, dst_row);
        return;
    }
    switch (src.get_column_type(src_col)) {
        case type_Int:
            // The null test comes first in this and the following cases: a null destination
            // differs from every source value, even 0, and its getter is then not called.
            if (dst_null || dst.get_int(dst_col, dst_row) != src.get_int(src_col, src_row))
                dst.set_int(dst_col, dst_row, src.get_int(src_col, src_row));
            return;
        case type_Bool:
            if (dst_null || dst.get_bool(dst_col, dst_row) != src.get_bool(src_col, src_row))
                dst.set_bool(dst_col, dst_row, src.get_bool(src_col, src_row));
            return;
        case type_Float:
            if (dst_null || dst.get_float(dst_col, dst_row) != src.get_float(src_col, src_row))
                dst.set_float(dst_col, dst_row, src.get_float(src_col, src_row));
            return;
        case type_Double:
            if (dst_null || dst.get_double(dst_col, dst_row) != src.get_double(src_col, src_row))
                dst.set_double(dst_col, dst_row, src.get_double(src_col, src_row));
            return;
        case type_String:
            if (dst_null || dst.get_string(dst_col, dst_row) != src.get_string(src_col, src_row))
                dst.set_string(dst_col, dst_row, src.get_string(src_col, src_row));
            return;
        case type_Binary:
            if (dst_null || dst.get_binary(dst_col, dst_row) != src.get_binary(src_col, src_row))
                dst.set_binary(dst_col, dst_row, src.get_binary(src_col, src_row));
            return;
        case type_Timestamp:
            if (dst_null || dst.get_timestamp(dst_col, dst_row) != src.get_timestamp(src_col, src_row))
                dst.set_timestamp(dst_col, dst_row, src.get_timestamp(src_col, src_row));
            return;
        default:
            return;
    }
}

// The row of the object of `src_row` in `dst`, made when missing; its key or
// identity is the source's.
size_t place_object(TableInfoCache& src_info, const Table& src, size_t src_row, TableInfoCache& dst_info,
                    Table& dst)
{
    const TableInfoCache::TableInfo& info = src_info.get_table_info(src);
    // Without a primary key column the object is known by its object id, so the id is carried over
    // and both files mean the same object.
    if (info.primary_key_column == Table::npos)
        return create_object(dst_info, dst, info.object_id_for_row(src, src_row));
    const size_t key = info.primary_key_column;
    const bool null_key = src.is_nullable(key) && src.is_null(key, src_row);
    if (info.primary_key_type == int32_t(type_String))
        return create_object_with_primary_key(dst_info, dst, null_key ? StringData() : src.get_string(key, src_row));
    // A null integer key travels as an empty optional, which keeps it apart from the key 0.
    return create_object_with_primary_key(dst_info, dst,
                                          null_key ? util::none : util::Optional<int64_t>(src.get_int(key, src_row)));
}

// The matching rows of the reference, in the query's order.
std::vector<size_t> evaluate(Group& reference, StringData type, const std::string& query_text)
{
    TableRef table = reference.get_table_by_name(std::string(class_table_prefix) + std::string(type));
    if (!table)
        throw std::runtime_error("No object type '" + std::string(type) + "' on the server");
    const parser::ParsedQuery parsed = parser::parse(query_text);
    Query query(*table);
    parser::KeyPathMapping mapping;
    mapping.set_backlink_class_prefix(class_table_prefix);
    query_builder::apply_predicate(query, parsed.predicate, nullptr, std::move(mapping));
    DescriptorOrdering ordering;
    query_builder::apply_ordering(ordering, *table, parsed.orderings);
    TableView view(query, std::move(ordering));
    std::vector<size_t> rows;
    rows.reserve(view.size());
    // A position in the view is not a row of the table, so each is translated; the plain indices
    // returned remain usable once the view is gone.
    for (size_t i = 0; i < view.size(); ++i)
        rows.push_back(size_t(view.get_source_ndx(i)));
    return rows;
}

// Copies the objects of `rows` into the partial file and returns their rows there.
std::vector<size_t> copy_objects(Group& reference, Group& partial, StringData type, const std::vector<size_t>& rows)
{
    const std::string table_name = std::string(class_table_prefix) + std::string(type);
    // Not tested for null: the caller runs evaluate() on the same type first, and that throws when
    // the reference has no such table.
    ConstTableRef src = reference.get_table_by_name(table_name);
    TableRef dst = partial.get_table_by_name(table_name);
    if (!dst)
        throw std::runtime_error("No object type '" + std::string(type) + "' in the partial file");

    // The columns both have with the same name and type, the identity column aside.
    std::vector<std::pair<size_t, size_t>> columns;
    // Columns are paired by name because the two files may order them differently: one at index 2
    // here and 4 there gives the pair (2, 4).
    for (size_t col = 0; col < src->get_column_count(); ++col) {
        const StringData name = src->get_column_name(col);
        if (name == object_id_column_name)
            continue;
        const size_t dst_col = dst->get_column_index(name);
        if (dst_col != Table::npos && dst->get_column_type(dst_col) == src->get_column_type(col))
            columns.emplace_back(col, dst_col);
    }

    TableInfoCache src_info(reference);
    TableInfoCache dst_info(partial);
    std::vector<size_t> placed;
    placed.reserve(rows.size());
    for (size_t row : rows) {
        const size_t dst_row = place_object(src_info, *src, row, dst_info, *dst);
        for (auto [src_col, dst_col] : columns) {
            const TableInfoCache::TableInfo& info = src_info.get_table_info(*src);
            // place_object() has already given the object its key, so the key column is left out
            // of the copying.
            if (src_col != info.primary_key_column)
                copy_value(*src, src_col, row, *dst, dst_col, dst_row);
        }
        placed.push_back(dst_row);
    }
    return placed;
}

// Order counts as well as membership: a list holding rows 7, 4 is rebuilt when the matches are 4,
// 7. Any difference replaces the whole list.
void set_matches(LinkView& list, const std::vector<size_t>& rows)
{
    bool same = list.size() == rows.size();
    // Testing `same` first stops at the first difference and keeps get() from reading past the end
    // of a shorter list.
    for (size_t i = 0; same && i < rows.size(); ++i)
        same = list.get(i) == rows[i];
    if (same)
        return;
    list.clear();
    for (size_t i = 0; i < rows.size(); ++i)
        list.insert(i, rows[i]);
}

// Looks its columns up without checking the result, so the caller must have made sure that both
// exist.
void set_status(Table& sets, size_t row, RegistrationStatus status, StringData error)
{
    const size_t status_col = sets.get_column_index("status");
    const size_t error_col = sets.get_column_index("error_message");
    if (sets.get_int(status_col, row) != int64_t(status))
        sets.set_int(status_col, row, int64_t(status));
    if (sets.get_string(error_col, row) != error)
        sets.set_string(error_col, row, error);
}

} // namespace

StringData reference_path_of(StringData path) noexcept
{
    // For "/a/b/__partial/c/d" the marker is found at 4, and the first four characters, "/a/b",
    // are the result.
    const size_t at = path.find("/__partial/");
    return at == std::string_view::npos ? StringData() : path.prefix(at);
}

void answer_registrations(Group& partial, Group& reference)
{
    TableRef sets = partial.get_table_by_name(result_sets_table_name);
    if (!sets)
        return;
    const size_t query_col = sets->get_column_index("query");
    const size_t matches_col = sets->get_column_index("matches_property");
    const size_t status_col = sets->get_column_index("status");
    // A table lacking one of these columns is left alone. "error_message" is checked here too
    // because set_status() relies on it.
    if (query_col == Table::npos || matches_col == Table::npos || status_col == Table::npos ||
        sets->get_column_index("error_message") == Table::npos)
        return;

    for (size_t row = 0; row < sets->size(); ++row) {
        const int64_t status = sets->get_int(status_col, row);
        // Answered rows are evaluated again so that their matches follow the reference. A row in
        // error is passed over until its status is set back to waiting.
        if (status != int64_t(RegistrationStatus::waiting) && status != int64_t(RegistrationStatus::answered))
            continue;
        // Both texts are copied out because the steps below write to the group they are read from.
        const std::string query_text(sets->get_string(query_col, row));
        const std::string matches_property(sets->get_string(matches_col, row));
        try {
            if (!StringData(matches_property).ends_with(matches_suffix))
                throw std::runtime_error("Not a matches property: '" + matches_property + "'");
            // "Dog_matches" has 11 characters and the suffix 8, which leaves "Dog". The suffix
            // test above keeps the subtraction from going below zero.
            const StringData type =
                StringData(matches_property).prefix(matches_property.size() - std::strlen(matches_suffix));
            // Checked before the query runs, so that no objects are copied for a row that has no
            // list to hold them.
            const size_t list_col = sets->get_column_index(matches_property);
            if (list_col == Table::npos || sets->get_column_type(list_col) != type_LinkList)
                throw std::runtime_error("No link list '" + matches_property + "' of the registrations");
            const std::vector<size_t> rows = evaluate(reference, type, query_text);
            const std::vector<size_t> placed = copy_objects(reference, partial, type, rows);
            set_matches(*sets->get_linklist(list_col, row), placed);
            // Comes last, so a row is marked answered only once its objects and list are in place;
            // it also clears the message of an earlier failure.
            set_status(*sets, row, RegistrationStatus::answered, StringData(""));
        }
        catch (const std::exception& e) {
            // Only the status and message change here: objects copied before the exception stay,
            // and the matches list is not emptied.
            set_status(*sets, row, RegistrationStatus::error, e.what());
        }
    }
}

} // namespace sync
} // namespace ombix
