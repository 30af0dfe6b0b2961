// The object store in one program: a schema, a migration, writes, query text,
// and a change callback delivered by refresh(). Run it again on the same file:
// the first run creates the file at schema version 1 and migrates it to
// version 2; later runs open version 2 and add to what is there.

#include "object-store/src/collection_change_set.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/query_text.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <cstdio>
#include <exception>
#include <string>

using namespace ombix;
using T = PropertyType;

namespace {

Ombix::Config config_at(const std::string& path, uint64_t version)
{
    Ombix::Config config;
    config.path = path;
    config.schema_version = version;
    if (version == 1) {
        config.schema = Schema{ObjectSchema("Person", {{"name", T::String}, {"born", T::Int}})};
        return config;
    }
    // Version 2 keeps an age instead of the year of birth, and adds dogs; a
    // dog's owners are the persons whose "dogs" list holds it.
    config.schema = Schema{
        ObjectSchema("Person", {{"name", T::String}, {"age", T::Int}, Property("dogs", T::Object | T::Array, "Dog")}),
        ObjectSchema("Dog", {{"name", T::String}}, {Property("owners", T::LinkingObjects | T::Array, "Person", "dogs")}),
    };
    // Runs inside the write transaction that applies version 2, with the new
    // "age" column beside the old "born" column, which goes afterwards.
    config.migration_function = [](SharedOmbix, SharedOmbix ombix, Schema&) {
        TableRef people = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
        const size_t born = people->get_column_index("born");
        const size_t age = people->get_column_index("age");
        for (size_t row = 0; row < people->size(); ++row)
            people->set_int(age, row, 2026 - people->get_int(born, row));
    };
    return config;
}

size_t add_person(Table& people, const char* name, int64_t age)
{
    const size_t row = people.size();
    people.insert_empty_row(row);
    people.set_string(people.get_column_index("name"), row, name);
    people.set_int(people.get_column_index("age"), row, age);
    return row;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : "people.ombix";
    try {
        if (Ombix::get_schema_version(config_at(path, 1)) == ObjectStore::not_versioned) {
            // A new file: version 1 and two persons, closed before the file is
            // opened at version 2.
            SharedOmbix first = Ombix::get_shared_ombix(config_at(path, 1));
            first->begin_transaction();
            TableRef people = ObjectStore::table_for_object_type(first->read_group(), "Person");
            people->insert_empty_row(0, 2);
            people->set_string(0, 0, "Ada");
            people->set_int(1, 0, 1990);
            people->set_string(0, 1, "Alan");
            people->set_int(1, 1, 1980);
            first->commit_transaction();
            first->close();
        }

        // Opening at version 2 migrates a version 1 file.
        SharedOmbix ombix = Ombix::get_shared_ombix(config_at(path, 2));
        TableRef people = ObjectStore::table_for_object_type(ombix->read_group(), "Person");
        TableRef dogs = ObjectStore::table_for_object_type(ombix->read_group(), "Dog");

        // A live result set and a callback on it. Callbacks run on this thread
        // only when it calls refresh() or runs its event loop; the first call
        // reports the rows as they are, with an empty change set.
        Results over_40 = filtered(Results(ombix, *people), "age > 40 SORT(name ASC)");
        size_t calls = 0;
        CallbackToken token = over_40.add_notification_callback(
            [&](const CollectionChangeSet& changes, std::exception_ptr error) {
                if (error)
                    std::rethrow_exception(error);
                ++calls;
                std::printf("people over 40: %zu (%llu inserted)\n", over_40.size(),
                            static_cast<unsigned long long>(changes.insertions.count()));
            });
        ombix->refresh();

        ombix->begin_transaction();
        const size_t owner = add_person(*people, "Grace", 45);
        const size_t dog = dogs->size();
        dogs->insert_empty_row(dog);
        dogs->set_string(dogs->get_column_index("name"), dog, "Rex");
        LinkViewRef owned = people->get_linklist(people->get_column_index("dogs"), owner);
        owned->insert(owned->size(), dog);
        ombix->commit_transaction();
        ombix->refresh(); // delivers the insertion

        // A linking-objects property reads like a list in query text.
        Results graces_dogs = filtered(Results(ombix, *dogs), "owners.name == 'Grace'");
        std::printf("%zu people, %zu dogs of Grace's, %zu callback calls\n", people->size(), graces_dogs.size(),
                    calls);
        return calls == 2 && graces_dogs.size() == dogs->size() ? 0 : 1;
    }
    catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
