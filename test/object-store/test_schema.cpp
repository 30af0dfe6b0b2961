/*
 * Checks how a Schema sorts, finds, copies, validates, compares and binds columns, with schemas
 * built in memory and no database file. Small builders make the properties, and the tests put them
 * into object types and schemas. A SchemaChange holds pointers into the two schemas compared, so
 * describe() turns each change into a line of text that names its kind and the schema each pointer
 * refers into. The table of hand-written pairs compares those lines in exact order. The random
 * test builds its expected lines from a simpler model that ignores order, then checks the order
 * separately. Both need the compared schemas to stay alive and in place until the changes are
 * described.
 */
#include "object-store/src/schema.hpp"

#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace ombix;

namespace test_schema {

namespace {

using Kind = SchemaChange::Kind;
constexpr PropertyType Nullable = PropertyType::Nullable;
constexpr PropertyType Array = PropertyType::Array;

// Leaving out the column gives Property::npos, which stands for a property not yet bound to a
// table column. Tests that depend on the order of removals or on binding pass a number.
Property prop(std::string name, PropertyType type, size_t column = Property::npos)
{
    Property p(std::move(name), type);
    p.table_column = column;
    return p;
}
// Works on its own copy, so the property passed in stays as it was. Both flags are overwritten: a
// key made with is_indexed false lacks the flag even though a key needs an index, and several
// comparison cases rest on that difference.
Property with(Property p, bool is_primary, bool is_indexed)
{
    p.is_primary = is_primary;
    p.is_indexed = is_indexed;
    return p;
}
Property link(std::string name, std::string target, PropertyType flags = Nullable)
{
    return Property(std::move(name), PropertyType::Object | flags, std::move(target));
}

// The kind's numeric value is the index into the table, so the names must stand in the order in
// which SchemaChange::Kind declares its values. A kind inserted in the middle without its name
// here would shift the later labels, and one past the end would read outside the array.
const char* kind_name(Kind kind)
{
    static const char* names[] = {"AddTable",         "RemoveTable",          "AddInitialProperties",
                                  "AddProperty",      "RemoveProperty",       "ChangePropertyType",
                                  "MakePropertyNullable", "MakePropertyRequired", "AddIndex",
                                  "RemoveIndex",      "ChangePrimaryKey"};
    return names[size_t(kind)];
}

// "E" or "T" for a pointer into the existing or the target schema; fails the
// test for a pointer into neither.
std::string side(const void* p, const Schema& e, const Schema& t)
{
    // Compares addresses, not contents: the two schemas often hold equal types, and only the
    // address tells which one a change refers to. It therefore needs the very objects compare()
    // worked on; a pointer into a copy, or a null one, ends in the failure below.
    for (const auto* s : {&e, &t}) {
        for (const ObjectSchema& os : *s) {
            if (p == &os)
                return s == &e ? "E" : "T";
            for (const auto* props : {&os.persisted_properties, &os.computed_properties}) {
                for (const Property& pr : *props) {
                    if (p == &pr)
                        return s == &e ? "E" : "T";
                }
            }
        }
    }
    // ADD_FAILURE records the failure without leaving the function, so a "?" still goes into the
    // line and the rest of the list is described.
    ADD_FAILURE() << "pointer into neither schema";
    return "?";
}

// One line per change: kind, object type, and the properties with the schema
// each pointer refers into, e.g. "AddProperty E:C T:e" or "ChangePrimaryKey E:C -".
std::vector<std::string> describe(const std::vector<SchemaChange>& changes, const Schema& e, const Schema& t)
{
    std::vector<std::string> lines;
    for (const SchemaChange& c : changes) {
        std::string line = std::string(kind_name(c.kind)) + " " + side(c.object, e, t) + ":" + c.object->name;
        switch (c.kind) {
            case Kind::AddTable:
            case Kind::RemoveTable:
            case Kind::AddInitialProperties:
                break;
            case Kind::ChangePropertyType:
                // A type change is the one kind read through old_property and new_property; the
                // other kinds that name a property use c.property.
                line += " " + side(c.old_property, e, t) + ":" + c.old_property->name + " " +
                        side(c.new_property, e, t) + ":" + c.new_property->name;
                break;
            case Kind::ChangePrimaryKey:
                // A null property means that the target type has no primary key, written as "-".
                // This is the one kind for which a null property is expected.
                line += c.property ? " " + side(c.property, e, t) + ":" + c.property->name : std::string(" -");
                break;
            default:
                // Takes the kinds that carry exactly one property: adding or removing a property,
                // changing its nullability, and adding or removing its index. A new kind without a
                // property needs a case of its own, since the pointer is dereferenced here.
                line += " " + side(c.property, e, t) + ":" + c.property->name;
                break;
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> names_of(const Schema& s)
{
    std::vector<std::string> names;
    for (const ObjectSchema& os : s)
        names.push_back(os.name);
    return names;
}

TEST(Schema, SortsByUnsignedBytesAndFinds)
{
    // The bytes must compare as unsigned. 0xC3 is 195 and sorts behind "b" (98); as a signed char
    // it would be -61 and come before "Z" (90). The empty name comes first, and "a" comes before
    // the longer "ab".
    Schema s({ObjectSchema("b", {}), ObjectSchema("\xC3\xA9t\xC3\xA9", {}), ObjectSchema("ab", {}),
              ObjectSchema("a", {}), ObjectSchema("Z", {}), ObjectSchema("", {})});
    EXPECT_EQ(names_of(s), (std::vector<std::string>{"", "Z", "a", "ab", "b", "\xC3\xA9t\xC3\xA9"}));
    for (const char* name : {"", "Z", "a", "ab", "b", "\xC3\xA9t\xC3\xA9"}) {
        auto it = s.find(name);
        ASSERT_NE(it, s.end()) << name;
        EXPECT_EQ(it->name, name);
    }
    // Near misses on each side of the names present: "aa" would fall between "a" and "ab", "abc"
    // between "ab" and "b", the two-byte name is a prefix of the last one, and "\xFF" lies behind
    // them all. A search that stops at the nearest place must still compare the name.
    for (const char* name : {"A", "aa", "abc", "c", "\xC3\xA9", "\xFF"})
        EXPECT_EQ(s.find(name), s.end()) << name;
    // A default StringData is null, which is not the empty string: the schema does have a type
    // named "", and the null name must not find it.
    EXPECT_EQ(s.find(StringData()), s.end());
    EXPECT_EQ(Schema().find("a"), Schema().end());

    const Schema& cs = s;
    EXPECT_EQ(cs.find("ab"), cs.begin() + 3);
    EXPECT_EQ(s.size(), 6u);
    EXPECT_FALSE(s.empty());
    EXPECT_TRUE(Schema().empty());
}

TEST(Schema, CopyMoveAndEquality)
{
    Schema s{ObjectSchema("b", {prop("x", PropertyType::Int)}), ObjectSchema("a", {})};
    Schema copy = s;
    EXPECT_EQ(copy, s);
    Schema moved = std::move(copy);
    EXPECT_EQ(moved, s);
    EXPECT_TRUE(copy.empty()); // NOLINT: a moved-from schema is left empty
    // Changes one property type deep inside the moved schema. The inequality after it shows that
    // equality looks into the properties, and that the copy shares none of them with s.
    moved.find("b")->persisted_properties[0].type = PropertyType::Bool;
    EXPECT_NE(moved, s);
    EXPECT_NE(Schema{ObjectSchema("a", {})}, s);
}

TEST(SchemaValidation, ReportsEveryProblemInOneException)
{
    struct Case {
        const char* what;
        Schema schema;
        const char* text; // null: valid
    };
    const ObjectSchema bad_key("T", {with(prop("b", PropertyType::Bool), true, false)});
    // In the duplicates case the three copies of T give two "more than once" lines, one for each
    // copy after the first. Then come the problems in name order: none for A, one for A0, and one
    // for each of the three T's, six lines in all.
    const Case cases[] = {
        {"valid", Schema{ObjectSchema("A", {link("t", "T")}), ObjectSchema("T", {})}, nullptr},
        {"one problem",
         Schema{ObjectSchema("A", {link("t", "Nowhere")})},
         "Schema validation failed due to the following errors:\n"
         "- Property 'A.t' of type 'object' has unknown object type 'Nowhere'"},
        {"duplicates first, then each copy's problems, types in name order",
         Schema{bad_key, ObjectSchema("A", {prop("i", PropertyType::Int | Nullable, 1)}, {}), bad_key, bad_key,
                ObjectSchema("A0", {link("o", "")})},
         "Schema validation failed due to the following errors:\n"
         "- Type 'T' appears more than once in the schema.\n"
         "- Type 'T' appears more than once in the schema.\n"
         "- Property 'A0.o' of type 'object' has unknown object type ''\n"
         "- Property 'T.b' of type 'bool' cannot be made the primary key.\n"
         "- Property 'T.b' of type 'bool' cannot be made the primary key.\n"
         "- Property 'T.b' of type 'bool' cannot be made the primary key."},
        {"links resolve to duplicated types too",
         Schema{ObjectSchema("A", {link("a", "A")}), ObjectSchema("A", {link("a", "A")})},
         "Schema validation failed due to the following errors:\n"
         "- Type 'A' appears more than once in the schema."},
    };
    for (const Case& c : cases) {
        if (!c.text) {
            EXPECT_NO_THROW(c.schema.validate()) << c.what;
            continue;
        }
        try {
            c.schema.validate();
            ADD_FAILURE() << c.what << ": no exception";
        }
        catch (const SchemaValidationException& e) {
            // Compares the whole text, so the heading, the order of the problems and the absence
            // of a trailing line break all count.
            EXPECT_STREQ(e.what(), c.text) << c.what;
        }
    }
}

TEST(SchemaCompare, ChangeListsOfSchemaPairs)
{
    struct Case {
        const char* what;
        Schema existing;
        Schema target;
        bool removals;
        std::vector<std::string> changes;
    };
    const PropertyType Int = PropertyType::Int;
    // Between the two versions of C, a becomes nullable, b and d go, c gains an index and e is
    // new. The columns decide the order of the removals: d at column 3 must go before b at column
    // 1, because removing a lower column first would shift the higher one.
    const ObjectSchema c_before("C", {prop("a", Int, 0), prop("b", Int, 1), prop("c", PropertyType::String, 2),
                                      prop("d", Int, 3)});
    const ObjectSchema c_after("C", {prop("a", Int | Nullable), with(prop("c", PropertyType::String), false, true),
                                     prop("e", PropertyType::Double)});
    const std::vector<std::string> c_changes = {
        "AddTable T:B",
        "AddTable T:D",
        "AddInitialProperties T:B",
        "MakePropertyNullable E:C E:a",
        // Moved forward into the place of the first removal.
        "AddProperty E:C T:e",
        "AddIndex E:C E:c",
        "RemoveProperty E:C E:d",
        "RemoveProperty E:C E:b",
        "AddInitialProperties T:D",
    };
    // With removals asked for, the only difference is one line at the front: A sorts before B, and
    // table changes stand in name order ahead of the rest.
    std::vector<std::string> c_changes_with_removal = c_changes;
    c_changes_with_removal.insert(c_changes_with_removal.begin(), "RemoveTable E:A");

    // The two keys differ only in the index flag. Coming from the unflagged one, compare() asks
    // for the index even if the target is the same schema; coming from the flagged one to the
    // unflagged target it asks for nothing, since a key requires an index anyway.
    const ObjectSchema keyed("K", {with(prop("id", Int, 0), true, true), prop("v", Int, 1)});
    const ObjectSchema keyed_unindexed("K", {with(prop("id", Int, 0), true, false), prop("v", Int, 1)});

    const Case cases[] = {
        {"new, shared and dropped types", Schema{ObjectSchema("A", {}), c_before},
         Schema{ObjectSchema("B", {}), c_after, ObjectSchema("D", {})}, false, c_changes},
        {"the same with table removals", Schema{ObjectSchema("A", {}), c_before},
         Schema{ObjectSchema("B", {}), c_after, ObjectSchema("D", {})}, true, c_changes_with_removal},
        {"trailing removed tables", Schema{ObjectSchema("A", {}), ObjectSchema("Z", {})}, Schema{ObjectSchema("B", {})},
         true, {"RemoveTable E:A", "AddTable T:B", "RemoveTable E:Z", "AddInitialProperties T:B"}},
        {"equal schemas with indexed keys", Schema{keyed}, Schema{keyed}, true, {}},
        {"a key without the index flag asks for its index", Schema{keyed_unindexed}, Schema{keyed_unindexed}, false,
         {"AddIndex E:K E:id"}},
        {"a file's indexed key against an unflagged target", Schema{keyed}, Schema{keyed_unindexed}, false, {}},
        {"int to nullable string: only the type change", Schema{ObjectSchema("A", {prop("x", Int)})},
         Schema{ObjectSchema("A", {with(prop("x", PropertyType::String | Nullable), false, true)})}, false,
         {"ChangePropertyType E:A E:x T:x"}},
        {"array flag and link target are type changes",
         Schema{ObjectSchema("A", {prop("x", Int), link("l", "A")})},
         Schema{ObjectSchema("A", {prop("x", Int | Array), link("l", "B")})}, false,
         {"ChangePropertyType E:A E:x T:x", "ChangePropertyType E:A E:l T:l"}},
        {"nullability both ways", Schema{ObjectSchema("A", {prop("x", Int), prop("y", Int | Nullable)})},
         Schema{ObjectSchema("A", {prop("x", Int | Nullable), prop("y", Int)})}, false,
         {"MakePropertyNullable E:A E:x", "MakePropertyRequired E:A E:y"}},
        {"indexed int becomes the primary key: no index change",
         Schema{ObjectSchema("A", {with(prop("x", Int), false, true)})},
         Schema{ObjectSchema("A", {with(prop("x", Int), true, false)})}, false, {"ChangePrimaryKey E:A T:x"}},
        {"key removed: its index goes too", Schema{ObjectSchema("A", {with(prop("x", Int), true, false)})},
         Schema{ObjectSchema("A", {prop("x", Int)})}, false, {"RemoveIndex E:A E:x", "ChangePrimaryKey E:A -"}},
        {"key moved to a new property",
         Schema{ObjectSchema("A", {with(prop("x", Int, 0), true, true)})},
         Schema{ObjectSchema("A", {prop("x", Int), with(prop("y", PropertyType::String), true, false)})}, false,
         {"RemoveIndex E:A E:x", "ChangePrimaryKey E:A T:y", "AddProperty E:A T:y"}},
        {"a property only computed in the target is removed",
         Schema{ObjectSchema("A", {link("x", "A")}), ObjectSchema("B", {link("a", "A")})},
         Schema{ObjectSchema("A", {},
                             {Property("x", PropertyType::LinkingObjects | Array, "B", "a"),
                              Property("y", PropertyType::LinkingObjects | Array, "B", "a")}),
                ObjectSchema("B", {link("a", "A")})},
         false, {"RemoveProperty E:A E:x"}},
        {"removals of all types sort together by column",
         Schema{ObjectSchema("A", {prop("a0", Int, 0), prop("a1", Int, 1), prop("a2", Int, 2)}),
                ObjectSchema("B", {prop("b0", Int, 0), prop("b5", Int, 5)}),
                ObjectSchema("C", {prop("c1", Int, 1), prop("c4", Int, 4)})},
         Schema{ObjectSchema("A", {prop("a0", Int), prop("a1", Int), prop("n", Int)}),
                ObjectSchema("B", {prop("b0", Int | Nullable)}), ObjectSchema("C", {prop("c1", Int)})},
         false,
         {"AddProperty E:A T:n", "MakePropertyNullable E:B E:b0", "RemoveProperty E:B E:b5", "RemoveProperty E:C E:c4",
          "RemoveProperty E:A E:a2"}},
    };
    // The same c.existing and c.target go to compare() and to describe(), because the changes
    // point into them. The lists are compared element by element, so a right set of changes in
    // another order fails.
    for (const Case& c : cases)
        EXPECT_EQ(describe(c.existing.compare(c.target, c.removals), c.existing, c.target), c.changes) << c.what;
}

TEST(Schema, CopyTableColumnsFromBindsByName)
{
    Schema mine{ObjectSchema("A", {prop("x", PropertyType::Int), prop("z", PropertyType::Int, 9)},
                             {Property("w", PropertyType::LinkingObjects | Array, "B", "a")}),
                ObjectSchema("B", {prop("a", PropertyType::Int)}), ObjectSchema("C", {prop("c", PropertyType::Int)})};
    // The file's schema has a type of its own, AA, between A and C, while B exists only in mine.
    // Walking both sorted lists together must step over each without losing C, whose property
    // still has to get column 2. The file's extra property q has nothing to bind to.
    const Schema file{ObjectSchema("A", {prop("w", PropertyType::Int, 1), prop("x", PropertyType::Int, 3),
                                         prop("q", PropertyType::Int, 4)}),
                      ObjectSchema("AA", {prop("x", PropertyType::Int, 7)}),
                      ObjectSchema("C", {prop("c", PropertyType::Int, 2)})};
    mine.copy_table_columns_from(file);
    const ObjectSchema& a = *mine.find("A");
    EXPECT_EQ(a.property_for_name("x")->table_column, 3u);
    EXPECT_EQ(a.property_for_name("z")->table_column, 9u); // no counterpart: kept
    EXPECT_EQ(a.property_for_name("w")->table_column, 1u); // computed here, persisted there
    EXPECT_EQ(mine.find("B")->persisted_properties[0].table_column, Property::npos);
    EXPECT_EQ(mine.find("C")->persisted_properties[0].table_column, 2u);
}

// Random pairs of schemas against a model that lists each type's changes
// without regard to order, plus the order the appliers rely on: tables first,
// then removals in one block by descending column, with only new types'
// initial properties behind them.
TEST(SchemaCompare, RandomPairsAgainstModel)
{
    const unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Draws 0 to 99, so chance(40) holds for 0 to 39. Each call uses up one number, so adding or
    // dropping a call changes what a given seed produces afterwards.
    auto chance = [&](int percent) { return int(rng() % 100) < percent; };
    const std::vector<std::string> type_names = {"A", "B", "C", "D", "E"};
    const std::vector<std::string> prop_names = {"p", "q", "r", "s", "t", "u"};
    const PropertyType bases[] = {PropertyType::Int, PropertyType::String, PropertyType::Object};

    // Each name is left out in 40 of 100 cases, and a tenth of the rest become computed: about 40%
    // absent, 6% computed and 54% persisted. Links may name types that the schema lacks, as this
    // test calls compare() without validate().
    auto random_type = [&](const std::string& name) {
        std::vector<Property> props;
        std::vector<Property> computed;
        for (const std::string& pn : prop_names) {
            if (chance(40))
                continue;
            if (chance(10)) {
                computed.push_back(Property(pn, PropertyType::LinkingObjects | Array, "A", "p"));
                continue;
            }
            Property p = prop(pn, bases[rng() % 3] | (chance(30) ? Nullable : PropertyType::Required) |
                                      (chance(20) ? Array : PropertyType::Required));
            if (base_type(p.type) == PropertyType::Object)
                p.object_type = type_names[rng() % type_names.size()];
            p.is_indexed = chance(30);
            // Counts the persisted properties so far, giving columns 0, 1, 2 without gaps;
            // computed ones take no column. Different types reuse the same numbers, so equal
            // columns can meet in the removal block.
            p.table_column = props.size();
            props.push_back(p);
        }
        ObjectSchema os(name, props, computed);
        // The test for emptiness comes first, as the modulo below would otherwise divide by zero.
        // The key is drawn in the finished type, so its flag and the type's primary_key name are
        // set together. Its index flag was drawn independently, which yields unflagged keys too.
        if (!props.empty() && chance(40)) {
            Property& key = os.persisted_properties[rng() % props.size()];
            key.is_primary = true;
            os.primary_key = key.name;
        }
        return os;
    };
    auto random_schema = [&] {
        std::vector<ObjectSchema> types;
        // With 60% on each side, a type is in both schemas in about 36% of cases and in only one
        // given side in 24%, so shared, new and dropped types all come up often.
        for (const std::string& tn : type_names) {
            if (chance(60))
                types.push_back(random_type(tn));
        }
        return Schema(types);
    };

    for (int round = 0; round < 300; ++round) {
        const Schema e = random_schema();
        const Schema t = random_schema();
        const bool removals = chance(50);
        const std::vector<SchemaChange> changes = e.compare(t, removals);
        const std::vector<std::string> lines = describe(changes, e, t);

        // A multiset ignores the order but counts repeats, so a change listed twice by compare()
        // fails just as a missing one does.
        std::multiset<std::string> expected;
        size_t table_changes = 0;
        for (const ObjectSchema& os : t) {
            if (e.find(os.name) == e.end()) {
                expected.insert("AddTable T:" + os.name);
                expected.insert("AddInitialProperties T:" + os.name);
                ++table_changes;
            }
        }
        for (const ObjectSchema& old : e) {
            auto found = t.find(old.name);
            if (found == t.end()) {
                if (removals) {
                    expected.insert("RemoveTable E:" + old.name);
                    ++table_changes;
                }
                continue;
            }
            const std::string prefix = " E:" + old.name + " E:";
            for (const Property& p : old.persisted_properties) {
                const Property* q = found->property_for_name(p.name);
                // A property that is only computed in the target has no column there, so the model
                // counts it as removed. The branches exclude each other: a changed type is not
                // joined by nullability or index changes.
                if (!q || found->property_is_computed(*q)) {
                    expected.insert("RemoveProperty" + prefix + p.name);
                }
                else if (base_type(p.type) != base_type(q->type) || p.object_type != q->object_type ||
                         is_array(p.type) != is_array(q->type)) {
                    expected.insert("ChangePropertyType" + prefix + p.name + " T:" + p.name);
                }
                else {
                    if (is_nullable(p.type) != is_nullable(q->type))
                        expected.insert((is_nullable(p.type) ? "MakePropertyRequired" : "MakePropertyNullable") +
                                        prefix + p.name);
                    // The two index tests are not mirror images. Adding looks at the old
                    // is_indexed flag itself, so an old key without the flag still gets AddIndex;
                    // removing looks at requires_index(), so that same key gets RemoveIndex once
                    // the target needs none.
                    if (q->requires_index() && !p.is_indexed)
                        expected.insert("AddIndex" + prefix + p.name);
                    if (!q->requires_index() && p.requires_index())
                        expected.insert("RemoveIndex" + prefix + p.name);
                }
            }
            if (old.primary_key != found->primary_key)
                expected.insert("ChangePrimaryKey E:" + old.name +
                                (found->primary_key.empty() ? " -" : " T:" + found->primary_key));
            for (const Property& q : found->persisted_properties) {
                // The lookup by name also finds computed properties of the old type, so one that
                // was computed and becomes persisted is not expected as an AddProperty.
                if (!old.property_for_name(q.name))
                    expected.insert("AddProperty E:" + old.name + " T:" + q.name);
            }
        }
        ASSERT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected) << "round " << round;

        // Tables first, in name order.
        for (size_t i = 0; i < changes.size(); ++i) {
            const bool is_table = changes[i].kind == Kind::AddTable || changes[i].kind == Kind::RemoveTable;
            // Equality with i < table_changes checks both directions: each change within the
            // counted front part is a table change, and none behind it is.
            ASSERT_EQ(is_table, i < table_changes) << "round " << round << " change " << i;
            if (is_table && i > 0) {
                ASSERT_LT(changes[i - 1].object->name, changes[i].object->name);
            }
        }
        // One block of removals, by descending column, followed only by the
        // initial properties of new types that sort after every shared type.
        auto first_removal = std::find_if(changes.begin(), changes.end(),
                                          [](const SchemaChange& c) { return c.kind == Kind::RemoveProperty; });
        // Without removals both iterators are at the end, and the loops below that start from them
        // do nothing. Otherwise this is the end of the first block, and a removal further back
        // fails the check that only initial properties follow.
        auto after = std::find_if(first_removal, changes.end(),
                                  [](const SchemaChange& c) { return c.kind != Kind::RemoveProperty; });
        for (auto it = first_removal; it != after && it + 1 != after; ++it)
            ASSERT_GE(it->property->table_column, (it + 1)->property->table_column) << "round " << round;
        // Types are visited in name order, so the last assignment leaves the greatest shared name.
        // With no shared type it stays empty, which sorts before each of the names used here.
        std::string last_shared;
        for (const ObjectSchema& os : e) {
            if (t.find(os.name) != t.end())
                last_shared = os.name;
        }
        for (auto it = after; it != changes.end(); ++it) {
            ASSERT_EQ(it->kind, Kind::AddInitialProperties) << "round " << round;
            ASSERT_GT(it->object->name, last_shared) << "round " << round;
        }
    }
}

} // namespace

} // namespace test_schema
