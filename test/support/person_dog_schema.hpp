#ifndef OMBIX_TEST_PERSON_DOG_SCHEMA_HPP
#define OMBIX_TEST_PERSON_DOG_SCHEMA_HPP

// The two object types the query-language tests and the query-builder fuzz
// target query, named as the object store names their tables ("class_"
// prefix): Person with a column of every value type, a link list of dogs and
// two links, and Dog with a link back and a link list of walkers.

#include "core/group/group.hpp"
#include "core/table/table.hpp"

#include <utility>

namespace ombix::test {

/// Adds Person and Dog, empty, and answers them in that order. With
/// `with_nullable`, Person gets four nullable columns before its links (score,
/// title, seen, rating) and three after them (smokes, shoe, key), and Dog a
/// nullable binary before its links (tag).
inline std::pair<TableRef, TableRef> add_person_dog_tables(Group& group, bool with_nullable)
{
    TableRef person = group.add_table("class_Person");
    TableRef dog = group.add_table("class_Dog");
    person->add_column(type_String, "name");
    person->add_column(type_Int, "age");
    person->add_column(type_Bool, "alive");
    person->add_column(type_Float, "height");
    person->add_column(type_Double, "weight");
    person->add_column(type_Timestamp, "born");
    person->add_column(type_Binary, "photo");
    person->add_column(type_Mixed, "misc");
    person->add_column(type_OldDateTime, "legacy");
    person->add_column(type_Table, "history");
    person->add_column(type_String, "nick");
    if (with_nullable) {
        person->add_column(type_Int, "score", true);
        person->add_column(type_String, "title", true);
        person->add_column(type_Timestamp, "seen", true);
        person->add_column(type_Double, "rating", true);
    }
    person->add_column_link(type_LinkList, "dogs", *dog);
    person->add_column_link(type_Link, "favourite", *dog);
    person->add_column_link(type_Link, "best_friend", *person);
    if (with_nullable) {
        person->add_column(type_Bool, "smokes", true);
        person->add_column(type_Float, "shoe", true);
        person->add_column(type_Binary, "key", true);
    }
    dog->add_column(type_String, "name");
    dog->add_column(type_Int, "age");
    dog->add_column(type_Double, "weight");
    if (with_nullable)
        dog->add_column(type_Binary, "tag", true);
    dog->add_column_link(type_Link, "owner", *person);
    dog->add_column_link(type_LinkList, "walkers", *person);
    return {person, dog};
}

} // namespace ombix::test

#endif
