/*
 * Implements the query conditions that combine, negate or wrap others, and the one that tests for
 * a link to a given row. OrNode and NotNode own operands and pass table binding, validation and
 * handover patches down to them. A node must have its table and be initialised before it is
 * searched, because init builds the row lists and resets the caches that the searches rely on. In
 * a handover, copying appends patches to a shared list and applying takes them off the back, so
 * the two walk the nodes in opposite order.
 */
#include "core/query/query_engine_logic.hpp"
#include "core/query/view_dependencies.hpp"

#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/table/column_backlink.hpp"
#include "core/table/column_link.hpp"
#include "core/table/column_linklist.hpp"
#include "core/table/link_view.hpp"
#include "core/util/assert.hpp"

#include <algorithm>

namespace ombix {

// ---- OrNode

OrNode::OrNode(std::unique_ptr<ParentNode> first)
{
    m_row_cost = 50.0;
    if (first)
        m_operands.push_back(std::move(first));
}

OrNode::OrNode(const OrNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
{
    m_operands.reserve(from.m_operands.size());
    for (const auto& operand : from.m_operands)
        m_operands.push_back(operand->clone(patches));
}

// Tries the cheapest plan first. The index lookup needs no initialised operands, so they are
// initialised only when it fails; gather_indexed_rows then searches them and depends on that. Once
// a row list exists, searches no longer touch the operands, and their caches need no preparation.
void OrNode::init()
{
    ParentNode::init();
    m_match_distance = 10.0;
    m_by_rows = look_up_indexed_values();
    if (!m_by_rows) {
        for (const auto& operand : m_operands)
            operand->init();
        m_by_rows = gather_indexed_rows();
    }
    m_listed_rows = m_by_rows ? &m_rows : nullptr;
    if (m_by_rows) {
        m_indexed_rows = m_rows.size();
        m_row_cost = 0.0;
        // Estimated distance between matches: 999 rows in the table and 4 found give 1000 / 5 =
        // 200. The added one keeps the division defined when nothing was found.
        m_match_distance = double(m_table->size() + 1) / (double(m_indexed_rows) + 1.0);
        return;
    }
    const size_t n = m_operands.size();
    m_search_start.assign(n, 0);
    m_search_result.assign(n, 0);
    m_result_is_match.assign(n, false);
    m_indexed_rows = 0;
    for (const auto& operand : m_operands) {
        operand->gather_chain_children();
        const size_t rows = operand->chain_indexed_rows();
        // One operand that reports npos makes the sum npos for good, and the node is then priced
        // as a scan. Rows that two operands share count twice, which only raises the estimate.
        m_indexed_rows = rows == npos || m_indexed_rows == npos ? npos : m_indexed_rows + rows;
    }
    // Operands that each find their rows through an index find them in the
    // whole range as quickly as in a window of it.
    if (m_indexed_rows != npos && m_table) {
        m_row_cost = 0.0;
        m_match_distance = double(m_table->size() + 1) / (double(m_indexed_rows) + 1.0);
    }
    else {
        m_indexed_rows = npos;
        m_row_cost = 50.0;
    }
}

namespace {

// Reading every row up front costs a call per row, which a find that stops at
// the first would not pay: only for a few rows.
constexpr size_t max_gathered_rows = 64;

} // namespace

// Fills m_rows straight from the search indexes. The list is complete only if this returns true;
// after false it may hold some of the rows, which gather_indexed_rows clears before it starts.
bool OrNode::look_up_indexed_values()
{
    m_rows.clear();
    const size_t n = m_operands.size();
    if (!m_table || n == 0)
        return false;
    // Every operand is asked before any lookup, so that an OR with one
    // operand the index cannot answer pays for no lookup.
    if (m_lookups.size() != n)
        m_lookups.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const ParentNode& operand = *m_operands[i];
        Lookup& lookup = m_lookups[i];
        lookup.index = operand.m_child ? nullptr : operand.index_equality(lookup.buffer, lookup.key);
        if (!lookup.index)
            return false;
    }
    const size_t end = m_table->size();
    for (const Lookup& lookup : m_lookups) {
        SearchIndex::InternalFindResult found;
        // A single hit carries the row itself as payload. A column hit carries the ref of a list
        // of rows, of which only the positions from start_ndx up to, but not including, end_ndx
        // belong to the key.
        switch (lookup.index->find_all_no_copy(lookup.key, found)) {
            case SearchIndex::FindResult::not_found:
                break;
            case SearchIndex::FindResult::single:
                if (!add_gathered_row(size_t(found.payload), end))
                    return false;
                break;
            case SearchIndex::FindResult::column: {
                Allocator& alloc = m_table->get_alloc();
                BpTree<int64_t> list(alloc);
                list.init_from_ref(alloc, NodeRef(found.payload));
                for (size_t pos = found.start_ndx; pos < found.end_ndx; ++pos) {
                    if (!add_gathered_row(size_t(list.get(pos)), end))
                        return false;
                }
                break;
            }
        }
    }
    return true;
}

// Keeps m_rows ascending and free of duplicates, as the binary searches over it need. Returns
// false only when a new row would exceed the limit; a duplicate or a row past the table's end
// counts as handled. Adding 5 to 3, 7, 9 stops at position 1, moves 7 and 9 up and gives 3, 5, 7,
// 9.
bool OrNode::add_gathered_row(size_t row, size_t end)
{
    if (row >= end)
        return true;
    // Each value's rows come in order: each is put in its place, as a row of
    // another value (or of the same value given twice) may be there already.
    size_t pos = m_rows.size();
    while (pos != 0 && m_rows[pos - 1] > row)
        --pos;
    if (pos != 0 && m_rows[pos - 1] == row)
        return true;
    const size_t size = m_rows.size();
    if (size == max_gathered_rows)
        return false;
    m_rows.push_back(row);
    for (size_t i = size; i != pos; --i)
        m_rows[i] = m_rows[i - 1];
    m_rows[pos] = row;
    return true;
}

bool OrNode::gather_indexed_rows()
{
    m_rows.clear();
    if (!m_table)
        return false;
    constexpr size_t max_rows = max_gathered_rows;
    const size_t end = m_table->size();
    size_t total = 0;
    for (const auto& operand : m_operands) {
        // An operand with more conditions must confirm each row of its index.
        const size_t rows = operand->m_child ? npos : operand->indexed_rows();
        // The limit applies to the sum of the counts, before duplicates drop out: counts of 40 and
        // 30 fail, as 30 exceeds the 24 left, even if the rows coincide. total never exceeds
        // max_rows, so the subtraction cannot wrap.
        if (rows == npos || rows > max_rows - total)
            return false;
        total += rows;
        // `indexed_rows` is never fewer than the rows the node accepts, each
        // of which its own search finds at once. Each operand's rows come in
        // order: each is put in its place, as a row of another may be already.
        size_t row = 0;
        for (size_t i = rows; i != 0 && row < end; --i) {
            row = operand->find_first_local(row, end);
            if (row == npos)
                break;
            size_t pos = m_rows.size();
            while (pos != 0 && m_rows[pos - 1] > row)
                --pos;
            if (pos == 0 || m_rows[pos - 1] != row) {
                m_rows.push_back(row);
                std::copy_backward(m_rows.begin() + std::ptrdiff_t(pos), m_rows.end() - 1, m_rows.end());
                m_rows[pos] = row;
            }
            ++row;
        }
    }
    return true;
}

// Returns the smallest row that an operand matches. Operand i has no match from m_search_start[i]
// up to m_search_result[i]; the latter is itself a match if m_result_is_match[i] is set, and
// otherwise just the point reached. A match at 40 found from 0 is thus reused for a search from
// 10, while one from 41 must ask the operand again.
size_t OrNode::find_first_local(size_t start, size_t end)
{
    if (start >= end)
        return npos;
    if (m_by_rows) {
        const auto found = std::lower_bound(m_rows.begin(), m_rows.end(), start);
        return found != m_rows.end() && *found < end ? *found : npos;
    }
    size_t result = npos;
    for (size_t i = 0; i < m_operands.size(); ++i) {
        if (start < m_search_start[i]) {
            // The search went backwards: what is cached says nothing about [start, ...).
            m_search_result[i] = 0;
            m_result_is_match[i] = false;
        }
        else if (m_search_result[i] >= end) {
            continue;
        }
        else if (m_result_is_match[i] && m_search_result[i] >= start) {
            result = std::min(result, m_search_result[i]);
            continue;
        }
        m_search_start[i] = start;
        // Skips the rows already ruled out: after a fruitless search of [0, 100), a search of [50,
        // 200) asks the operand only from 100 on.
        const size_t r = m_operands[i]->find_first(std::max(m_search_result[i], start), end);
        if (r == npos) {
            m_result_is_match[i] = false;
            m_search_result[i] = end;
        }
        else {
            m_result_is_match[i] = true;
            m_search_result[i] = r;
            result = std::min(result, r);
        }
    }
    return result;
}

size_t OrNode::aggregate_local(QueryStateBase* state, size_t start, size_t end, size_t local_limit,
                               SequentialGetterBase* source)
{
    if (!m_by_rows)
        return ParentNode::aggregate_local(state, start, end, local_limit, source);
    return aggregate_gathered(state, start, end, local_limit, source);
}

// Apart from `aggregate_local`, so that the scanning searches, which call it
// once per window, pay for no more than the test.
size_t OrNode::aggregate_gathered(QueryStateBase* state, size_t start, size_t end, size_t local_limit,
                                  SequentialGetterBase* source)
{
    auto next = std::lower_bound(m_rows.begin(), m_rows.end(), start);
    size_t r = start - 1;
    size_t local_matches = 0;
    while (local_matches < local_limit) {
        if (next == m_rows.end() || *next >= end) {
            m_match_distance = double(npos - start) / (double(local_matches) + 1.1);
            return end;
        }
        r = *next++;
        // The handler sees only rows that the other conditions accept, and its false ends the
        // search with npos. A rejected row still counts towards local_limit.
        if (others_accept(r) && !(this->*m_action_handler)(state, source, r))
            return npos;
        ++local_matches;
    }
    m_match_distance = double(r - start) / (double(local_limit) + 1.1);
    // The row to resume from: with rows 3, 8 and 20 and a limit of 2, rows 3 and 8 are visited and
    // 9 is returned.
    return r + 1;
}

std::string OrNode::validate()
{
    if (!m_error_text.empty())
        return m_error_text;
    if (m_operands.size() == 1)
        return "Missing right-hand side of OR";
    if (m_operands.empty())
        return "Missing left-hand side of OR";
    if (m_child) {
        std::string error = m_child->validate();
        if (!error.empty())
            return error;
    }
    for (const auto& operand : m_operands) {
        std::string error = operand->validate();
        if (!error.empty())
            return error;
    }
    return {};
}

std::unique_ptr<ParentNode> OrNode::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<OrNode>(*this, patches);
}

// A LinksToNode takes the last patch and casts it unchecked, so visiting the operands in another
// order could hand it a patch made for a different node.
void OrNode::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    // The patches were made child chain first, then the operands in order.
    for (auto it = m_operands.rbegin(); it != m_operands.rend(); ++it)
        (*it)->apply_handover_patch(patches, group);
    ParentNode::apply_handover_patch(patches, group);
}

void OrNode::verify_column() const
{
    for (const auto& operand : m_operands)
        operand->verify_column();
}

// Stops at the first operand that reports false. What earlier operands added stays in reads, so
// the list is then incomplete.
bool OrNode::add_reads(QueryReads& reads) const
{
    for (const auto& operand : m_operands) {
        if (!operand->add_chain_reads(reads))
            return false;
    }
    return true;
}

std::string OrNode::describe(SerialisationState& state) const
{
    std::string text;
    for (size_t i = 0; i < m_operands.size(); ++i) {
        if (i != 0)
            text += " or ";
        text += m_operands[i]->describe_expression(state);
    }
    return m_operands.size() >= 2 ? "(" + text + ")" : text;
}

// The operands are held apart from the child chain, so the new table has to be passed on to them
// here.
void OrNode::table_changed()
{
    for (const auto& operand : m_operands)
        operand->set_table(*m_table);
}

// ---- NotNode

NotNode::NotNode(std::unique_ptr<ParentNode> operand)
    : m_operand(std::move(operand))
{
    m_row_cost = 50.0;
}

NotNode::NotNode(const NotNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_operand(from.m_operand ? from.m_operand->clone(patches) : nullptr)
    , m_known_begin(from.m_known_begin)
    , m_known_end(from.m_known_end)
    , m_known_first_match(from.m_known_first_match)
{
}

void NotNode::init()
{
    ParentNode::init();
    m_match_distance = 10.0;
    if (m_operand) {
        m_operand->init();
        m_operand->gather_chain_children();
    }
    m_known_begin = 0;
    m_known_end = 0;
    m_known_first_match = npos;
    m_probe_begin = 0;
    m_probe_end = 0;
    m_probe_match = npos;
}

// Returns the first row in [a, b) that the operand rejects, or npos. The probe keeps the operand's
// first match in a range, so rows before that match pass without another call. If the operand
// matches 5 and 6, scan(5, 10) probes at 5, 6 and 7 and returns 7; a later scan(8, 10) needs no
// probe.
size_t NotNode::scan(size_t a, size_t b)
{
    if (!m_operand)
        return a < b ? a : npos;
    for (size_t r = a; r < b; ++r) {
        if (r < m_probe_begin || r >= m_probe_end || (m_probe_match != npos && m_probe_match < r)) {
            m_probe_begin = r;
            m_probe_end = b;
            m_probe_match = m_operand->find_first(r, b);
        }
        if (m_probe_match != r)
            return r; // the operand's first match from r lies beyond it
    }
    return npos;
}

// Remembers one contiguous range [kb, ke) and its first accepted row kf, or npos if it has none.
// Each case must keep that true, so a range may grow only over rows that were scanned or that lie
// after kf. The order of the tests matters, as the later cases assume that the earlier ones did
// not apply.
size_t NotNode::find_first_local(size_t start, size_t end)
{
    if (start >= end)
        return npos;
    size_t& kb = m_known_begin;
    size_t& ke = m_known_end;
    size_t& kf = m_known_first_match;

    if (start <= kb && end >= ke) { // covers the known range
        size_t r = scan(start, kb);
        if (r != npos) {
            kb = start;
            kf = r;
            return r;
        }
        // Rows after kf need no scan. With [100, 200) known and kf 150, a search of [50, 300) that
        // finds nothing in 50 to 99 returns 150, and the known range becomes [50, 200).
        if (kf != npos) {
            kb = start;
            return kf;
        }
        r = scan(ke, end);
        kb = start;
        ke = end;
        kf = r;
        return r;
    }
    if (start >= kb && end <= ke) { // inside the known range, which stays as it is
        if (kf == npos)
            return npos; // every row of the known range is rejected
        // kf lies before the window and tells nothing about the rows after it. The new result is
        // not stored, because kf is still the first match of the whole range.
        if (kf < start)
            return scan(start, end);
        return kf < end ? kf : npos;
    }
    if (start < kb && end >= kb) { // overlaps its lower end
        const size_t r = scan(start, kb);
        kb = start;
        if (r != npos) {
            kf = r;
            return r;
        }
        return kf < end ? kf : npos;
    }
    if (start <= ke && end > ke) { // overlaps its upper end
        if (kf == npos) {
            const size_t r = scan(ke, end);
            ke = end;
            kf = r;
            return r;
        }
        if (kf >= start) {
            ke = end;
            return kf;
        }
        // The range grows although the row found is not kept: kf lies before start and so remains
        // the first match of the longer range.
        const size_t r = scan(start, end);
        ke = end;
        return r;
    }
    // Disjoint: remember the longer of the two ranges.
    const size_t r = scan(start, end);
    // Joining the two ranges would claim the unscanned gap between them. With [0, 100) known, a
    // search of [500, 700) takes its place, as 200 rows exceed 100.
    if (end - start > ke - kb) {
        kb = start;
        ke = end;
        kf = r;
    }
    return r;
}

std::string NotNode::validate()
{
    if (!m_error_text.empty())
        return m_error_text;
    if (!m_operand)
        return "Missing argument to Not";
    if (m_child) {
        std::string error = m_child->validate();
        if (!error.empty())
            return error;
    }
    return m_operand->validate();
}

std::unique_ptr<ParentNode> NotNode::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<NotNode>(*this, patches);
}

void NotNode::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    if (m_operand)
        m_operand->apply_handover_patch(patches, group);
    ParentNode::apply_handover_patch(patches, group);
}

void NotNode::verify_column() const
{
    if (m_operand)
        m_operand->verify_column();
}

// Without an operand there is nothing to add, which counts as success.
bool NotNode::add_reads(QueryReads& reads) const
{
    return !m_operand || m_operand->add_chain_reads(reads);
}

std::string NotNode::describe(SerialisationState& state) const
{
    return "!(" + (m_operand ? m_operand->describe_expression(state) : std::string()) + ")";
}

void NotNode::table_changed()
{
    if (m_operand)
        m_operand->set_table(*m_table);
}

// ---- LinksToNode

namespace {

/// What a handed-over LinksToNode needs in the destination: the link column's
/// index and its target row.
struct LinksToNodeHandoverPatch final : QueryNodeHandoverPatch {
    std::unique_ptr<RowAccessorHandoverPatch> m_target_row_patch;
    size_t m_link_column_idx = 0;
};

} // namespace

LinksToNode::LinksToNode(size_t column_ndx, const RowAccessor& target)
    : m_link_column_idx(column_ndx)
    , m_target_row(target)
{
    m_match_distance = 10.0;
    m_row_cost = 50.0;
}

// A plain copy shares the column accessor and takes over the target row. A handover copy has an
// npos index and a null column until apply_handover_patch restores the index and target row, and
// table_changed then binds the column.
LinksToNode::LinksToNode(const LinksToNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_link_column_idx(from.m_link_column_idx)
    , m_link_column(from.m_link_column)
    , m_link_column_type(from.m_link_column_type)
{
    if (!patches) {
        m_target_row = from.m_target_row;
        return;
    }
    // Our own parts go after the child chain's patches, so that they come off
    // the list first.
    m_link_column_idx = npos;
    m_link_column = nullptr;
    auto patch = std::make_unique<LinksToNodeHandoverPatch>();
    patch->m_link_column_idx = from.m_link_column ? from.m_link_column->get_column_index() : from.m_link_column_idx;
    RowAccessor::generate_patch(from.m_target_row, patch->m_target_row_patch);
    patches->push_back(std::move(patch));
}

std::unique_ptr<ParentNode> LinksToNode::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<LinksToNode>(*this, patches);
}

// Takes this node's patch from the back before the base class handles the child chain, the reverse
// of the copy constructor's order. The unchecked cast relies on it: the last patch must be this
// node's own.
void LinksToNode::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    OMBIX_ASSERT(!patches.empty());
    std::unique_ptr<QueryNodeHandoverPatch> taken = std::move(patches.back());
    patches.pop_back();
    auto& patch = static_cast<LinksToNodeHandoverPatch&>(*taken);
    m_link_column_idx = patch.m_link_column_idx;
    m_target_row.apply_patch(*patch.m_target_row_patch, group);
    patch.m_target_row_patch.reset();
    ParentNode::apply_handover_patch(patches, group);
}

void LinksToNode::init()
{
    ParentNode::init();
    // The target's backlinks from this column list exactly the rows that link
    // to it: reading them costs what the target has, not what the table holds.
    m_origin_rows.clear();
    Table* target = m_target_row.get_table();
    // The type test has to come before the cast, which is valid only for link columns. If the
    // target row has no table, the list stays empty and no row matches.
    if (target && m_link_column && (m_link_column_type == type_Link || m_link_column_type == type_LinkList)) {
        const auto& column = static_cast<const LinkColumnBase&>(*m_link_column);
        if (&column.get_target_table() == static_cast<LinkedTable*>(target)) {
            column.get_backlink_column().append_origin_rows(m_target_row.get_index(), m_origin_rows);
            // A list holding the target more than once lists its row as often.
            std::sort(m_origin_rows.begin(), m_origin_rows.end());
            m_origin_rows.erase(std::unique(m_origin_rows.begin(), m_origin_rows.end()), m_origin_rows.end());
        }
    }
    m_row_cost = 0.0;
    m_match_distance = double((m_table ? m_table->size() : 0) + 1) / (double(m_origin_rows.size()) + 1.0);
}

// Reads only the sorted list that init built, so a changed link shows up only after another init.
size_t LinksToNode::find_first_local(size_t start, size_t end)
{
    const auto found = std::lower_bound(m_origin_rows.begin(), m_origin_rows.end(), start);
    return found != m_origin_rows.end() && *found < end ? *found : npos;
}

void LinksToNode::verify_column() const
{
    verify_column_accessor(m_link_column_idx != npos ? m_link_column_idx : m_condition_column_idx, m_link_column);
}

std::string LinksToNode::describe(SerialisationState&) const
{
    throw SerialisationError("Serialising a query which links to an object is currently unsupported.");
}

bool LinksToNode::add_reads(QueryReads& reads) const
{
    // Which rows match moves with the link column and with the target
    // table's rows (a removed target matches nothing), not with its values.
    if (!m_table || m_link_column_idx == npos || m_link_column_idx >= m_table->get_column_count())
        return false;
    const Table* target = m_table->get_link_target_table(m_link_column_idx);
    if (!target)
        return false;
    reads.link_columns.push_back(m_link_column_idx);
    reads.row_tables.push_back(target);
    return true;
}

// The type is kept beside the accessor because init needs it to decide whether the column may be
// cast to LinkColumnBase. It must be read again with each binding, or the cast would rest on the
// former column's type.
void LinksToNode::table_changed()
{
    m_link_column_type = m_table->get_column_type(m_link_column_idx);
    m_link_column = &m_table->get_column_base(m_link_column_idx);
}

// ---- ExpressionNode

ExpressionNode::ExpressionNode(std::unique_ptr<Expression> expression)
    : m_expression(std::move(expression))
{
    m_match_distance = 10.0;
    m_row_cost = 50.0;
}

ExpressionNode::ExpressionNode(const ExpressionNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_expression(from.m_expression ? from.m_expression->clone(patches) : nullptr)
{
}

// A node without an expression matches no row.
size_t ExpressionNode::find_first_local(size_t start, size_t end)
{
    return m_expression ? m_expression->find_first(start, end) : npos;
}

std::unique_ptr<ParentNode> ExpressionNode::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<ExpressionNode>(*this, patches);
}

// The expression's patches come off first, as the copy constructor copies the base part before it
// clones the expression.
void ExpressionNode::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    if (m_expression)
        m_expression->apply_handover_patch(patches, group);
    ParentNode::apply_handover_patch(patches, group);
}

// A missing expression reports false here, unlike a NotNode without an operand, which reports
// true.
bool ExpressionNode::add_reads(QueryReads& reads) const
{
    return m_expression && m_expression->add_reads(reads);
}

void ExpressionNode::verify_column() const
{
    if (m_expression)
        m_expression->verify_column();
}

std::string ExpressionNode::describe(SerialisationState& state) const
{
    return m_expression ? m_expression->describe(state) : "empty expression";
}

void ExpressionNode::table_changed()
{
    if (m_expression)
        m_expression->set_table(m_table.get());
}

} // namespace ombix
