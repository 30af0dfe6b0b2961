/*
 * Compares a SearchIndex with a plain vector of optional strings, in which the position is the row
 * and an empty optional is null. Some helpers run an index lookup and return its rows as a vector;
 * others work out the expected rows by scanning the model. IndexChecker looks beneath the lookups:
 * it recurses through the index's nodes, carries along the keys passed on the way down, collects
 * the rows it reaches and finally compares them with the model's rows.
 */
#ifndef OMBIX_TEST_INDEX_TEST_UTIL_HPP
#define OMBIX_TEST_INDEX_TEST_UTIL_HPP

#include "core/column/bptree.hpp"
#include "core/column/column_string.hpp"
#include "core/column/index_string.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ombix::test {

using Value = std::optional<std::string>;
using Model = std::vector<Value>;

inline StringData view(const Value& v)
{
    return v ? StringData(*v) : StringData();
}

inline Value owned(StringData s)
{
    return s.is_null() ? Value() : Value(std::string(s));
}

/// Rows of a result tree, then the tree is freed.
inline std::vector<size_t> take_rows(BpTree<int64_t>& result)
{
    std::vector<size_t> rows;
    for (size_t i = 0; i < result.size(); ++i)
        rows.push_back(size_t(result.get(i)));
    result.destroy();
    return rows;
}

inline std::vector<size_t> index_find_all(const SearchIndex& index, Allocator& alloc, const Value& v,
                                          bool case_insensitive = false)
{
    BpTree<int64_t> result(alloc);
    result.create();
    index.find_all(result, view(v), case_insensitive);
    return take_rows(result);
}

inline std::vector<size_t> index_distinct(const SearchIndex& index, Allocator& alloc)
{
    BpTree<int64_t> result(alloc);
    result.create();
    index.distinct(result);
    return take_rows(result);
}

/// Rows that the no-copy lookup names.
inline std::vector<size_t> index_no_copy(const SearchIndex& index, Allocator& alloc, const Value& v)
{
    // A single match comes back as the row number itself in `payload`. Several come back as the
    // ref of a list, of which only the half-open span from start_ndx to end_ndx matches: 2 and 5
    // name entries 2, 3 and 4.
    SearchIndex::InternalFindResult res;
    switch (index.find_all_no_copy(view(v), res)) {
        case SearchIndex::FindResult::not_found:
            return {};
        case SearchIndex::FindResult::single:
            return {size_t(res.payload)};
        case SearchIndex::FindResult::column:
            break;
    }
    // Attaches to the list inside the index. Unlike a result tree it is not destroyed here, as its
    // nodes still belong to the index.
    BpTree<int64_t> list(alloc);
    list.init_from_ref(alloc, NodeRef(res.payload));
    EXPECT_LT(res.start_ndx, res.end_ndx);
    std::vector<size_t> rows;
    for (size_t i = res.start_ndx; i < res.end_ndx; ++i)
        rows.push_back(size_t(list.get(i)));
    return rows;
}

inline bool ascii_equal_ignoring_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only a to z are folded, by subtracting 32 ('a' is 97, 'A' is 65); other characters must
        // match exactly.
        auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; };
        if (up(a[i]) != up(b[i]))
            return false;
    }
    return true;
}

/// What a linear scan of the model finds.
inline std::vector<size_t> scan_all(const Model& model, const Value& v, bool case_insensitive = false)
{
    std::vector<size_t> rows;
    for (size_t i = 0; i < model.size(); ++i) {
        // Folding needs a value on both sides. If either is null the optionals' == decides, so
        // null matches only null, also when case is ignored.
        const bool match = case_insensitive && v && model[i] ? ascii_equal_ignoring_case(*model[i], *v)
                                                              : model[i] == v;
        if (match)
            rows.push_back(i);
    }
    return rows;
}

/// Walks every node of an index and checks its format against the model:
/// flags, 32-bit keys in ascending order, inner keys equal to their child's
/// last key, every row reached under the keys of its own value, lists ordered
/// by value then row and holding one value above offset 200, and every row
/// present exactly once.
class IndexChecker {
public:
    IndexChecker(Allocator& alloc, const Model& model)
        : m_alloc(alloc)
        , m_model(model)
    {
    }

    void check(const SearchIndex& index)
    {
        std::vector<std::pair<size_t, int32_t>> path;
        check_node(index.get_ref(), 0, path);
        std::sort(m_rows.begin(), m_rows.end());
        std::vector<size_t> all(m_model.size());
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = i;
        EXPECT_EQ(m_rows, all) << "every row once";
    }

private:
    Allocator& m_alloc;
    const Model& m_model;
    // Filled by check_row over the whole walk and not cleared by check(), so use a new checker for
    // each check.
    std::vector<size_t> m_rows;

    static int64_t elem(const char* header, size_t i) { return Array::get_from_header(header, i); }

    // `path` holds an (offset, key) pair for each level passed above, so a row found directly in a
    // node at offset 8 also has its keys at offsets 0 and 4 checked.
    void check_row(size_t row, size_t offset, int32_t key, const std::vector<std::pair<size_t, int32_t>>& path)
    {
        // On failure this returns from check_row alone: the model is not read out of bounds, the
        // row is not recorded, and the caller's walk goes on.
        ASSERT_LT(row, m_model.size());
        const StringData v = view(m_model[row]);
        EXPECT_EQ(SearchIndex::create_key(v, offset), key) << "row " << row << " at offset " << offset;
        for (auto& [o, k] : path)
            EXPECT_EQ(SearchIndex::create_key(v, o), k) << "row " << row << " at offset " << o;
        m_rows.push_back(row);
    }

    // Returns the node's last key, or 0 for an empty node, which the parent compares with the key
    // it stores for this child.
    int32_t check_node(NodeRef ref, size_t offset, std::vector<std::pair<size_t, int32_t>>& path)
    {
        const char* h = m_alloc.translate(ref);
        EXPECT_TRUE(NodeHeader::get_context_flag(h));
        EXPECT_TRUE(NodeHeader::get_has_refs(h));
        const bool inner = NodeHeader::get_is_inner_bptree_node(h);
        const char* keys = m_alloc.translate(NodeRef(elem(h, 0)));
        EXPECT_EQ(NodeHeader::get_width(keys), 32u);
        const size_t n = NodeHeader::get_size(keys);
        // Slot 0 refers to the keys array, so the slot for key i is at i + 1: three keys make a
        // node of size 4.
        EXPECT_EQ(NodeHeader::get_size(h), n + 1);
        EXPECT_LE(n, SearchIndex::max_node_keys);
        if (inner) {
            EXPECT_GT(n, 0u);
        }
        for (size_t i = 0; i < n; ++i) {
            const int32_t key = int32_t(elem(keys, i));
            if (i > 0) {
                EXPECT_LT(int32_t(elem(keys, i - 1)), key);
            }
            const int64_t slot = elem(h, i + 1);
            if (inner) {
                EXPECT_EQ(check_node(NodeRef(slot), offset, path), key);
                continue;
            }
            // An odd slot is a row tagged in its lowest bit: 13 stands for row 6. An even slot is
            // a ref, to a nested index if the context flag is set and otherwise to a list of rows.
            if (slot & 1) {
                check_row(size_t(slot / 2), offset, key, path);
                continue;
            }
            path.emplace_back(offset, key);
            if (NodeHeader::get_context_flag(m_alloc.translate(NodeRef(slot)))) {
                EXPECT_LE(offset + 4, SearchIndex::max_key_offset);
                check_node(NodeRef(slot), offset + 4, path);
            }
            else {
                check_list(NodeRef(slot), offset, key, path);
            }
            path.pop_back();
        }
        return n ? int32_t(elem(keys, n - 1)) : 0;
    }

    void check_list(NodeRef ref, size_t offset, int32_t key, const std::vector<std::pair<size_t, int32_t>>& path)
    {
        BpTree<int64_t> list(m_alloc);
        list.init_from_ref(m_alloc, ref);
        EXPECT_GE(list.size(), 1u);
        for (size_t i = 0; i < list.size(); ++i) {
            const size_t row = size_t(list.get(i));
            check_row(row, offset, key, path);
            if (i == 0)
                continue;
            const size_t prev = size_t(list.get(i - 1));
            // check_row has already reported such a row; skipping it here keeps the comparison
            // inside the model.
            if (prev >= m_model.size() || row >= m_model.size())
                continue;
            const StringData a = view(m_model[prev]);
            const StringData b = view(m_model[row]);
            // While offset + 4 is still allowed, different values can be told apart by a deeper
            // index. At the last offset they share a list, which is why value order matters there.
            if (offset + 4 <= SearchIndex::max_key_offset) {
                EXPECT_EQ(a, b) << "a list above offset 200 holds one value";
            }
            EXPECT_FALSE(SearchIndex::value_less(b, a)) << "list in value order";
            if (a == b) {
                EXPECT_LT(prev, row) << "equal values in row order";
            }
        }
    }
};

} // namespace ombix::test

#endif
