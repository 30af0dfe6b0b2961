/*
 * Checks how a table schema is stored and kept consistent while columns are added, changed,
 * enumerated and erased. The tests look at it both through ColumnSpec accessors and at the raw top
 * node, whose slots appear as they are needed. The round-trip test takes one schema through a
 * fresh accessor, copy-on-write after a freeze, and a written copy, comparing Observed records
 * along the way. A RootSlot plays the parent that must receive the new ref whenever the top node
 * moves. Accessors do not free the nodes, so each test ends by destroying the tree through a plain
 * Array.
 */
#include "core/column/spec.hpp"

#include "test/support/column_test_util.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ombix;

namespace test_spec {
using ombix::test::MemoryWriter;
using ombix::test::RootSlot;
using ombix::test::TestAllocator;
using ombix::test::WrittenAllocator;

namespace {

constexpr size_t npos = Array::npos;

// Reads the stored node through the allocator, so the tests see the real slot count and not
// something an accessor remembers.
size_t top_size(const ColumnSpec& spec)
{
    return NodeHeader::get_size(spec.get_alloc().translate(spec.get_ref()));
}
int64_t top_elem(const ColumnSpec& spec, size_t i)
{
    return Array::get_from_header(spec.get_alloc().translate(spec.get_ref()), i);
}

struct Column {
    ColumnType type;
    std::string name; // empty for backlinks
    // An int, because combining flags with | gives an int and not the enum type.
    int attr;
};

/// Everything a reader of the schema can observe, as one comparable record.
struct Observed {
    std::vector<int> types;
    std::vector<std::string> names;
    std::vector<int> attrs;
    std::vector<size_t> link_targets;  // per column; npos for non-link columns
    std::vector<size_t> origin_columns; // per backlink column
    size_t public_count;
    bool strong;
    // Has to name every field: one that is added above but left out here would never be compared.
    bool operator==(const Observed& o) const
    {
        return types == o.types && names == o.names && attrs == o.attrs && link_targets == o.link_targets &&
               origin_columns == o.origin_columns && public_count == o.public_count && strong == o.strong;
    }
};

Observed observe(const ColumnSpec& spec)
{
    Observed o;
    o.public_count = spec.get_public_column_count();
    o.strong = spec.has_strong_link_columns();
    for (size_t i = 0; i < spec.get_column_count(); ++i) {
        const ColumnType t = spec.get_column_type(i);
        o.types.push_back(t);
        o.attrs.push_back(spec.get_column_attr(i));
        // Backlink columns come after the public ones and have no name, so names is shorter than
        // types when there are any.
        if (i < o.public_count)
            o.names.emplace_back(std::string(spec.get_column_name(i)));
        const bool link = t == col_type_Link || t == col_type_LinkList || t == col_type_BackLink;
        o.link_targets.push_back(link ? spec.get_link_target_table_index(i) : npos);
        if (t == col_type_BackLink)
            o.origin_columns.push_back(spec.get_backlink_origin_column(i));
    }
    return o;
}

} // namespace

TEST(ColumnSpec, NewSpecAndSlotGrowth)
{
    TestAllocator alloc;
    RootSlot slot;
    ColumnSpec spec(alloc);
    spec.set_parent(&slot, 0);
    spec.init(ColumnSpec::create_empty_spec(alloc));
    // Stored by hand this once; from here on the spec itself must write its new ref into the slot
    // when its top node moves, which the comparison further down confirms.
    slot.ref = spec.get_ref();
    EXPECT_EQ(top_size(spec), 3u);
    EXPECT_EQ(spec.get_column_count(), 0u);

    spec.insert_column(0, col_type_Int, "a", col_attr_None);
    EXPECT_EQ(top_size(spec), 3u) << "an Int column needs no subspecs";
    spec.insert_column(1, col_type_Link, "l", col_attr_StrongLinks);
    // Link columns need the subspecs node, so the top node grows from three slots to four.
    EXPECT_EQ(top_size(spec), 4u);
    EXPECT_TRUE(spec.has_strong_link_columns());
    spec.set_column_attr(1, col_attr_None); // weak
    EXPECT_FALSE(spec.has_strong_link_columns());

    // Erasing the last link column keeps an empty subspecs node.
    spec.erase_column(1);
    EXPECT_EQ(top_size(spec), 4u);
    // Slot 3 still refers to a real node of size 0. A zero ref would mean that there is no
    // subspecs node.
    const NodeRef subspecs = NodeRef(top_elem(spec, 3));
    ASSERT_NE(subspecs, 0u);
    EXPECT_EQ(NodeHeader::get_size(alloc.translate(subspecs)), 0u);
    EXPECT_EQ(slot.ref, spec.get_ref());

    Array top(alloc);
    top.init_from_ref(spec.get_ref());
    top.destroy_tree();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

TEST(ColumnSpec, EnumeratedStringInThreeSlotSpec)
{
    TestAllocator alloc;
    ColumnSpec spec(alloc);
    spec.init(ColumnSpec::create_empty_spec(alloc));
    spec.insert_column(0, col_type_String, "s", col_attr_None);
    spec.insert_column(1, col_type_String, "t", col_attr_Nullable);
    Array keys(alloc);
    keys.create();
    ArrayParent* parent = nullptr;
    size_t ndx = npos;
    spec.upgrade_string_to_enum(1, keys.get_ref(), parent, ndx);
    // Enumeration keys live in slot 4, so the top node goes from three slots straight to five, and
    // slot 3 is filled with 0 because no column here needs subspecs.
    EXPECT_EQ(top_size(spec), 5u);
    EXPECT_EQ(top_elem(spec, 3), 0);
    // The position counts enumerated columns, not all columns: column 1 is the first enumerated
    // one and gets 0.
    EXPECT_EQ(ndx, 0u);
    EXPECT_EQ(parent->get_child_ref(ndx), keys.get_ref());
    EXPECT_EQ(spec.get_column_type(1), col_type_StringEnum);
    // Enumeration is a storage matter: the public type remains String while the stored type
    // changes.
    EXPECT_EQ(spec.get_public_column_type(1), type_String);
    ArrayParent* p2 = nullptr;
    size_t n2 = npos;
    EXPECT_EQ(spec.get_enumkeys_ref(1, &p2, &n2), keys.get_ref());
    EXPECT_EQ(p2, parent);
    EXPECT_EQ(n2, 0u);

    // Re-attaching leaves the subspecs accessor detached: nothing to find.
    ColumnSpec again(alloc);
    EXPECT_TRUE(again.init_from_ref(spec.get_ref()));
    EXPECT_EQ(again.find_backlink_column(0, 0), npos);
    EXPECT_EQ(again.get_enumkeys_ref(1), keys.get_ref());

    // Erasing the enumerated column frees its key list.
    spec.erase_column(1);
    EXPECT_EQ(spec.get_column_count(), 1u);
    Array top(alloc);
    top.init_from_ref(spec.get_ref());
    top.destroy_tree();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

// A schema with every kind of column round-trips through re-attaching, through a
// commit (copy-on-write after the nodes became read-only) and through writing
// the node tree out as a file would hold it.
TEST(ColumnSpec, RoundTrip)
{
    TestAllocator alloc;
    RootSlot slot;
    // Held by pointer so that the accessor can be dropped near the end while the nodes stay
    // reachable through the slot.
    auto spec = std::make_unique<ColumnSpec>(alloc);
    spec->set_parent(&slot, 0);
    spec->init(ColumnSpec::create_empty_spec(alloc));
    slot.ref = spec->get_ref();

    const Column columns[] = {
        {col_type_Int, "id", col_attr_Indexed},
        {col_type_String, "name", col_attr_Nullable},
        {col_type_Link, "owner", col_attr_StrongLinks},
        {col_type_Int, "age", col_attr_Indexed | col_attr_Nullable},
        {col_type_Table, "items", col_attr_None},
        {col_type_Bool, "flag", col_attr_None},
        {col_type_LinkList, "friends", col_attr_None},
        {col_type_Timestamp, "when", col_attr_Nullable},
    };
    size_t n = 0;
    for (const Column& c : columns)
        spec->insert_column(n++, c.type, c.name, c.attr);
    spec->insert_column(n++, col_type_BackLink, StringData(), col_attr_None);
    spec->insert_column(n++, col_type_BackLink, StringData(), col_attr_None);
    // Target tables and origin columns are set after all the inserts, using the positions columns
    // have before "lines" goes in at position 1.
    spec->set_link_target_table_index(2, 3);
    spec->set_link_target_table_index(6, 0);
    spec->set_link_target_table_index(8, 5);
    spec->set_backlink_origin_column(8, 2);
    spec->set_link_target_table_index(9, 7);
    spec->set_backlink_origin_column(9, 4);

    // A subtable column inserted before existing subspec entries shifts them,
    // and a cached subtable schema accessor follows.
    ColumnSpec* items = spec->get_subspec_by_ndx(spec->get_subspec_ndx(4));
    items->insert_column(0, col_type_Double, "price", col_attr_None);
    spec->insert_column(1, col_type_Table, "lines", col_attr_None);
    // "items" moves from column 4 to 5, and its subspec entry from 1 to 2: "lines" now takes entry
    // 0 and the link "owner" entry 1.
    EXPECT_EQ(spec->get_subspec_ndx(5), 2u);
    EXPECT_EQ(spec->get_subspec_by_ndx(2), items);
    EXPECT_EQ(items->get_column_name(0), "price");
    // Writes through the pointer obtained before the shift. If the child still used its old
    // position, its new ref would land in the wrong entry; the fresh accessor below looks for
    // "qty" at entry 2 to rule that out.
    items->insert_column(1, col_type_Int, "qty", col_attr_None);
    ColumnSpec* lines = spec->get_subspec_by_ndx(0);
    lines->insert_column(0, col_type_String, "text", col_attr_None);

    const Observed expected = observe(*spec);
    EXPECT_EQ(expected.public_count, 9u);
    EXPECT_EQ(spec->get_column_count(), 11u);
    EXPECT_TRUE(expected.strong);
    EXPECT_EQ(spec->get_column_index("age"), 4u);
    EXPECT_EQ(spec->get_column_index("when"), 8u);
    EXPECT_EQ(spec->get_column_index(""), npos) << "backlinks have no name";
    EXPECT_EQ(spec->get_column_index("nope"), npos);
    // The origin column 2 belongs to the other table, so inserting a column here moves the
    // backlink from 8 to 9 but leaves the stored 2 alone.
    EXPECT_EQ(spec->find_backlink_column(5, 2), 9u);
    EXPECT_EQ(spec->find_backlink_column(7, 4), 10u);
    EXPECT_EQ(spec->find_backlink_column(7, 2), npos);
    EXPECT_EQ(spec->get_link_target_table_index(3), 3u);

    // Column ref positions: indexed columns are followed by their index root.
    const size_t positions[] = {0, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12};
    for (size_t i = 0; i < 11; ++i)
        EXPECT_EQ(spec->get_column_ndx_in_parent(i), positions[i]) << i;
    EXPECT_TRUE(spec->get_column_info(4).m_has_search_index);
    EXPECT_FALSE(spec->get_column_info(5).m_has_search_index);

    // Re-attach a fresh accessor.
    ColumnSpec again(alloc);
    ASSERT_TRUE(again.init_from_ref(slot.ref));
    EXPECT_TRUE(observe(again) == expected);
    EXPECT_EQ(again.get_subspec_by_ndx(2)->get_column_name(1), "qty");
    EXPECT_FALSE(again.init_from_ref(slot.ref)) << "already attached to that ref";

    // A commit; a second accessor of the committed version follows the changes
    // made through copy-on-write once it updates from its parent.
    alloc.freeze();
    const uint64_t old_baseline = alloc.get_baseline();
    ColumnSpec reader(alloc);
    reader.set_parent(&slot, 0);
    EXPECT_TRUE(reader.init_from_ref(slot.ref));
    EXPECT_EQ(reader.get_subspec_by_ndx(2)->get_column_count(), 2u);
    EXPECT_FALSE(reader.update_from_parent(old_baseline)) << "nothing moved";
    // One change is in the top-level schema and one in a nested one, so the reader has to refresh
    // its cached subspec as well as itself.
    spec->set_column_attr(0, col_attr_None);
    spec->get_subspec_by_ndx(2)->insert_column(2, col_type_Float, "w", col_attr_None);
    EXPECT_TRUE(alloc.frozen_blocks_unchanged());
    EXPECT_EQ(slot.ref, spec->get_ref());
    EXPECT_TRUE(reader.update_from_parent(old_baseline));
    EXPECT_EQ(reader.get_column_attr(0), col_attr_None);
    EXPECT_EQ(reader.get_subspec_by_ndx(2)->get_column_count(), 3u);

    // Written out and read back from the written bytes.
    MemoryWriter out;
    Array top(alloc);
    top.init_from_ref(slot.ref);
    const NodeRef written_ref = top.write_deep(out, false);
    WrittenAllocator written(out);
    ColumnSpec from_file(written);
    from_file.init_from_ref(written_ref);
    Observed after = observe(*spec);
    EXPECT_TRUE(observe(from_file) == after);
    EXPECT_EQ(from_file.get_subspec_by_ndx(2)->get_column_name(2), "w");
    // "lines" has not changed since the freeze, so finding it here shows that untouched nodes were
    // written too and not only the modified ones.
    EXPECT_EQ(from_file.get_subspec_by_ndx(0)->get_column_name(0), "text");

    // Erasing columns frees what they own; everything left is the schema tree.
    spec->erase_column(5); // subtable "items"
    spec->erase_column(1); // subtable "lines"
    // With both subtables gone "owner" is column 2 again and the first backlink column 7; their
    // targets must have followed the removed subspec entries.
    EXPECT_EQ(spec->get_link_target_table_index(2), 3u);
    EXPECT_EQ(spec->find_backlink_column(5, 2), 7u);
    spec->erase_column(spec->get_column_count() - 1);
    EXPECT_EQ(spec->find_backlink_column(7, 4), npos);
    spec.reset();
    top.init_from_ref(slot.ref);
    top.destroy_tree();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

} // namespace test_spec
