/*
 * Builds a small database whose table "a" has a column of each listed type and whose table "b" is
 * the target of its links, then checks that the contents survive being written, encrypted,
 * committed, compacted and reopened. The values are not stored as test data: fill() derives each
 * cell from its row number, and check() derives the same value again, so the two must change
 * together. The first two tests use this pair. The third keeps its own lists of expected values
 * and drives the commit steps by hand, to watch accessors that stay open across commits.
 */
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/group/group_writer.hpp"
#include "core/table/descriptor.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace ombix;

namespace test_group_all_types {
using ombix::util::File;
using ombix::_impl::GroupFriend;

namespace {

// Googletest makes a new fixture object for each test, so the tests never share a directory or a
// file name. Groups declared in a test body are destroyed before TearDown removes the directory.
class GroupAllTypesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/ombix_alltypes_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { util::remove_dir_recursive(m_dir); }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

// Forty rows take the nine kinds of mixed_of() through at least four rounds, and also cover the
// remainders by 2, 3, 4 and 5 that decide which cells stay null or empty.
constexpr size_t num_rows = 40;
// Must stay above 3, the longest link list fill() makes, for the targets within one list to be
// distinct.
constexpr size_t num_targets = 7;
const char key[64] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

// Used directly as column indexes, so the order must match the add_column calls in fill().
// c_nullable_int has to stay last, because check() takes the column count from it: 13 + 1 = 14.
enum Col : size_t {
    c_int,
    c_bool,
    c_float,
    c_double,
    c_string,
    c_enum,
    c_binary,
    c_timestamp,
    c_olddatetime,
    c_mixed,
    c_sub,
    c_link,
    c_list,
    c_nullable_int,
};

// Row 3 gives "s3" and row 4 gives 104 times 'e'. No two rows share a text, since the long ones
// differ in length; the lookup by string in check() depends on that.
std::string text(size_t r)
{
    // Some strings long enough for the long-string leaves.
    return r % 5 == 4 ? std::string(100 + r, char('a' + r % 26)) : "s" + std::to_string(r);
}

/// The mixed value of row `r`: every kind in turn, a subtable of its own as one.
Mixed mixed_of(size_t r, std::string& buffer)
{
    // The string and binary cases point into the caller's buffer, which must therefore outlive the
    // returned value and is overwritten by the next call.
    buffer = text(r);
    switch (r % 9) {
        case 0:
            return Mixed(int64_t(r) - 20);
        case 1:
            return Mixed(r % 2 == 0);
        case 2:
            return Mixed(StringData(buffer));
        case 3:
            return Mixed(BinaryData(buffer.data(), buffer.size()));
        // Only the tag is made here, for rows 4, 13, 22 and 31; fill() gives the cell's table its
        // column and rows afterwards.
        case 4:
            return Mixed(Mixed::SubtableTag());
        case 5:
            return Mixed(Mixed::OldDateTimeTag(), int64_t(r) * 1000);
        case 6:
            return Mixed(Timestamp(int64_t(r) - 30, int32_t(r)));
        case 7:
            return Mixed(float(r) / 4);
        default:
            return Mixed(-double(r) / 3);
    }
}

/// Fills table "a" with a column of every kind (plain, enumerated and long
/// strings, mixed cells of every kind, subtables, links and link lists into
/// table "b").
void fill(Group& g)
{
    // "b" comes first because the link columns of "a" need an existing target table.
    TableRef b = g.add_table("b");
    b->add_column(type_Int, "v");
    b->insert_empty_row(0, num_targets);
    for (size_t r = 0; r < num_targets; ++r)
        b->set_int(0, r, int64_t(r * 11));

    TableRef a = g.add_table("a");
    a->add_column(type_Int, "int");
    a->add_column(type_Bool, "bool");
    a->add_column(type_Float, "float");
    a->add_column(type_Double, "double");
    a->add_column(type_String, "string");
    a->add_column(type_String, "enum");
    a->add_column(type_Binary, "binary");
    a->add_column(type_Timestamp, "timestamp", true);
    a->add_column(type_OldDateTime, "olddatetime");
    a->add_column(type_Mixed, "mixed");
    // Set by the add_column call for "sub", then used to give the subtables their two columns
    // before any row exists.
    DescriptorRef sd;
    a->add_column(type_Table, "sub", &sd);
    sd->add_column(type_Int, "n");
    sd->add_column(type_String, "t");
    a->add_column_link(type_Link, "link", *b);
    a->add_column_link(type_LinkList, "list", *b);
    a->add_column(type_Int, "nullable_int", true);
    a->add_search_index(c_int);
    a->add_search_index(c_string);

    a->insert_empty_row(0, num_rows);
    std::string buffer;
    for (size_t r = 0; r < num_rows; ++r) {
        a->set_int(c_int, r, int64_t(r * r) - 100);
        a->set_bool(c_bool, r, r % 3 == 0);
        a->set_float(c_float, r, float(r) + 0.25f);
        a->set_double(c_double, r, double(r) * -1.5);
        a->set_string(c_string, r, text(r));
        a->set_string(c_enum, r, r % 2 ? "odd" : "even");
        const std::string bytes = text(r) + '\0';
        a->set_binary(c_binary, r, BinaryData(bytes.data(), bytes.size()));
        // Rows 0, 4, 8 and so on are left unset, and check() expects them to be null.
        if (r % 4)
            a->set_timestamp(c_timestamp, r, Timestamp(int64_t(r) * 100, int32_t(r)));
        a->set_int(c_olddatetime, r, int64_t(r) * 86400);
        a->set_mixed(c_mixed, r, mixed_of(r, buffer));
        // set_mixed has just turned this cell into a table, which starts without columns. Row 0 of
        // it keeps its default and row 1 gets the text.
        if (r % 9 == 4) {
            TableRef m = a->get_subtable(c_mixed, r);
            m->add_column(type_String, "x");
            m->insert_empty_row(0, 2);
            m->set_string(0, 1, text(r));
        }
        if (r % 3) {
            TableRef s = a->get_subtable(c_sub, r);
            // Between one and five rows: row 4 gets 5, row 5 gets 1. The number goes into the
            // first row and the text into the last, which are the same row when there is only one.
            s->insert_empty_row(0, r % 5 + 1);
            s->set_int(0, 0, int64_t(r));
            s->set_string(1, s->size() - 1, text(r));
        }
        if (r % 2)
            a->set_link(c_link, r, r % num_targets);
        // The list holds r % 4 targets in consecutive order, wrapping at num_targets: row 7 links
        // to 0, 1 and 2, row 8 to nothing.
        LinkViewRef list = a->get_linklist(c_list, r);
        for (size_t i = 0; i < r % 4; ++i)
            list->insert(i, (r + i) % num_targets);
        if (r % 3)
            a->set_int(c_nullable_int, r, -int64_t(r));
    }
    // Runs once the values are in place. check() requires "enum", with its two distinct strings,
    // to have become an enumerated column by then.
    a->optimize(true);
}

// An ASSERT that fails returns from this function only; the calling test goes on, with the failure
// recorded. Nothing is modified here, although the group is taken as non-const.
void check(Group& g)
{
    TableRef b = g.get_table_by_name("b");
    TableRef a = g.get_table_by_name("a");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(b->size(), num_targets);
    ASSERT_EQ(a->size(), num_rows);
    ASSERT_EQ(a->get_column_count(), size_t(c_nullable_int) + 1);
    EXPECT_TRUE(a->has_search_index(c_int));
    EXPECT_TRUE(a->has_search_index(c_string));
    EXPECT_EQ(a->get_spec().get_column_type(c_enum), col_type_StringEnum);
    std::string buffer;
    for (size_t r = 0; r < num_rows; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_EQ(a->get_int(c_int, r), int64_t(r * r) - 100);
        EXPECT_EQ(a->get_bool(c_bool, r), r % 3 == 0);
        // Exact comparison is fine here, as these small multiples of a quarter and of a half have
        // exact binary forms.
        EXPECT_EQ(a->get_float(c_float, r), float(r) + 0.25f);
        EXPECT_EQ(a->get_double(c_double, r), double(r) * -1.5);
        EXPECT_EQ(a->get_string(c_string, r), text(r));
        // The column is indexed, so this also tests that the index came back with the data. It can
        // expect exactly r because the texts are distinct.
        EXPECT_EQ(a->find_first_string(c_string, text(r)), r);
        EXPECT_EQ(a->get_string(c_enum, r), r % 2 ? "odd" : "even");
        // The trailing zero byte counts towards the size, so row 3 is three bytes long; a binary
        // value cut at its first zero would fail.
        const std::string bytes = text(r) + '\0';
        EXPECT_EQ(a->get_binary(c_binary, r), BinaryData(bytes.data(), bytes.size()));
        if (r % 4)
            EXPECT_EQ(a->get_timestamp(c_timestamp, r), Timestamp(int64_t(r) * 100, int32_t(r)));
        else
            EXPECT_TRUE(a->is_null(c_timestamp, r));
        EXPECT_EQ(a->get_int(c_olddatetime, r), int64_t(r) * 86400);

        // `want` may refer to `buffer`, so the buffer must not be refilled before the comparisons
        // below are done.
        const Mixed want = mixed_of(r, buffer);
        const Mixed got = a->get_mixed(c_mixed, r);
        // Fatal, because the switch reads `got` with the getter that fits the type of `want`.
        ASSERT_EQ(got.get_type(), want.get_type());
        switch (want.get_type()) {
            case type_Int:
            case type_OldDateTime:
                EXPECT_EQ(got.get_int(), want.get_int());
                break;
            case type_Bool:
                EXPECT_EQ(got.get_bool(), want.get_bool());
                break;
            case type_String:
                EXPECT_EQ(got.get_string(), want.get_string());
                break;
            case type_Binary:
                EXPECT_EQ(got.get_binary(), want.get_binary());
                break;
            case type_Timestamp:
                EXPECT_EQ(got.get_timestamp(), want.get_timestamp());
                break;
            case type_Float:
                EXPECT_EQ(got.get_float(), want.get_float());
                break;
            case type_Double:
                EXPECT_EQ(got.get_double(), want.get_double());
                break;
            case type_Table: {
                TableRef m = a->get_subtable(c_mixed, r);
                ASSERT_TRUE(m);
                ASSERT_EQ(m->get_column_count(), 1u);
                ASSERT_EQ(m->size(), 2u);
                EXPECT_EQ(m->get_string(0, 1), text(r));
                break;
            }
            default:
                ADD_FAILURE();
        }

        TableRef s = a->get_subtable(c_sub, r);
        ASSERT_EQ(s->get_column_count(), 2u);
        ASSERT_EQ(s->size(), r % 3 ? r % 5 + 1 : 0);
        if (r % 3) {
            EXPECT_EQ(s->get_int(0, 0), int64_t(r));
            EXPECT_EQ(s->get_string(1, s->size() - 1), text(r));
        }
        EXPECT_EQ(a->get_link(c_link, r), r % 2 ? r % num_targets : Table::npos);
        LinkViewRef list = a->get_linklist(c_list, r);
        ASSERT_EQ(list->size(), r % 4);
        for (size_t i = 0; i < r % 4; ++i)
            EXPECT_EQ(list->get(i), (r + i) % num_targets);
        if (r % 3)
            EXPECT_EQ(a->get_optional_int(c_nullable_int, r), util::Optional<int64_t>(-int64_t(r)));
        else
            EXPECT_TRUE(a->is_null(c_nullable_int, r));
    }
    // Counts the odd rows with r % 7 == 1, which are 1, 15 and 29, so three. Links from the list
    // column are not part of this backlink count.
    size_t links_to_1 = 0;
    for (size_t r = 1; r < num_rows; r += 2)
        links_to_1 += r % num_targets == 1;
    EXPECT_EQ(b->get_backlink_count_from(1, *a, c_link), links_to_1);
}

} // namespace

// A file holding a column of every kind comes back the same from the streaming
// form, plain and encrypted, and from a shared session's commit.
TEST_F(GroupAllTypesTest, EveryColumnTypeRoundTrips)
{
    {
        Group g(path("source.ombix"), nullptr, Group::mode_ReadWrite);
        fill(g);
        // Checked before writing too, so that a failure further down points at the written files
        // and not at fill().
        check(g);
        g.write_to_file(path("plain.ombix"));
        g.write_to_file(path("encrypted.ombix"), key);
    }
    {
        Group plain(path("plain.ombix"));
        check(plain);
    }
    {
        Group encrypted(path("encrypted.ombix"), key);
        check(encrypted);
    }
    // The cast gives both list elements the type const char*; a bare nullptr beside the array
    // would leave `auto` without a single type to deduce.
    for (const char* k : {static_cast<const char*>(nullptr), key}) {
        SCOPED_TRACE(k ? "encrypted session" : "plain session");
        const std::string p = path(k ? "shared_enc.ombix" : "shared.ombix");
        SharedGroup::OpenOptions options;
        options.encryption_key = k;
        {
            // The session ends with this block, so the one below reads what was committed to the
            // file.
            SharedGroup sg(p, false, options);
            fill(sg.begin_write());
            sg.commit();
        }
        SharedGroup sg(p, true, options);
        check(const_cast<Group&>(sg.begin_read()));
        sg.end_read();
    }
}

// A file that went through many versions, each freeing what the previous one
// wrote, shrinks when compacted and keeps every row, subtables included.
TEST_F(GroupAllTypesTest, CompactionShrinksAFileWithManyFreedVersions)
{
    const std::string p = path("compact.ombix");
    SharedGroup sg(p);
    {
        fill(sg.begin_write());
        sg.commit();
    }
    for (int v = 0; v < 60; ++v) {
        Group& g = sg.begin_write();
        TableRef a = g.get_table_by_name("a");
        // Rewrite and grow then shrink a scratch table; the data of "a" is
        // rewritten in place with its own values.
        TableRef scratch = g.get_or_add_table("scratch");
        if (scratch->get_column_count() == 0)
            scratch->add_column(type_String, "x");
        // Adds 200 strings of 200 bytes, 40,000 bytes a round. Even rounds keep them and odd
        // rounds clear the table, so it swings between 200 rows and none.
        scratch->insert_empty_row(0, 200);
        for (size_t r = 0; r < 200; ++r)
            scratch->set_string(0, r, std::string(200, char('a' + (v + r) % 26)));
        if (v % 2)
            scratch->clear();
        for (size_t r = 0; r < num_rows; ++r) {
            a->set_int(c_int, r, a->get_int(c_int, r));
            TableRef s = a->get_subtable(c_sub, r);
            if (s->size() > 0)
                s->set_int(0, 0, s->get_int(0, 0));
        }
        sg.commit();
    }
    {
        Group& g = sg.begin_write();
        // Round 59 is odd and already left the table empty; clearing it again keeps the size
        // comparison independent of the number of rounds.
        g.get_table_by_name("scratch")->clear();
        sg.commit();
    }
    const uint64_t before = File(p).get_size();
    ASSERT_TRUE(sg.compact());
    const uint64_t after = File(p).get_size();
    EXPECT_LT(after * 2, before) << before << " -> " << after;
    check(const_cast<Group&>(sg.begin_read()));
    sg.end_read();
    // The compacted file takes new commits and reopens.
    {
        Group& g = sg.begin_write();
        // Row 0 has an empty subtable, because 0 % 3 is 0, so one insertion gives the size of 1
        // expected below. It must follow the last check(), which expects that subtable to be
        // empty.
        g.get_table_by_name("a")->get_subtable(c_sub, 0)->insert_empty_row(0);
        sg.commit();
    }
    SharedGroup other(p);
    EXPECT_EQ(const_cast<Group&>(other.begin_read()).get_table_by_name("a")->get_subtable_size(c_sub, 0), 1u);
}

// Held accessors of a subtable, a subtable inside it and a table in a mixed cell
// keep working across commits (every node they read moves into the file, and
// later changes copy it again), also when the subtables' schema changes in
// between; the file then reopens with what they wrote.
TEST_F(GroupAllTypesTest, HeldSubtablesFollowCommitsThroughTheWriter)
{
    const std::string p = path("held.ombix");
    // Mirror what the three held tables should contain. After version 4 they are {0, 2, 3, 4}, {4,
    // 3, 2} and {-2, -3, -4}.
    std::vector<int64_t> sub_values, nested_values, mixed_values;
    size_t sub_columns = 2;
    auto expect_held = [&](Table& sub, Table& nested, Table& mixed) {
        ASSERT_TRUE(sub.is_attached() && nested.is_attached() && mixed.is_attached());
        ASSERT_EQ(sub.get_column_count(), sub_columns);
        ASSERT_EQ(sub.size(), sub_values.size());
        for (size_t r = 0; r < sub_values.size(); ++r)
            EXPECT_EQ(sub.get_int(0, r), sub_values[r]);
        ASSERT_EQ(nested.size(), nested_values.size());
        for (size_t r = 0; r < nested_values.size(); ++r)
            EXPECT_EQ(nested.get_int(0, r), nested_values[r]);
        ASSERT_EQ(mixed.size(), mixed_values.size());
        for (size_t r = 0; r < mixed_values.size(); ++r)
            EXPECT_EQ(mixed.get_int(0, r), mixed_values[r]);
    };
    {
        Group g{Group::SharedTag()};
        // Does by hand what opening a session involves: the allocator attaches the file first, and
        // the group is then attached to the top ref and file size obtained from it.
        SlabAlloc& alloc = GroupFriend::get_alloc(g);
        SlabAlloc::AttachOptions options;
        options.is_shared = true;
        options.session_initiator = true;
        NodeRef top_ref = alloc.attach_file(p, options);
        size_t file_size = size_t(alloc.get_baseline());
        g.set_file_format_version(9);
        g.attach_shared(top_ref, file_size, true);

        TableRef t = g.add_table("t");
        DescriptorRef sd, nd;
        t->add_column(type_Table, "sub", &sd);
        t->add_column(type_Mixed, "m");
        sd->add_column(type_Int, "v");
        sd->add_column(type_Table, "nested", &nd);
        nd->add_column(type_Int, "w");
        t->insert_empty_row(0, 3);
        t->set_mixed(1, 2, Mixed(Mixed::SubtableTag()));
        TableRef sub = t->get_subtable(0, 1);
        sub->insert_empty_row(0);
        sub_values.push_back(0);
        TableRef nested = sub->get_subtable(1, 0);
        TableRef mixed = t->get_subtable(1, 2);
        mixed->add_column(type_Int, "x");
        for (uint64_t version = 2; version < 10; ++version) {
            SCOPED_TRACE("version " + std::to_string(version));
            const int64_t v = int64_t(version);
            // Rows are appended, so row 0 of `sub`, whose cell holds `nested`, never moves.
            // `nested` grows at the front instead, which shifts its existing rows on every round.
            sub->insert_empty_row(sub->size());
            sub->set_int(0, sub->size() - 1, v);
            sub_values.push_back(v);
            nested->insert_empty_row(0);
            nested->set_int(0, 0, v);
            nested_values.insert(nested_values.begin(), v);
            mixed->insert_empty_row(mixed->size());
            mixed->set_int(0, mixed->size() - 1, -v);
            mixed_values.push_back(-v);
            // Happens at versions 3, 6 and 9, taking the subtables from 2 columns to 5. The held
            // `sub` must report the new count after the commit.
            if (version % 3 == 0) {
                // Through a subdescriptor fetched again: a commit that moved the
                // schema detaches the ones held before.
                t->get_subdescriptor(0)->add_column(type_String, "e" + std::to_string(version));
                ++sub_columns;
            }
            // The order matters: the data is written before the header is switched to its top ref,
            // so the header never names a top that is not yet written. The group then moves to
            // that same ref and the new file size.
            GroupWriter writer(g);
            writer.set_versions(version, version - 1);
            top_ref = writer.write_commit_data();
            writer.switch_header(top_ref);
            file_size = size_t(writer.get_file_size());
            alloc.rebuild_free_lists();
            g.update_refs_after_commit(top_ref, file_size);
            expect_held(*sub, *nested, *mixed);
            // Compares addresses: fetching the subtable again must give the very accessor that is
            // held, not a second one for the same data.
            EXPECT_EQ(t->get_subtable(0, 1).get(), sub.get());
            EXPECT_EQ(t->get_subtable(0, 1)->get_subtable(1, 0).get(), nested.get());
        }
        // The TableRefs keep the accessor objects alive after detaching, which is why they can
        // still be asked whether they are attached.
        g.detach_table_accessors();
        EXPECT_FALSE(sub->is_attached());
        EXPECT_FALSE(nested->is_attached());
        EXPECT_FALSE(mixed->is_attached());
    }
    Group reopened(p);
    TableRef t = reopened.get_table_by_name("t");
    TableRef sub = t->get_subtable(0, 1);
    TableRef nested = sub->get_subtable(1, 0);
    TableRef mixed = t->get_subtable(1, 2);
    // Uses the same lists on freshly opened accessors: 9 rows in `sub`, 8 each in `nested` and
    // `mixed`, and 5 columns.
    expect_held(*sub, *nested, *mixed);
}

} // namespace test_group_all_types
