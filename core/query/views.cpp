#include "core/query/views.hpp"

#include "core/column/column.hpp"
#include "core/column/column_string.hpp"
#include "core/column/column_string_enum.hpp"
#include "core/exceptions.hpp"
#include "core/query/sequential_getter.hpp"
#include "core/table/column_link.hpp"
#include "core/table/table.hpp"
#include "core/util/collation.hpp"

#include <algorithm>
#include <stdexcept>

namespace ombix {

RowIndexes::RowIndexes(Allocator& alloc)
    : m_row_indexes(alloc)
{
}


// ---- comparator

namespace {

/// The order of the string columns' `compare_values`.
int compare_strings(StringData a, StringData b) noexcept
{
    if (a.is_null() || b.is_null()) {
        if (!b.is_null())
            return 1;
        return a.is_null() ? 0 : -1;
    }
    return -utf8_collate_compare(a, b);
}

/// Nulls first, then the text's own prefix order.
uint64_t string_prefix(StringData s) noexcept
{
    return s.is_null() ? 0 : uint64_t(1) << 60 | utf8_collate_prefix(s);
}

} // namespace

void RowComparator::set_prefixes(std::vector<RowPosition>& entries) const noexcept
{
    if (!m_prefixed)
        return;
    const std::vector<StringData>& strings = m_keys[0].strings;
    for (RowPosition& p : entries)
        p.prefix = string_prefix(strings[p.ndx]);
}

bool RowComparator::less_by_keys(const RowPosition& a, const RowPosition& b, bool total) const
{
    for (const Key& key : m_keys) {
        size_t row_a = a.row;
        size_t row_b = b.row;
        if (!key.translated.empty()) {
            row_a = key.translated[a.ndx];
            row_b = key.translated[b.ndx];
            if (row_a == npos || row_b == npos) {
                if (row_a == row_b)
                    continue;
                return key.ascending ? row_b == npos : row_a == npos;
            }
        }
        const int c = key.strings.empty() ? key.column->compare_values(row_a, row_b)
                                          : compare_strings(key.strings[a.ndx], key.strings[b.ndx]);
        if (c != 0)
            return key.ascending ? c == 1 : c == -1;
    }
    return total && a.pos < b.pos;
}

bool RowComparator::meets_null_link(const RowPosition& p) const noexcept
{
    return std::any_of(m_keys.begin(), m_keys.end(), [&](const Key& key) {
        return !key.translated.empty() && key.translated[p.ndx] == npos;
    });
}

bool RowComparator::has_links() const noexcept
{
    return std::any_of(m_keys.begin(), m_keys.end(), [](const Key& key) { return !key.translated.empty(); });
}


// ---- steps

CommonDescriptor::CommonDescriptor(const Table& table, const Paths& column_indices)
{
    if (!table.is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (table.is_degenerate())
        return;
    m_columns.reserve(column_indices.size());
    for (const std::vector<size_t>& path : column_indices) {
        Chain chain;
        chain.reserve(path.size());
        const Table* current = &table;
        for (size_t i = 0; i < path.size(); ++i) {
            chain.push_back({current, path[i]});
            if (current->get_spec().get_column_type(path[i]) == col_type_Link)
                current = current->get_link_target_table(path[i]);
            else if (i + 1 < path.size())
                throw LogicError(LogicError::type_mismatch);
        }
        m_columns.push_back(std::move(chain));
    }
}

std::unique_ptr<CommonDescriptor> CommonDescriptor::clone() const
{
    return std::make_unique<CommonDescriptor>(*this);
}

const ColumnBase& CommonDescriptor::ChainStep::column() const noexcept
{
    return table->get_column_base(index);
}

RowComparator::Key CommonDescriptor::make_key(const Chain& chain, bool ascending, const IntegerColumn& rows) const
{
    RowComparator::Key key{&chain.back().column(), ascending, {}, {}};
    const size_t n = rows.size();
    if (chain.size() > 1) {
        std::vector<const LinkColumn*> links;
        links.reserve(chain.size() - 1);
        for (size_t k = 0; k + 1 < chain.size(); ++k)
            links.push_back(static_cast<const LinkColumn*>(&chain[k].column()));
        key.translated.resize(n, npos);
        for (size_t j = 0; j < n; ++j) {
            const int64_t entry = rows.get(j);
            if (entry == -1)
                continue;
            size_t row = size_t(entry);
            for (size_t k = 0; k < links.size() && row != npos; ++k)
                row = links[k]->get_link(row);
            key.translated[j] = row;
        }
    }
    // A string read costs a tree descent; the values stay put while the list is
    // ordered, so each is read once.
    auto read_strings = [&](const auto& column) {
        key.strings.resize(n);
        for (size_t j = 0; j < n; ++j) {
            const size_t row = chain.size() > 1 ? key.translated[j] : size_t(rows.get(j));
            if (row != npos)
                key.strings[j] = column.get(row);
        }
    };
    if (auto* strings = dynamic_cast<const StringColumn*>(key.column))
        read_strings(*strings);
    else if (auto* enums = dynamic_cast<const StringEnumColumn*>(key.column))
        read_strings(*enums);
    return key;
}

RowComparator CommonDescriptor::make_comparator(const IntegerColumn& rows) const
{
    std::vector<RowComparator::Key> keys;
    keys.reserve(m_columns.size());
    for (const Chain& chain : m_columns)
        keys.push_back(make_key(chain, true, rows));
    return RowComparator(std::move(keys));
}

CommonDescriptor::Paths CommonDescriptor::export_column_indices() const
{
    Paths paths;
    paths.reserve(m_columns.size());
    for (const Chain& chain : m_columns) {
        std::vector<size_t> path;
        for (const ChainStep& step : chain)
            path.push_back(step.index);
        paths.push_back(std::move(path));
    }
    return paths;
}

std::string CommonDescriptor::describe_chain(const Table& table, const Chain& chain)
{
    std::string text;
    const Table* current = &table;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (i > 0)
            text += '.';
        text += std::string(current->get_spec().get_column_name(chain[i].index));
        if (i + 1 < chain.size())
            current = current->get_link_target_table(chain[i].index);
    }
    return text;
}

std::string CommonDescriptor::get_description(const Table& table) const
{
    std::string text = "DISTINCT(";
    for (size_t i = 0; i < m_columns.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += describe_chain(table, m_columns[i]);
    }
    return text + ")";
}

SortDescriptor::SortDescriptor(const Table& table, const Paths& column_indices, std::vector<bool> ascending)
    : CommonDescriptor(table, column_indices)
    , m_ascending(std::move(ascending))
{
    if (m_columns.empty())
        m_ascending.clear();
    else if (m_ascending.empty())
        m_ascending.assign(m_columns.size(), true);
}

std::unique_ptr<CommonDescriptor> SortDescriptor::clone() const
{
    return std::make_unique<SortDescriptor>(*this);
}

RowComparator SortDescriptor::make_comparator(const IntegerColumn& rows) const
{
    std::vector<RowComparator::Key> keys;
    keys.reserve(m_columns.size());
    for (size_t i = 0; i < m_columns.size(); ++i) {
        // A flag list shorter than the chains sorts the extra keys ascending.
        const bool ascending = i < m_ascending.size() ? bool(m_ascending[i]) : true;
        keys.push_back(make_key(m_columns[i], ascending, rows));
    }
    return RowComparator(std::move(keys));
}

std::string SortDescriptor::get_description(const Table& table) const
{
    std::string text = "SORT(";
    for (size_t i = 0; i < m_columns.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += describe_chain(table, m_columns[i]);
        if (i < m_ascending.size())
            text += m_ascending[i] ? " ASC" : " DESC";
    }
    return text + ")";
}

void SortDescriptor::merge_with(SortDescriptor&& other)
{
    m_columns.insert(m_columns.begin(), std::make_move_iterator(other.m_columns.begin()),
                     std::make_move_iterator(other.m_columns.end()));
    m_ascending.insert(m_ascending.begin(), other.m_ascending.begin(), other.m_ascending.end());
}


// ---- ordering

DescriptorOrdering::DescriptorOrdering(const DescriptorOrdering& other)
{
    m_descriptors.reserve(other.m_descriptors.size());
    for (const auto& d : other.m_descriptors)
        m_descriptors.push_back(d->clone());
}

DescriptorOrdering& DescriptorOrdering::operator=(const DescriptorOrdering& other)
{
    if (this != &other) {
        DescriptorOrdering copy(other);
        m_descriptors = std::move(copy.m_descriptors);
    }
    return *this;
}

void DescriptorOrdering::append_sort(SortDescriptor sort)
{
    if (!sort.is_valid())
        return;
    if (!m_descriptors.empty()) {
        if (auto* last = dynamic_cast<SortDescriptor*>(m_descriptors.back().get())) {
            last->merge_with(std::move(sort));
            return;
        }
    }
    m_descriptors.push_back(std::make_unique<SortDescriptor>(std::move(sort)));
}

void DescriptorOrdering::append_distinct(CommonDescriptor distinct)
{
    if (distinct.is_valid())
        m_descriptors.push_back(std::make_unique<CommonDescriptor>(std::move(distinct)));
}

const CommonDescriptor& DescriptorOrdering::operator[](size_t i) const
{
    return *m_descriptors.at(i);
}

bool DescriptorOrdering::will_apply_sort() const noexcept
{
    return std::any_of(m_descriptors.begin(), m_descriptors.end(), [](const auto& d) {
        return dynamic_cast<const SortDescriptor*>(d.get()) != nullptr;
    });
}

bool DescriptorOrdering::will_apply_distinct() const noexcept
{
    return std::any_of(m_descriptors.begin(), m_descriptors.end(), [](const auto& d) {
        return dynamic_cast<const SortDescriptor*>(d.get()) == nullptr;
    });
}

std::string DescriptorOrdering::get_description(const Table& table) const
{
    std::string text;
    for (size_t i = 0; i < m_descriptors.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += m_descriptors[i]->get_description(table);
    }
    return text;
}

void DescriptorOrdering::apply(const DescriptorOrdering& ordering, IntegerColumn& rows)
{
    if (ordering.is_empty() || !rows.is_attached() || rows.size() == 0)
        return;
    using RowPosition = RowComparator::RowPosition;
    std::vector<RowPosition> v;
    const size_t n = rows.size();
    v.reserve(n);
    size_t detached = 0;
    SequentialGetter<IntegerColumn> getter(&rows);
    for (size_t i = 0; i < n; ++i) {
        const int64_t row = getter.leaf_int(getter.cache_next(i));
        if (row == -1)
            ++detached;
        else
            v.push_back({size_t(row), i, i});
    }

    const size_t steps = ordering.size();
    for (size_t k = 0; k < steps; ++k) {
        const CommonDescriptor& step = ordering[k];
        const RowComparator cmp = step.make_comparator(rows);
        cmp.set_prefixes(v);
        auto total = [&cmp](const RowPosition& a, const RowPosition& b) { return cmp.less(a, b, true); };
        if (dynamic_cast<const SortDescriptor*>(&step)) {
            std::sort(v.begin(), v.end(), total);
            if (k + 1 < steps) {
                for (size_t i = 0; i < v.size(); ++i)
                    v[i].pos = i;
            }
            continue;
        }
        if (cmp.has_links())
            v.erase(std::remove_if(v.begin(), v.end(), [&](const RowPosition& p) { return cmp.meets_null_link(p); }),
                    v.end());
        std::sort(v.begin(), v.end(), total);
        // Of each run of equal keys the first (smallest position) stays.
        size_t kept = 0;
        for (size_t i = 1; i < v.size(); ++i) {
            if (cmp.less(v[kept], v[i], false))
                v[++kept] = v[i];
        }
        if (!v.empty())
            v.resize(kept + 1);
        const bool sort_follows = k + 1 < steps && dynamic_cast<const SortDescriptor*>(&ordering[k + 1]);
        if (!sort_follows)
            std::sort(v.begin(), v.end(), [](const RowPosition& a, const RowPosition& b) { return a.pos < b.pos; });
    }

    std::vector<int64_t> sorted;
    sorted.reserve(v.size() + detached);
    for (const RowPosition& p : v)
        sorted.push_back(int64_t(p.row));
    sorted.insert(sorted.end(), detached, -1);
    rows.clear(n, false);
    rows.append(sorted.data(), sorted.size());
}

} // namespace ombix
