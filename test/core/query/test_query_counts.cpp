#include "core/exceptions.hpp"
#include "core/group/group_shared.hpp"
#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_compare.hpp"
#include "core/query/query_description.hpp"
#include "core/query/query_link_count.hpp"
#include "core/query/query_size.hpp"
#include "core/query/query_sub_columns.hpp"
#include "core/query/query_subquery_count.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/query_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

using namespace ombix;

namespace test_query_counts {

namespace {

constexpr size_t npos = size_t(-1);

// Person: name, age, photo, items (list of Item), best (link to Item).
// Item: price (double), qty (int), weight (float), big (int), owner (link to
// Person), parts (list of Item).
enum PersonCol : size_t { p_name, p_age, p_photo, p_items, p_best };
enum ItemCol : size_t { i_price, i_qty, i_weight, i_big, i_owner, i_parts };

void make_schema(Group& g)
{
    TableRef person = g.add_table("Person");
    TableRef item = g.add_table("Item");
    person->add_column(type_String, "name", true);
    person->add_column(type_Int, "age");
    person->add_column(type_Binary, "photo", true);
    person->add_column_link(type_LinkList, "items", *item);
    person->add_column_link(type_Link, "best", *item);
    item->add_column(type_Double, "price", true);
    item->add_column(type_Int, "qty", true);
    item->add_column(type_Float, "weight", true);
    item->add_column(type_Int, "big");
    item->add_column_link(type_Link, "owner", *person);
    item->add_column_link(type_LinkList, "parts", *item);
}

void append(const LinkViewRef& list, size_t target)
{
    list->insert(list->size(), target);
}

/// Items 0..5 priced 2 r (item 5: null), qty r (item 2: null), weight as the
/// row's list below, owned by person r % 3 (item 5 by none); item 0's parts
/// are items 3 and 4, item 1's item 0 twice.
/// Persons: 0 "Ann" lists items 1, 4, 1; 1 "" lists none; 2 null name lists
/// 5; 3 "\xc3\xa6" lists 0, 3, 2. Person r's best item is r (person 2: none).
void fill(Group& g)
{
    TableRef person = g.get_table_by_name("Person");
    TableRef item = g.get_table_by_name("Item");
    person->insert_empty_row(0, 4);
    item->insert_empty_row(0, 6);
    for (size_t r = 0; r < 6; ++r) {
        if (r != 5)
            item->set_double(i_price, r, 2.0 * double(r));
        if (r != 2)
            item->set_int(i_qty, r, int64_t(r));
        item->set_float(i_weight, r, float(r));
        if (r != 5)
            item->set_link(i_owner, r, r % 3);
    }
    append(item->get_linklist(i_parts, 0), 3);
    append(item->get_linklist(i_parts, 0), 4);
    append(item->get_linklist(i_parts, 1), 0);
    append(item->get_linklist(i_parts, 1), 0);
    const char* names[] = {"Ann", "", nullptr, "\xc3\xa6"};
    const std::vector<size_t> lists[] = {{1, 4, 1}, {}, {5}, {0, 3, 2}};
    for (size_t r = 0; r < 4; ++r) {
        person->set_int(p_age, r, int64_t(10 * r));
        person->set_string(p_name, r, names[r] ? StringData(names[r]) : StringData());
        for (size_t t : lists[r])
            append(person->get_linklist(p_items, r), t);
        person->set_link(p_best, r, r == 2 ? npos : r);
    }
}

template <class Cond, class T, class R>
Query compare(Subexpr&& left, R right)
{
    return Query(std::make_unique<Compare<Cond, T>>(left.clone(nullptr), std::make_unique<R>(std::move(right))));
}

std::vector<size_t> found(Query q)
{
    return test::found_rows(q);
}

/// The one value `operand` gives for `row`, as a double.
template <class T>
std::optional<double> value_of(Subexpr& operand, size_t row)
{
    Value<T> v;
    operand.evaluate(row, v);
    EXPECT_EQ(v.m_values, 1u);
    EXPECT_FALSE(v.m_from_link_list);
    if (v.is_null(0))
        return std::nullopt;
    return double(v.get(0));
}

class QueryCounts : public ::testing::Test {
protected:
    test::TempGroup g;
    TableRef person;
    TableRef item;

    void SetUp() override
    {
        make_schema(*g);
        fill(*g);
        person = g->get_table_by_name("Person");
        item = g->get_table_by_name("Item");
    }

    std::vector<double> values(Subexpr&& operand, size_t rows)
    {
        std::vector<double> out;
        for (size_t r = 0; r < rows; ++r) {
            out.push_back(value_of<double>(operand, r).value_or(-999)); // -999: null
        }
        return out;
    }
};

} // namespace

TEST_F(QueryCounts, CountsAndSizes)
{
    // A list with a target twice counts it twice; an empty list and a null
    // link count 0.
    LinkCount items(person->column_operand<Link>(p_items).link_map());
    EXPECT_EQ(values(std::move(items), 4), (std::vector<double>{3, 0, 1, 3}));
    EXPECT_EQ(values(LinkCount(person->column_operand<Link>(p_best).link_map()), 4),
              (std::vector<double>{1, 1, 0, 1}));
    // Backlinks of each item over all origin columns (items, best, parts):
    // item 0 is listed by person 3, best of person 0 and twice a part of
    // item 1.
    BacklinkCount<long long> own(item.get(), {});
    EXPECT_EQ(values(std::move(own), 6), (std::vector<double>{1 + 1 + 2, 2 + 1, 1, 1 + 1 + 1, 1 + 1, 1}));
    // After a path: the backlinks of every row reached, summed (person 0's
    // items 1, 4, 1: 3 + 2 + 3).
    BacklinkCount<long long> reached(person->column_operand<Link>(p_items).link_map());
    EXPECT_EQ(values(std::move(reached), 4), (std::vector<double>{8, 0, 1, 4 + 3 + 1}));
    // Persons are linked only by their items' owner links.
    EXPECT_EQ(values(BacklinkCount<long long>(person.get(), {}), 4), (std::vector<double>{2, 2, 1, 0}));

    // Sizes in bytes; a null string has a null size.
    SizeOperator<Size<StringData>> name(person->column_operand<StringData>(p_name).clone(nullptr));
    Value<long long> sizes;
    name.evaluate(0, sizes);
    ASSERT_EQ(sizes.m_values, 8u);
    EXPECT_FALSE(sizes.m_from_link_list);
    EXPECT_EQ(sizes.get(0), 3);
    EXPECT_EQ(sizes.get(1), 0);
    EXPECT_TRUE(sizes.is_null(2));
    EXPECT_EQ(sizes.get(3), 2);
    EXPECT_EQ(found(compare<Equal, long long>(std::move(name), Value<null>())),
              (std::vector<size_t>{2}));
    // Through backlinks: the names of the persons listing each item, one size
    // per name, as a list (any may match); a comparison in double takes the
    // sizes converted.
    const size_t listed_by = item->get_spec().find_backlink_column(person->get_index_in_group(), p_items);
    SizeOperator<Size<StringData>> lister_names(item->link(listed_by).column_operand<StringData>(p_name).clone(nullptr));
    Value<long long> listers;
    lister_names.evaluate(1, listers);
    EXPECT_TRUE(listers.m_from_link_list);
    EXPECT_EQ(listers.m_values, 2u);
    EXPECT_EQ(found(compare<Greater, double>(std::move(lister_names), Value<double>(2.5))),
              (std::vector<size_t>{1, 4}));
    person->set_binary(p_photo, 1, BinaryData("abcde", 5));
    SizeOperator<Size<BinaryData>> photo(person->column_operand<BinaryData>(p_photo).clone(nullptr));
    EXPECT_EQ(found(compare<Equal, long long>(std::move(photo), Value<null>())),
              (std::vector<size_t>{0, 2, 3}));
    EXPECT_EQ(found(compare<Equal, long long>(std::move(photo), Value<long long>(5LL))),
              (std::vector<size_t>{1}));
}

// Folding rules: nulls skipped, duplicates folded twice, an integer sum wraps,
// a float sum stays in float, infinities and NaN are kept apart.
TEST_F(QueryCounts, AggregateEdges)
{
    Columns<Link> items = person->column_operand<Link>(p_items);
    const double null = -999;
    // qty of person 0's items 1, 4, 1; none; item 5; items 0, 3, 2 (null).
    SubColumns<long long> qty = items.column_operand<long long>(i_qty);
    EXPECT_EQ(values(qty.minimum(), 4), (std::vector<double>{1, null, 5, 0}));
    EXPECT_EQ(values(qty.maximum(), 4), (std::vector<double>{4, null, 5, 3}));
    EXPECT_EQ(values(qty.sum(), 4), (std::vector<double>{6, 0, 5, 3}));
    EXPECT_EQ(values(qty.average(), 4), (std::vector<double>{2, null, 5, 1.5}));
    // price: item 5 is null, so person 2's list has no value.
    SubColumns<double> price = items.column_operand<double>(i_price);
    EXPECT_EQ(values(price.minimum(), 4), (std::vector<double>{2, null, null, 0}));
    EXPECT_EQ(values(price.sum(), 4), (std::vector<double>{12, 0, 0, 10}));
    EXPECT_EQ(values(price.average(), 4), (std::vector<double>{4, null, null, 10.0 / 3}));

    // Extreme values in the targets of person 0 (items 1, 4, 1) and 3 (0, 3, 2).
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    item->set_int(i_big, 0, std::numeric_limits<int64_t>::max());
    item->set_int(i_big, 3, 1);
    auto big_sum = items.column_operand<long long>(i_big).sum();
    EXPECT_EQ(value_of<long long>(big_sum, 3), double(std::numeric_limits<int64_t>::min())); // wrapped
    SubColumns<double> d = items.column_operand<double>(i_price);
    item->set_double(i_price, 1, inf);
    item->set_double(i_price, 4, inf);
    item->set_double(i_price, 0, -inf);
    item->set_double(i_price, 3, nan);
    item->set_double(i_price, 2, -inf);
    auto dmin = d.minimum();
    auto dmax = d.maximum();
    auto dsum = d.sum();
    EXPECT_EQ(value_of<double>(dmin, 0), inf);  // not the largest finite value
    EXPECT_EQ(value_of<double>(dmax, 3), -inf); // NaN ignored
    EXPECT_EQ(value_of<double>(dmin, 3), -inf);
    EXPECT_TRUE(std::isnan(*value_of<double>(dsum, 3)));
    item->set_double(i_price, 5, nan);
    EXPECT_TRUE(std::isnan(*value_of<double>(dmin, 2))); // only NaN: NaN, not the seed
    EXPECT_TRUE(std::isnan(*value_of<double>(dmax, 2)));

    // 2^24 + 1 + 1 in float stays 2^24 (targets 0, 3, 2 in ascending order).
    SubColumns<float> w = items.column_operand<float>(i_weight);
    item->set_float(i_weight, 0, 16777216.0f);
    item->set_float(i_weight, 2, 1.0f);
    item->set_float(i_weight, 3, 1.0f);
    auto wsum = w.sum();
    auto wavg = w.average();
    EXPECT_EQ(value_of<float>(wsum, 3), 16777216.0);
    EXPECT_EQ(value_of<double>(wavg, 3), 16777218.0 / 3);

    // The builder neither evaluates nor describes, and checks the column type.
    SerialisationState state;
    EXPECT_EQ(w.describe(state), "");
    Value<long long> untouched(7LL);
    w.evaluate(0, untouched);
    EXPECT_EQ(untouched.get(0), 7);
    EXPECT_EQ(test::logic_error_kind([&] { items.column_operand<double>(i_qty); }),
              int(LogicError::type_mismatch));
}

TEST_F(QueryCounts, Descriptions)
{
    SerialisationState state;
    EXPECT_EQ(LinkCount(person->column_operand<Link>(p_items).link_map()).describe(state), "items.@count");
    EXPECT_EQ(BacklinkCount<long long>(person.get(), {}).describe(state), "@links.@count");
    EXPECT_EQ(BacklinkCount<long long>(person->column_operand<Link>(p_best).link_map()).describe(state),
              "best.@links.@count");
    EXPECT_EQ(SizeOperator<Size<StringData>>(person->column_operand<StringData>(p_name).clone(nullptr))
                  .describe(state),
              "name.@size");
    EXPECT_EQ(SizeOperator<Size<StringData>>(nullptr).describe(state), "@size");
    Columns<Link> items = person->column_operand<Link>(p_items);
    EXPECT_EQ(items.column_operand<double>(i_price).maximum().describe(state), "items.@max.price");
    EXPECT_EQ(items.column_operand<long long>(i_qty).average().describe(state), "items.@avg.qty");
    EXPECT_EQ(item->backlink_operand(*person, p_items).column_operand<long long>(p_age).sum().describe(state),
              "@links.Person.items.@sum.age");

    Query expensive(*item);
    expensive.greater(i_price, 5.0);
    SubQueryCount count = person->link_subquery_operand(p_items, expensive).count();
    EXPECT_EQ(count.describe(state), "SUBQUERY(items, $x, $x.price > 5).@count");
    EXPECT_TRUE(state.m_subquery_variables.empty());

    // Nested: the inner path starts with the outer variable, the inner
    // variable is the next free one; aggregates and counts inside a sub-query
    // put the variable before the path only, and the row's own backlink
    // count, without a path, goes without it.
    Query inner(*item);
    inner.add_expression_node(std::make_unique<Compare<Less, long long>>(
        std::make_unique<Value<long long>>(0LL),
        std::make_unique<SubQueryCount>(item->link_subquery_operand(i_parts, expensive).count())));
    Columns<Link> parts = item->column_operand<Link>(i_parts);
    inner.add_expression_node(std::make_unique<Compare<Less, long long>>(
        std::make_unique<Value<long long>>(1LL),
        parts.column_operand<long long>(i_qty).sum().clone(nullptr)));
    inner.add_expression_node(std::make_unique<Compare<Less, long long>>(
        std::make_unique<Value<long long>>(2LL), LinkCount(parts.link_map()).clone(nullptr)));
    inner.add_expression_node(std::make_unique<Compare<Less, long long>>(
        std::make_unique<Value<long long>>(3LL), std::make_unique<BacklinkCount<long long>>(item.get(),
                                                                                           std::vector<size_t>{})));
    Query outer = compare<Less, long long>(person->link_subquery_operand(p_items, inner).count(),
                                           Value<long long>(2LL));
    EXPECT_EQ(outer.get_description(), "SUBQUERY(items, $x, 0 < SUBQUERY($x.parts, $y, $y.price > 5).@count and "
                                       "1 < $x.parts.@sum.qty and 2 < $x.parts.@count and "
                                       "3 < @links.@count).@count < 2");

    // A candidate that is a column name of the base table is skipped.
    person->add_column(type_Int, "$x");
    EXPECT_EQ(person->link_subquery_operand(p_items, expensive).count().describe(state),
              "SUBQUERY(items, $y, $y.price > 5).@count");
}

TEST_F(QueryCounts, SubQueryCounts)
{
    // Items priced above 5: 3, 4 (item 5 null). Person 0 lists 1, 4, 1 -> 1;
    // person 3 lists 0, 3, 2 -> 1.
    Query expensive(*item);
    expensive.greater(i_price, 5.0);
    SubQueryCount count = person->link_subquery_operand(p_items, expensive).count();
    EXPECT_EQ(values(std::move(count), 4), (std::vector<double>{1, 0, 0, 1}));
    // A target listed twice that matches counts twice.
    Query cheap(*item);
    cheap.less(i_price, 3.0);
    EXPECT_EQ(values(person->link_subquery_operand(p_items, cheap).count(), 4),
              (std::vector<double>{2, 0, 0, 1}));
    // Backlinks: the persons listing each item, aged 20 or more (persons 2, 3).
    Query old(*person);
    old.greater_equal(p_age, 20);
    EXPECT_EQ(values(item->backlink_subquery_operand(*person, p_items, old).count(), 6),
              (std::vector<double>{1, 0, 1, 1, 0, 1}));
    // The operand stays usable: another count from it.
    SubQueryOperand operand = person->link_subquery_operand(p_items, cheap);
    Query q = compare<Greater, long long>(operand.count(), Value<long long>(0LL));
    EXPECT_EQ(test::found_rows(q), (std::vector<size_t>{0, 3}));
    q = compare<Less, long long>(operand.count(), Value<long long>(1LL));
    EXPECT_EQ(q.count(), 2u);
}

TEST_F(QueryCounts, RemovedColumnsAreFoundBeforeSearching)
{
    Query expensive(*item);
    expensive.greater(i_price, 5.0);
    Columns<Link> items = person->column_operand<Link>(p_items);
    std::vector<Query> queries;
    queries.push_back(compare<GreaterEqual, long long>(LinkCount(items.link_map()), Value<long long>(0LL)));
    queries.push_back(compare<GreaterEqual, long long>(BacklinkCount<long long>(items.link_map()), Value<long long>(0LL)));
    queries.push_back(compare<GreaterEqual, double>(items.column_operand<double>(i_price).sum(), Value<double>(0.0)));
    queries.push_back(compare<GreaterEqual, long long>(person->link_subquery_operand(p_items, expensive).count(),
                                                       Value<long long>(0LL)));
    for (Query& q : queries)
        EXPECT_EQ(q.count(), 4u);
    person->remove_column(p_items);
    for (Query& q : queries)
        EXPECT_EQ(test::logic_error_kind([&] { q.count(); }), int(LogicError::column_does_not_exist));
}

// Hand-over to another thread: sub-query counts carry their queries as
// patches (two in one comparison, one of them nested), consumed in reverse;
// the other operands carry column indexes only.
TEST(QueryCountsHandover, FindsTheSameRows)
{
    char tmpl[] = "/tmp/ombix_count_handover_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/db.ombix";
    {
        SharedGroup sg(path);
        Group& g = sg.begin_write();
        make_schema(g);
        fill(g);
        sg.commit();
    }
    {
        SharedGroup source(path), target(path);
        source.begin_read();
        target.begin_read();
        TableRef person = source.get_group().get_table_by_name("Person");
        TableRef item = source.get_group().get_table_by_name("Item");

        // Persons with no more expensive items than cheap ones whose parts
        // include an expensive one (expensive: 1, 0, 0, 1; cheap with such
        // parts: 0, 0, 0, 1).
        Query expensive(*item);
        expensive.greater(i_price, 5.0);
        Query cheap_with_parts(*item);
        cheap_with_parts.less(i_price, 3.0);
        cheap_with_parts.add_expression_node(std::make_unique<Compare<Less, long long>>(
            std::make_unique<Value<long long>>(0LL),
            std::make_unique<SubQueryCount>(item->link_subquery_operand(i_parts, expensive).count())));
        Query q(std::make_unique<Compare<LessEqual, long long>>(
            std::make_unique<SubQueryCount>(person->link_subquery_operand(p_items, expensive).count()),
            std::make_unique<SubQueryCount>(person->link_subquery_operand(p_items, cheap_with_parts).count())));
        Columns<Link> items = person->column_operand<Link>(p_items);
        q.Or();
        q.and_query(compare<Equal, double>(items.column_operand<double>(i_price).average(), Value<double>(10.0 / 3)));
        q.Or();
        q.and_query(compare<Equal, long long>(
            SizeOperator<Size<StringData>>(person->column_operand<StringData>(p_name).clone(nullptr)),
            Value<long long>(0LL)));
        const std::vector<size_t> expected = test::found_rows(q);
        EXPECT_EQ(expected, (std::vector<size_t>{1, 2, 3}));

        QueryHandoverPatch patch;
        Query copy(static_cast<const Query&>(q), patch, ConstPayloadMode::stay);
        // The two sub-query counts of the comparison; the nested one is in its
        // enclosing sub-query's record.
        ASSERT_EQ(patch.m_node_data.size(), 2u);
        std::vector<size_t> received;
        std::string description;
        std::thread([&] {
            copy.apply_patch(patch, target.get_group());
            received = test::found_rows(copy);
            description = copy.get_description();
        }).join();
        EXPECT_TRUE(patch.m_node_data.empty());
        EXPECT_EQ(received, expected);
        EXPECT_EQ(description, q.get_description());
        EXPECT_EQ(test::found_rows(q), expected);
    }
    util::remove_dir_recursive(dir);
}

} // namespace test_query_counts
