#include "core/column/column_string_enum.hpp"

#include "core/column/spec.hpp"
#include "core/exceptions.hpp"

#include "test/support/index_test_util.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

using namespace ombix;
using namespace ombix::test;

namespace test_column_string_enum {

namespace {

constexpr size_t npos = Array::npos;

/// The column-refs node of a table as far as one column needs it: the
/// column's root at 0, its search index root at 1.
struct RefSlots : ArrayParent {
    NodeRef refs[2] = {};
    void update_child_ref(size_t ndx, NodeRef ref) override { refs[ndx] = ref; }
    NodeRef get_child_ref(size_t ndx) const noexcept override { return refs[ndx]; }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t ndx) const noexcept override { return {0, ndx}; }
};

/// An enumerated column made the way a table's optimise makes one: a string
/// column is enumerated, the new column takes over its index, the string
/// column's nodes are freed.
struct EnumFixture {
    TestAllocator alloc;
    RefSlots columns;
    RefSlots keys_slot;
    std::unique_ptr<StringEnumColumn> col;

    EnumFixture(const Model& values, bool nullable, bool indexed)
    {
        columns.refs[0] = StringColumn::create(alloc);
        StringColumn strings(alloc, columns.refs[0], nullable);
        strings.set_parent(&columns, 0);
        for (const Value& v : values)
            strings.add(view(v));
        if (indexed)
            strings.create_search_index()->set_parent(&columns, 1);
        NodeRef keys_ref, key_indexes_ref;
        EXPECT_TRUE(strings.auto_enumerate(keys_ref, key_indexes_ref, true));
        keys_slot.refs[0] = keys_ref;
        col = std::make_unique<StringEnumColumn>(alloc, key_indexes_ref, keys_ref, nullable, 0);
        col->set_parent(&columns, 0);
        col->get_keys().set_parent(&keys_slot, 0);
        if (indexed)
            col->install_search_index(strings.release_search_index());
        strings.destroy();
        columns.refs[0] = key_indexes_ref;
    }

    std::vector<Value> keys() const
    {
        std::vector<Value> out;
        for (size_t i = 0; i < col->get_keys().size(); ++i)
            out.push_back(owned(col->get_keys().get(i)));
        return out;
    }
};

void expect_rows(const StringEnumColumn& c, const Model& model)
{
    ASSERT_EQ(c.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(owned(c.get(i)), model[i]) << "row " << i;
        ASSERT_EQ(c.is_null(i), !model[i]) << "row " << i;
    }
}

TEST(StringEnumColumn, MadeFromAStringColumn)
{
    struct Case {
        bool nullable;
        Model rows;
        std::vector<Value> keys;
        std::vector<int64_t> key_indexes;
    };
    const Case cases[] = {
        {true, {Value(), "x", Value()}, {Value(), "x"}, {0, 1, 0}},
        {false, {"b", "a", "b"}, {"a", "b"}, {1, 0, 1}},
        {false, {"a", "\xC3\xA9", "", "a"}, {"", "\xC3\xA9", "a"}, {2, 1, 0, 2}}, // prefix first, signed bytes
    };
    for (const Case& c : cases) {
        EnumFixture f(c.rows, c.nullable, false);
        expect_rows(*f.col, c.rows);
        EXPECT_EQ(f.keys(), c.keys);
        for (size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(f.col->IntegerColumn::get(i), c.key_indexes[i]);
        f.col->destroy();
        EXPECT_EQ(f.alloc.live_writable(), 0u);
    }
}

TEST(StringEnumColumn, KeysOnlyGrow)
{
    EnumFixture f({"b", "a", "b"}, false, true);
    StringEnumColumn& c = *f.col;

    // A new string is appended as a key with the old key count as its index.
    c.set(1, "c");
    EXPECT_EQ(c.IntegerColumn::get(1), 2);
    EXPECT_EQ(f.keys(), (std::vector<Value>{"a", "b", "c"}));
    EXPECT_EQ(c.get_key_ndx("c"), 2u);
    EXPECT_EQ(c.get_key_ndx(""), npos); // never held
    EXPECT_EQ(c.find_first("a"), npos);

    // No key for no rows; swapping equal strings changes nothing.
    c.insert(1, "zzz", 0);
    c.insert_rows(0, 0, 3, false);
    EXPECT_EQ(f.keys().size(), 3u);
    c.swap_rows(0, 2);
    expect_rows(c, {"b", "c", "b"});
    IndexChecker(f.alloc, {"b", "c", "b"}).check(*c.get_search_index());

    // Erasing every row and clearing leave the keys.
    c.erase_rows(0, 3, 3, false);
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(f.keys().size(), 3u);
    c.add("d");
    c.clear(1, false);
    EXPECT_EQ(f.keys(), (std::vector<Value>{"a", "b", "c", "d"}));
    EXPECT_EQ(c.find_first("d"), npos);

    c.destroy();
    EXPECT_EQ(f.alloc.live_writable(), 0u);
}

// The integer operations the column inherits (the query engine reads key
// indexes through them) work on key indexes alone, with or without a search
// index over the strings, and leave that index as it was.
TEST(StringEnumColumn, InheritedIntegerOperationsSeeKeyIndexes)
{
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "indexed" : "not indexed");
        const Model rows = {"b", "a", "b", "c"}; // keys a, b, c
        EnumFixture f(rows, false, indexed);
        StringEnumColumn& c = *f.col;
        IntegerColumn& keys = c;
        EXPECT_EQ(keys.find_first(1), 0u);
        EXPECT_EQ(keys.find_first(0), 1u);
        EXPECT_EQ(keys.find_first(2), 3u);
        EXPECT_EQ(keys.find_first(1, 1), 2u);
        EXPECT_EQ(keys.find_first(3), npos);

        keys.set(2, 1); // the key the row holds
        keys.insert(npos, 0);
        EXPECT_EQ(keys.size(), 5u);
        EXPECT_EQ(c.get(4), "a");
        if (indexed) {
            IndexChecker(f.alloc, rows).check(*c.get_search_index());
            EXPECT_EQ(c.find_first("b"), 0u);
        }
        c.destroy();
        EXPECT_EQ(f.alloc.live_writable(), 0u);
    }
}

TEST(StringEnumColumn, NullIntoNonNullableChangesNothing)
{
    EnumFixture f({"a", "b"}, false, true);
    StringEnumColumn& c = *f.col;
    const NodeRef keys_ref = c.get_keys().get_ref();
    try {
        c.set_null(0);
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::column_not_nullable);
    }
    EXPECT_THROW(c.set(1, StringData()), LogicError);
    EXPECT_EQ(c.get_keys().get_ref(), keys_ref);
    EXPECT_EQ(f.keys().size(), 2u);
    expect_rows(c, {"a", "b"});
    IndexChecker(f.alloc, {"a", "b"}).check(*c.get_search_index());
    EXPECT_FALSE(c.is_nullable());
    EXPECT_EQ(c.find_first(StringData()), npos);

    // Default rows of a non-nullable column are empty strings, and found as such.
    c.insert_rows(1, 2, 2, true);
    expect_rows(c, {"a", "", "", "b"});
    EXPECT_EQ(c.find_first(""), 1u);
    EXPECT_EQ(c.find_first("", 2), 2u);
    c.destroy();
}

TEST(StringEnumColumn, CompareValues)
{
    EnumFixture f({Value(), "a", "b", "a"}, true, false);
    const StringEnumColumn& c = *f.col;
    EXPECT_EQ(c.compare_values(0, 1), 1);
    EXPECT_EQ(c.compare_values(1, 0), -1);
    EXPECT_EQ(c.compare_values(0, 0), 0);
    EXPECT_EQ(c.compare_values(1, 3), 0);
    EXPECT_EQ(c.compare_values(1, 2), 1);
    EXPECT_EQ(c.compare_values(2, 1), -1);
    f.col->destroy();
}

Value random_value(std::mt19937_64& rng, bool nullable)
{
    // A small pool (so keys repeat) that also holds values long enough to turn
    // the key list's leaf medium and long.
    static const char* const pool[] = {"", "a", "b", "ab", "alpha", "\xC3\xA9t\xC3\xA9", "sixteen bytes!!!"};
    const unsigned r = unsigned(rng() % 100);
    if (nullable && r < 8)
        return Value();
    if (r < 12)
        return std::string(20 + rng() % 60, char('k' + rng() % 3));
    if (r < 16)
        return "new " + std::to_string(rng() % 40);
    return std::string(pool[rng() % std::size(pool)]);
}

void check_against_model(const EnumFixture& f, const Model& model, std::mt19937_64& rng)
{
    const StringEnumColumn& c = *f.col;
    expect_rows(c, model);
    // Keys are distinct; every row's key index names its string.
    const std::vector<Value> keys = f.keys();
    EXPECT_EQ(std::set<Value>(keys.begin(), keys.end()).size(), keys.size());
    for (size_t i = 0; i < model.size(); i += 7)
        EXPECT_EQ(keys[size_t(c.IntegerColumn::get(i))], model[i]);
    if (c.has_search_index())
        IndexChecker(const_cast<TestAllocator&>(f.alloc), model).check(*c.get_search_index());
    for (int probe = 0; probe < 12; ++probe) {
        const Value v = probe % 2 && !model.empty() ? model[rng() % model.size()] : random_value(rng, c.is_nullable());
        const std::vector<size_t> all = scan_all(model, v);
        EXPECT_EQ(c.find_first(view(v)), all.empty() ? npos : all.front());
        const size_t begin = model.empty() ? 0 : rng() % model.size();
        const size_t end = begin + (model.size() - begin) / 2;
        auto in_range = std::lower_bound(all.begin(), all.end(), begin);
        EXPECT_EQ(c.find_first(view(v), begin, end), in_range != all.end() && *in_range < end ? *in_range : npos);
        const size_t key = c.get_key_ndx(view(v));
        if (key == npos) {
            EXPECT_TRUE(all.empty());
        }
        else {
            EXPECT_EQ(keys[key], v);
        }
        if (c.has_search_index()) {
            EXPECT_EQ(index_no_copy(*c.get_search_index(), const_cast<TestAllocator&>(f.alloc), v), all);
        }
    }
}

// The enumerated column against std::vector<std::optional<std::string>>
// through random inserts, sets, erases, moves and swaps that cross leaf splits
// of the key-index tree, with and without a search index, and back to a plain
// string column at the end.
TEST(StringEnumColumn, DifferentialAgainstVector)
{
    for (bool nullable : {true, false}) {
        for (bool indexed : {false, true}) {
            const uint64_t seed = test_seed();
            SCOPED_TRACE("seed " + std::to_string(seed) + (nullable ? " nullable" : "") +
                         (indexed ? " indexed" : ""));
            std::mt19937_64 rng(seed);
            Model model;
            for (int i = 0; i < 40; ++i)
                model.push_back(random_value(rng, nullable));
            EnumFixture f(model, nullable, indexed);
            StringEnumColumn& c = *f.col;
            const Value default_value = nullable ? Value() : Value(std::string());
            size_t key_count = f.keys().size();
            bool saw_inner = false;

            for (int step = 0; step < 2500; ++step) {
                const size_t n = model.size();
                const unsigned op = unsigned(rng() % 100);
                Value v = random_value(rng, nullable);
                if (!nullable && !v)
                    v = std::string();
                if (n == 0 || op < (n < 1800 ? 40u : 20u)) {
                    const size_t row = rng() % (n + 1);
                    const size_t count = 1 + rng() % 4;
                    c.insert(row, view(v), count);
                    model.insert(model.begin() + long(row), count, v);
                }
                else if (op < 45) {
                    const size_t row = rng() % (n + 1);
                    c.insert_rows(row, 2, n, false);
                    model.insert(model.begin() + long(row), 2, default_value);
                }
                else if (op < 65) {
                    const size_t row = rng() % n;
                    c.set(row, view(v));
                    model[row] = v;
                }
                else if (op < 72) {
                    // A row's own value copied onto another row.
                    const size_t from = rng() % n, to = rng() % n;
                    c.set(to, c.get(from));
                    model[to] = model[from];
                }
                else if (op < 84) {
                    const size_t row = rng() % n;
                    const size_t count = std::min<size_t>(1 + rng() % 3, n - row);
                    c.erase_rows(row, count, n, false);
                    model.erase(model.begin() + long(row), model.begin() + long(row + count));
                }
                else if (op < 92) {
                    const size_t row = rng() % n;
                    c.move_last_row_over(row, n, false);
                    model[row] = model[n - 1];
                    model.pop_back();
                }
                else if (op < 99) {
                    const size_t a = rng() % n, b = rng() % n;
                    c.swap_rows(a, b);
                    std::swap(model[a], model[b]);
                }
                if (step == 300) {
                    c.clear(model.size(), false);
                    model.clear();
                }
                ASSERT_EQ(c.size(), model.size());
                ASSERT_EQ(f.columns.refs[0], c.get_ref());
                ASSERT_EQ(f.keys_slot.refs[0], c.get_keys().get_ref());
                ASSERT_GE(f.keys().size(), key_count);
                key_count = f.keys().size();
                saw_inner |= c.get_root_array().is_inner_bptree_node();
                if (step % 250 == 249)
                    check_against_model(f, model, rng);
            }
            check_against_model(f, model, rng);
            EXPECT_TRUE(saw_inner);

            // Back to a plain string column, in another allocator.
            TestAllocator other;
            const NodeHandle copy = c.clone_deep(other);
            StringColumn strings(other, copy.m_ref, nullable);
            ASSERT_EQ(strings.size(), model.size());
            for (size_t i = 0; i < model.size(); ++i)
                ASSERT_EQ(owned(strings.get(i)), model[i]) << "row " << i;
            strings.destroy();
            EXPECT_EQ(other.live_writable(), 0u);

            c.destroy();
            EXPECT_EQ(f.alloc.live_writable(), 0u);
        }
    }
}

// What a table does: two string columns of one schema are enumerated, the later
// one first, so the earlier one's keys go in front of the later one's; the
// accessors follow through adjust_keys_ndx_in_parent and refresh_accessor_tree.
TEST(StringEnumColumn, KeysFollowTheirPlaceInTheSpec)
{
    TestAllocator alloc;
    ColumnSpec spec(alloc);
    spec.init(ColumnSpec::create_empty_spec(alloc));
    spec.insert_column(0, col_type_String, "a", 0);
    spec.insert_column(1, col_type_String, "b", 0);
    Array column_refs(alloc);
    column_refs.create(Array::NodeType::has_refs);
    std::unique_ptr<StringEnumColumn> cols[2];

    auto enumerate = [&](size_t col, std::vector<const char*> values) {
        StringColumn strings(alloc, StringColumn::create(alloc), false);
        for (const char* v : values)
            strings.add(v);
        NodeRef keys_ref, key_indexes_ref;
        ASSERT_TRUE(strings.auto_enumerate(keys_ref, key_indexes_ref, false));
        strings.destroy();
        ArrayParent* keys_parent;
        size_t keys_ndx;
        spec.upgrade_string_to_enum(col, keys_ref, keys_parent, keys_ndx);
        for (size_t later = col + 1; later < 2; ++later) {
            if (cols[later])
                cols[later]->adjust_keys_ndx_in_parent(1);
        }
        cols[col] = std::make_unique<StringEnumColumn>(alloc, key_indexes_ref, keys_ref, false, col);
        column_refs.set(col, int64_t(key_indexes_ref));
        cols[col]->set_parent(&column_refs, col);
        cols[col]->get_keys().set_parent(keys_parent, keys_ndx);
    };
    column_refs.insert(0, 0);
    column_refs.insert(1, 0);
    enumerate(1, {"y", "x", "y", "y"});
    enumerate(0, {"p", "p", "q", "p"});
    EXPECT_EQ(cols[1]->get_keys().get_ndx_in_parent(), 1u);

    // A new key written through column 1 lands in column 1's key list.
    cols[1]->set(0, "z");
    EXPECT_EQ(spec.get_enumkeys_ref(1), cols[1]->get_keys().get_ref());
    EXPECT_EQ(spec.get_enumkeys_ref(0), cols[0]->get_keys().get_ref());

    // Another accessor of column 1 (stale place in the schema) refreshes itself.
    StringEnumColumn again(alloc, NodeRef(column_refs.get(1)), spec.get_enumkeys_ref(0), false);
    again.set_parent(&column_refs, 1);
    ArrayParent* keys_parent;
    spec.get_enumkeys_ref(1, &keys_parent);
    again.get_keys().set_parent(keys_parent, 0);
    again.refresh_accessor_tree(1, spec);
    EXPECT_EQ(again.get_keys().get_ndx_in_parent(), 1u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(again.get(i), cols[1]->get(i));
    EXPECT_EQ(again.get(0), "z");

    // The key-index trees hang under the column refs, the key lists under the schema.
    column_refs.destroy_tree();
    Array top(alloc);
    top.init_from_ref(spec.get_ref());
    top.destroy_tree();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

} // namespace

} // namespace test_column_string_enum
