#ifndef OMBIX_OBJECT_STORE_OBJECT_SCHEMA_HPP
#define OMBIX_OBJECT_STORE_OBJECT_SCHEMA_HPP

#include "core/util/string_data.hpp"
#include "core/util/format.hpp"
#include "object-store/src/property.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

// The description of one object type: its name, its persisted properties (in
// column order when read from a file), its computed (linking-objects)
// properties and the name of its primary key. A plain value; pointers to its
// properties stay valid only while it is neither changed nor moved.

namespace ombix {

class Group;
class Schema;

/// One problem of a schema or of a schema change; only its text is kept.
class ObjectSchemaValidationException : public std::logic_error {
public:
    /// The text is `fmt` with "%1", "%2", ... replaced by the arguments.
    template <class... Args>
    explicit ObjectSchemaValidationException(const char* fmt, const Args&... args)
        : std::logic_error(util::format(fmt, {util::Printable(args)...}))
    {
    }
};

namespace _impl {
/// `header` followed, for every error in order, by "\n- " and its text: the
/// text of every exception that reports a list of schema problems.
std::string schema_error_list(const char* header, const std::vector<ObjectSchemaValidationException>& errors);
} // namespace _impl

class ObjectSchema {
public:
    std::string name;
    std::vector<Property> persisted_properties;
    std::vector<Property> computed_properties;
    /// Empty when the type has no primary key.
    std::string primary_key;

    ObjectSchema() = default;
    /// `primary_key` becomes the name of the first persisted property marked primary.
    ObjectSchema(std::string name, std::vector<Property> persisted_properties,
                 std::vector<Property> computed_properties = {});
    /// Reads the type from the table at `index` of `group` (the group of an open
    /// transaction), or, when `index` is not below the table count, from the
    /// table of the object type `name`. Throws `std::logic_error` when there is no
    /// such table, and what `property_type_for_column` throws for a column of a
    /// type no property can hold.
    ObjectSchema(Group& group, StringData name, size_t index);

    /// The first persisted, then the first computed property named `name`; null
    /// when none (also for a null name). Linear.
    Property* property_for_name(StringData name) noexcept;
    const Property* property_for_name(StringData name) const noexcept;
    /// Whether a computed property equals `property`.
    bool property_is_computed(const Property& property) const noexcept;
    /// Marks the property named by `primary_key` primary, when there is one.
    void set_primary_key_property() noexcept;

    /// Appends one error for every problem of this type; `schema` resolves the
    /// object types that links name. Throws nothing of its own.
    void validate(const Schema& schema, std::vector<ObjectSchemaValidationException>& errors) const;

    /// The checks of one property of this type; `primary` is shared by all
    /// properties of the type and remembers the first one marked primary.
    void validate_property(const Schema& schema, const Property& property, const Property** primary,
                           std::vector<ObjectSchemaValidationException>& errors) const;

    friend bool operator==(const ObjectSchema& a, const ObjectSchema& b) noexcept;
    friend bool operator!=(const ObjectSchema& a, const ObjectSchema& b) noexcept { return !(a == b); }
};

} // namespace ombix

#endif
