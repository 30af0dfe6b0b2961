#include "object-store/src/impl/deep_change_checker.hpp"

#include "core/column/spec.hpp"
#include "core/query/sequential_getter.hpp"
#include "core/table/column_backlink.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"

#include <algorithm>

namespace ombix {
namespace _impl {

namespace {
constexpr size_t npos = size_t(-1);

/// What the walks cost, in quarters of a forward read of a link cell or list
/// entry whose row is looked up among modified rows that make one range. The
/// walk back pays about that for a row it starts from, half that for a
/// backlink it follows where the rows the backlinks lead to come in order,
/// and twice that where they do not, since it sorts them then; reading a
/// backlink cell for the count costs a quarter.
constexpr uint64_t read_cost = 4;
constexpr uint64_t start_cost = 4;
constexpr uint64_t backlink_cost = 2;
constexpr uint64_t unsorted_backlink_cost = 8;
constexpr uint64_t counted_cell_cost = 1;

/// What looking a row up among `modified` adds to a read: a search among
/// their ranges, which costs more the more ranges there are.
uint64_t lookup_cost(const IndexRangeSet& modified)
{
    uint64_t ranges = 0;
    for (const IndexRangeSet::Chunk& chunk : modified.chunks())
        ranges += chunk.ranges.size();
    uint64_t bits = 0;
    for (; ranges > 1; ranges >>= 1)
        ++bits;
    return bits / 2;
}

/// A link column seen from its target: the rows of table `origin` that link
/// to a row of table `target` are that row's backlinks in `backlinks`.
struct ReverseLink {
    size_t origin;
    size_t target;
    const BacklinkColumn* backlinks;
};

/// Turns `reached` (rows in any order, repeats too) into the rows among them
/// that are not among `found` (ascending), ascending and each once. Rows
/// reached from ascending rows through single links mostly come in order
/// already, and the rows that many reach through one link in runs: one pass
/// then keeps them in place.
void keep_fresh_rows(std::vector<size_t>& reached, const std::vector<size_t>& found)
{
    if (reached.empty())
        return;
    const size_t* const known_end = found.data() + found.size();
    // A row out of order ends the pass: the rows are sorted and passed again.
    // Those kept so far are among the ones that pass keeps again.
    for (;;) {
        size_t* const rows = reached.data();
        const size_t count = reached.size();
        const size_t* known = found.data();
        size_t kept = 0;
        size_t k = 0;
        for (size_t last = rows[0];;) {
            while (known != known_end && *known < last)
                ++known;
            if (known == known_end || *known != last)
                rows[kept++] = last;
            while (++k != count && rows[k] == last) {
            }
            if (k == count || rows[k] < last)
                break;
            last = rows[k];
        }
        if (k == count) {
            reached.resize(kept);
            return;
        }
        std::sort(reached.begin(), reached.end());
    }
}

/// Adds the ascending `fresh` rows, none of them among the ascending `found`,
/// to those.
void add_found(std::vector<size_t>& found, const std::vector<size_t>& fresh)
{
    const size_t middle = found.size();
    found.insert(found.end(), fresh.begin(), fresh.end());
    if (middle > 0 && middle < found.size() && found[middle - 1] > found[middle])
        std::inplace_merge(found.begin(), found.begin() + std::ptrdiff_t(middle), found.end());
}
} // namespace

void DeepChangeChecker::collect_linked_tables(std::vector<LinkedTable>& out, const Table& table)
{
    const size_t index = table.get_index_in_group();
    if (index == npos)
        return;
    for (const LinkedTable& t : out) {
        if (t.table_index == index)
            return; // a cycle of links
    }
    // By position: the recursion below may move `out`.
    const size_t pos = out.size();
    out.push_back({index, {}});
    for (size_t col = 0; col < table.get_column_count(); ++col) {
        const DataType type = table.get_column_type(col);
        if (type != type_Link && type != type_LinkList)
            continue;
        const Table& target = *table.get_link_target_table(col);
        out[pos].links.push_back({col, type == type_LinkList, target.get_index_in_group()});
        collect_linked_tables(out, target);
    }
}

// A root row changed when a walk of at most max_steps links through the
// linked tables' link columns starts at it and ends at a modified row.
DeepChangeChecker::DeepChangeChecker(const TransactionChangeInfo& info, const Table& root_table,
                                     const std::vector<LinkedTable>& linked_tables, size_t rows_asked)
{
    const size_t r = root_table.get_index_in_group();
    if (r < info.tables.size())
        m_root_modifications = &info.tables[r].modifications;
    const size_t n = linked_tables.size();
    if (n == 0 || linked_tables[0].table_index != r)
        return;
    m_linked_tables = &linked_tables;

    size_t max_index = 0;
    for (const LinkedTable& t : linked_tables)
        max_index = std::max(max_index, t.table_index);
    m_position.assign(max_index + 1, npos);
    for (size_t i = 0; i < n; ++i)
        m_position[linked_tables[i].table_index] = i;
    // Each table is reached from one before it, as the list was collected.
    m_states.resize(n);
    m_states[0].table = &root_table;
    for (size_t i = 0; i < n; ++i) {
        for (const LinkColumn& link : linked_tables[i].links) {
            const size_t t = target_position(link);
            if (t == npos)
                continue;
            if (!m_states[t].table)
                m_states[t].table = m_states[i].table->get_link_target_table(link.column);
            m_root_linked = m_root_linked || t == 0;
        }
        const size_t index = linked_tables[i].table_index;
        if (index < info.tables.size() && !info.tables[index].modifications.empty())
            m_states[i].modified = &info.tables[index].modifications;
    }
    m_states[0].distance = 0;
    for (size_t d = 0; d < max_steps; ++d) {
        for (size_t i = 0; i < n; ++i) {
            if (m_states[i].distance != d)
                continue;
            for (const LinkColumn& link : linked_tables[i].links) {
                const size_t t = target_position(link);
                if (t != npos && m_states[t].distance == npos)
                    m_states[t].distance = d + 1;
            }
        }
    }

    // The walk back reads the backlinks of every row it starts from, the
    // forward walk at least a link or a list per row asked about.
    uint64_t starts = 0;
    for (size_t i = 0; i < n; ++i) {
        if (m_states[i].modified && walked_back_from(i))
            starts += m_states[i].modified->count();
    }
    if (rows_asked == npos || starts <= uint64_t(rows_asked) * forward_cost) {
        walk_back();
        return;
    }
    m_walks_back = false;
    m_starts = starts;
    m_read_limit = start_cost * starts / 2;
    for (LinkedState& state : m_states)
        state.read_cost = read_cost + (state.modified ? lookup_cost(*state.modified) : 0);
    // A walk goes on from a row only while a modified row may lie within
    // the steps left.
    for (size_t round = 0; round < max_steps; ++round) {
        for (size_t i = 0; i < n; ++i) {
            for (const LinkColumn& link : linked_tables[i].links) {
                const size_t t = target_position(link);
                if (t == npos)
                    continue;
                const LinkedState& to = m_states[t];
                const size_t via = to.modified ? 1 : to.steps_to_change == npos ? npos : to.steps_to_change + 1;
                m_states[i].steps_to_change = std::min(m_states[i].steps_to_change, via);
            }
        }
    }
}

size_t DeepChangeChecker::target_position(const LinkColumn& link) const noexcept
{
    return link.target_table < m_position.size() ? m_position[link.target_table] : npos;
}

bool DeepChangeChecker::walked_back_from(size_t position) const noexcept
{
    return m_states[position].distance != npos && (position != 0 || m_root_linked);
}

template <class F>
void DeepChangeChecker::for_each_reverse_link(F&& f) const
{
    const std::vector<LinkedTable>& linked_tables = *m_linked_tables;
    for (size_t i = 0; i < linked_tables.size(); ++i) {
        for (const LinkColumn& link : linked_tables[i].links) {
            const size_t t = target_position(link);
            if (t == npos)
                continue;
            const Table& target = *m_states[t].table;
            const size_t col = target.get_spec().find_backlink_column(linked_tables[i].table_index, link.column);
            f(i, t, static_cast<const BacklinkColumn&>(target.get_column_base(col)));
        }
    }
}

namespace {
/// Rows the walk back starts from below which their backlinks are not
/// counted: the count's own reads cost more than a short walk back saves.
constexpr uint64_t least_starts_counted = 512;
/// Runs of each table's modified rows that every share of the count takes
/// rows from, at most, and at least as many rows per run: the first share
/// costs little beside the walk back.
constexpr uint64_t counted_runs = 64;
constexpr uint64_t least_rows_per_run = 64;
} // namespace

bool DeepChangeChecker::may_read(uint64_t cost)
{
    m_reads += cost;
    if (m_reads <= m_read_limit)
        return true;
    return count_backlinks();
}

// Past the least the walk back reads: whether it reads far more. Each share
// counts as many rows as those before it (one a run at first), so the count
// costs about what the limit it raises lets the walk read, and stops where
// the walk can go on.
bool DeepChangeChecker::count_backlinks()
{
    if (m_count_ended || m_starts < least_starts_counted)
        return false;
    if (m_counted_tables.empty())
        start_count();
    while (m_reads > m_read_limit) {
        uint64_t backlinks = 0;
        const uint64_t cells = count_share(backlinks);
        m_reads += counted_cell_cost * cells;
        m_backlinks_counted += backlinks;
        const uint64_t per_backlink = m_origins_unsorted ? unsorted_backlink_cost : backlink_cost;
        m_read_limit = (start_cost * m_starts + per_backlink * m_backlinks_counted) / 2;
        if (cells == 0 || per_backlink * backlinks <= 2 * counted_cell_cost * cells) {
            m_count_ended = true;
            break;
        }
    }
    return m_reads <= m_read_limit;
}

void DeepChangeChecker::start_count()
{
    for_each_reverse_link([&](size_t, size_t target, const BacklinkColumn& column) {
        const IndexRangeSet* modified = m_states[target].modified;
        if (!modified || !walked_back_from(target))
            return;
        for (CountedTable& t : m_counted_tables) {
            if (t.rows == modified) {
                t.columns.push_back(&column);
                return;
            }
        }
        // Run k holds the modified rows of the k-th of equal spans between
        // the first modified row and the last.
        const uint64_t first = modified->begin()->begin;
        const uint64_t span = modified->chunks().back().last - first;
        const uint64_t runs =
            std::min({counted_runs, span, std::max<uint64_t>(1, modified->count() / least_rows_per_run)});
        CountedTable table{modified, {&column}, {}};
        for (uint64_t k = 0; k < runs; ++k) {
            const uint64_t begin = first + k * span / runs;
            const uint64_t end = first + (k + 1) * span / runs;
            const IndexRangeSet::const_iterator range = modified->find(begin);
            if (range != modified->end() && range->begin < end)
                table.runs.push_back({range, std::max(range->begin, begin), end});
        }
        m_runs += table.runs.size();
        m_counted_tables.push_back(std::move(table));
    });
}

uint64_t DeepChangeChecker::count_share(uint64_t& backlinks)
{
    if (m_runs == 0)
        return 0;
    const uint64_t per_run = std::max<uint64_t>(1, m_rows_counted / m_runs);
    uint64_t cells = 0;
    m_runs = 0;
    for (CountedTable& table : m_counted_tables) {
        // The runs ascend, and so do the rows taken from them: the rows of a
        // run mostly share a leaf of the backlinks.
        std::vector<size_t>& rows = m_share_rows;
        rows.resize(size_t(per_run) * table.runs.size());
        size_t taken_rows = 0;
        for (CountedRun& run : table.runs) {
            for (uint64_t taken = 0; taken < per_run && run.row < run.end; ++taken) {
                rows[taken_rows++] = size_t(run.row);
                if (++run.row == run.range->end)
                    run.row = ++run.range == table.rows->end() ? run.end : run.range->begin;
            }
        }
        rows.resize(taken_rows);
        table.runs.erase(std::remove_if(table.runs.begin(), table.runs.end(),
                                        [](const CountedRun& run) { return run.row >= run.end; }),
                         table.runs.end());
        m_runs += table.runs.size();
        m_rows_counted += rows.size();
        cells += rows.size() * table.columns.size();
        for (const BacklinkColumn* column : table.columns) {
            bool ascending = true;
            backlinks += column->get_backlink_count(rows, ascending);
            m_origins_unsorted = m_origins_unsorted || !ascending;
        }
    }
    return cells;
}

// The walks are taken backwards: the modified rows, then the rows linking to
// them, and so on, each row from the step that first reaches it. A table
// farther from the root than the steps left cannot lie on such a walk, and
// is passed over.
void DeepChangeChecker::walk_back()
{
    const size_t n = m_linked_tables->size();
    std::vector<ReverseLink> reverse;
    for_each_reverse_link([&](size_t origin, size_t target, const BacklinkColumn& backlinks) {
        reverse.push_back({origin, target, &backlinks});
    });

    // Rows found in a table count only while a later step can still reach
    // it, and the root's for good; rows found at a step are walked on only
    // while a link leads from their table to one a later step still
    // reaches.
    auto within = [&](size_t table, size_t steps) {
        const size_t distance = m_states[table].distance;
        return distance != npos && distance + steps <= max_steps;
    };
    auto reached_after = [&](size_t table, size_t step) {
        return table == 0 || within(table, step + 1);
    };
    auto walked_after = [&](size_t table, size_t step) {
        return std::any_of(reverse.begin(), reverse.end(), [&](const ReverseLink& link) {
            return link.target == table && within(link.origin, step + 1);
        });
    };
    std::vector<std::vector<size_t>> found(n), frontier(n), next(n);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        if (!m_states[i].modified || !walked_back_from(i))
            continue;
        for (const IndexRangeSet::Range& range : *m_states[i].modified) {
            for (uint64_t row = range.begin; row < range.end; ++row)
                frontier[i].push_back(size_t(row));
        }
        if (reached_after(i, 0))
            found[i] = frontier[i];
        any = any || !frontier[i].empty();
    }
    for (size_t step = 1; step <= max_steps && any; ++step) {
        for (const ReverseLink& link : reverse) {
            if (within(link.origin, step) && !frontier[link.target].empty())
                link.backlinks->append_origin_rows(frontier[link.target], next[link.origin]);
        }
        any = false;
        for (size_t i = 0; i < n; ++i) {
            const bool walked = walked_after(i, step);
            if (next[i].empty() || (!walked && !reached_after(i, step))) {
                next[i].clear();
                frontier[i].clear();
                continue;
            }
            keep_fresh_rows(next[i], found[i]);
            frontier[i].swap(next[i]);
            next[i].clear();
            if (reached_after(i, step))
                add_found(found[i], frontier[i]);
            if (!walked)
                frontier[i].clear();
            any = any || !frontier[i].empty();
        }
    }

    // Without the root's own modifications, which the operator reads first.
    for (size_t row : found[0]) {
        if (!m_root_modifications || !m_root_modifications->contains(row))
            m_through_links.push_back(row);
    }
}

bool DeepChangeChecker::operator()(size_t row)
{
    if (m_root_modifications && m_root_modifications->contains(row))
        return true;
    if (!m_walks_back) {
        const bool found = reaches(0, row, max_steps);
        if (m_reads <= m_read_limit)
            return found;
        turn_back();
    }
    return std::binary_search(m_through_links.begin(), m_through_links.end(), row);
}

void DeepChangeChecker::find_changed_through_links(const std::vector<size_t>& rows)
{
    if (m_walks_back)
        return;
    m_through_links.clear();
    for (size_t row : rows) {
        if (m_root_modifications && m_root_modifications->contains(row))
            continue;
        const bool found = reaches(0, row, max_steps);
        if (m_reads > m_read_limit) {
            turn_back();
            return;
        }
        if (found)
            m_through_links.push_back(row);
    }
}

void DeepChangeChecker::turn_back()
{
    m_known = {};
    m_through_links.clear();
    m_walks_back = true;
    walk_back();
}

bool DeepChangeChecker::reaches(size_t position, size_t row, size_t steps)
{
    const LinkedState& state = m_states[position];
    if (state.steps_to_change > steps)
        return false;
    // A walk meets a root row again only through a link back to the root;
    // otherwise each is asked about once, and what it reaches is not kept.
    const bool remembered = position != 0 || m_root_linked;
    const uint64_t key = uint64_t(row) * m_states.size() + position;
    if (auto it = remembered ? m_known.find(key) : m_known.end(); it != m_known.end()) {
        if (steps <= it->second.none_within)
            return false;
        if (steps >= it->second.some_within)
            return true;
    }
    const Table& table = *state.table;
    bool found = false;
    for (const LinkColumn& link : (*m_linked_tables)[position].links) {
        const size_t target = target_position(link);
        if (target == npos)
            continue;
        const IndexRangeSet* modified = m_states[target].modified;
        const bool deeper = steps > 1 && m_states[target].steps_to_change < steps;
        if (!modified && !deeper)
            continue;
        const uint64_t cost = m_states[target].read_cost;
        auto leads = [&](size_t to) {
            return (modified && modified->contains(to)) || (deeper && reaches(target, to, steps - 1));
        };
        // A walk below that read past the limit ends this one at its next read.
        if (!link.is_list) {
            if (!may_read(cost))
                return false;
            const size_t to = table.get_link(link.column, row);
            found = to != npos && leads(to);
        }
        else {
            // Read a leaf at a time: a list may be long.
            const LinkViewRef list = const_cast<Table&>(table).get_linklist(link.column, row);
            const size_t size = list->size();
            if (size != 0) {
                SequentialGetter<IntegerColumn> reader(&list->get_row_indexes());
                for (size_t i = 0; i < size && !found; ++i) {
                    if (!may_read(cost))
                        return false;
                    found = leads(size_t(reader.leaf_int(reader.cache_next(i))));
                }
            }
        }
        if (found)
            break;
    }
    if (m_reads > m_read_limit)
        return false;
    if (!remembered)
        return found;
    // Looked up again: the walks below may have added rows.
    Known& known = m_known[key];
    if (found)
        known.some_within = std::min(known.some_within, uint8_t(steps));
    else
        known.none_within = std::max(known.none_within, uint8_t(steps));
    return found;
}

} // namespace _impl
} // namespace ombix
