#ifndef OMBIX_TEST_SUPPORT_JS_OMBIX_TEST_UTIL_HPP
#define OMBIX_TEST_SUPPORT_JS_OMBIX_TEST_UTIL_HPP

// A database with a type holding every property type, opened in a directory
// of its own, for the binding's conversion tests and benchmarks: Person with
// one property per type in its required, optional and list forms, and Dog,
// which links back to a person and is linked from persons' "dogs".

#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/schema.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "test/support/fork_test_util.hpp"

#include <string>

namespace ombix {
namespace test_util {

inline Schema every_type_schema()
{
    using T = PropertyType;
    auto optional = [](T t) { return t | T::Nullable; };
    auto list = [](T t) { return t | T::Array; };
    std::vector<Property> person = {
        {"name", T::String},
        {"int", T::Int},           {"int?", optional(T::Int)},
        {"bool", T::Bool},         {"bool?", optional(T::Bool)},
        {"float", T::Float},       {"float?", optional(T::Float)},
        {"double", T::Double},     {"double?", optional(T::Double)},
        {"string", T::String},     {"string?", optional(T::String)},
        {"data", T::Data},         {"data?", optional(T::Data)},
        {"date", T::Date},         {"date?", optional(T::Date)},
        {"int[]", list(T::Int)},   {"int?[]", list(optional(T::Int))},
        {"string[]", list(T::String)}, {"date?[]", list(optional(T::Date))},
        {"data[]", list(T::Data)},
        Property("dog", optional(T::Object), "Dog"),
        Property("dogs", list(T::Object), "Dog"),
    };
    std::vector<Property> dog = {{"name", T::String}, {"age", T::Int}, Property("owner", optional(T::Object), "Person")};
    return Schema{ObjectSchema("Person", person),
                  ObjectSchema("Dog", dog, {Property("walkers", list(T::LinkingObjects), "Person", "dogs")})};
}

/// The every-type database in a new temporary directory, removed with it.
class EveryTypeDatabase {
public:
    EveryTypeDatabase()
        : m_dir(test::make_temp_dir("ombix_js_"))
    {
        disable_sync_to_disk();
        ombix = open();
    }
    ~EveryTypeDatabase()
    {
        ombix.reset();
        _impl::OmbixCoordinator::clear_all_caches();
        util::remove_dir_recursive(m_dir);
    }
    EveryTypeDatabase(const EveryTypeDatabase&) = delete;
    EveryTypeDatabase& operator=(const EveryTypeDatabase&) = delete;

    /// A handle of the file; `cached` false gives one of its own.
    SharedOmbix open(bool cached = true) const
    {
        Ombix::Config config;
        config.path = m_dir + "/every.ombix";
        config.schema = every_type_schema();
        config.schema_version = 1;
        config.cache = cached;
        return Ombix::get_shared_ombix(config);
    }
    const ObjectSchema& schema_of(const char* type) const
    {
        return *ombix->schema().find(type);
    }
    TableRef table(const char* type) const
    {
        return ObjectStore::table_for_object_type(ombix->read_group(), type);
    }

    SharedOmbix ombix;

private:
    std::string m_dir;
};

} // namespace test_util
} // namespace ombix

#endif
