/*
 * Builds the description of one object type, either from declared properties or from the columns
 * of an existing table, and checks it against the whole schema. Both constructors bring the
 * primary key name and the is_primary flags together, from opposite directions: one derives the
 * name from a flag, the other sets the flag from the stored name. Validation appends each problem
 * to a shared vector instead of throwing, so one pass can report several, and schema_error_list
 * turns such a vector into a single message.
 */
#include "object-store/src/object_schema.hpp"

#include "core/group/group.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/schema.hpp"

#include <algorithm>

namespace ombix {

// Each error goes on its own line after the header: "H" with errors a and b gives "H", "- a", "-
// b" and no trailing newline. With no errors the header is returned alone.
std::string _impl::schema_error_list(const char* header, const std::vector<ObjectSchemaValidationException>& errors)
{
    std::string text = header;
    for (const ObjectSchemaValidationException& error : errors) {
        text += "\n- ";
        text += error.what();
    }
    return text;
}

ObjectSchema::ObjectSchema(std::string name_, std::vector<Property> persisted, std::vector<Property> computed)
    : name(std::move(name_))
    , persisted_properties(std::move(persisted))
    , computed_properties(std::move(computed))
{
    // The first flagged persisted property gives the key name. A second flagged one is not
    // rejected here; validate reports it.
    auto primary = std::find_if(persisted_properties.begin(), persisted_properties.end(),
                                [](const Property& p) { return p.is_primary; });
    if (primary != persisted_properties.end())
        primary_key = primary->name;
}

ObjectSchema::ObjectSchema(Group& group, StringData name_, size_t index)
    : name(name_)
{
    // An index within the group selects the table without comparing its name with name_, so the
    // two must agree. A larger index falls back to the search by name.
    TableRef table = group.is_attached() && index < group.size()
                         ? group.get_table_by_index(index)
                         : ObjectStore::existing_table_for_object_type(group, name_);

    const size_t count = table->get_column_count();
    persisted_properties.reserve(count);
    for (size_t col = 0; col < count; ++col) {
        // Columns that yield no property are skipped, so positions here can differ from column
        // indexes: if column 0 yields none, column 1 becomes property 0.
        if (util::Optional<Property> property = ObjectStore::property_for_column(*table, col))
            persisted_properties.push_back(std::move(*property));
    }
    primary_key = std::string(ObjectStore::get_primary_key_for_object(group, name_));
    // Must come after the properties and primary_key are filled in, as it searches the former for
    // the latter.
    set_primary_key_property();
}

Property* ObjectSchema::property_for_name(StringData property_name) noexcept
{
    return const_cast<Property*>(static_cast<const ObjectSchema*>(this)->property_for_name(property_name));
}

const Property* ObjectSchema::property_for_name(StringData property_name) const noexcept
{
    if (property_name.is_null())
        return nullptr;
    // Persisted properties are searched first, so one of them hides a computed property of the
    // same name.
    for (const std::vector<Property>* properties : {&persisted_properties, &computed_properties}) {
        for (const Property& property : *properties) {
            if (StringData(property.name) == property_name)
                return &property;
        }
    }
    return nullptr;
}

bool ObjectSchema::property_is_computed(const Property& property) const noexcept
{
    // Compares by value, not address, so a copy of a computed property is recognised too.
    return std::find(computed_properties.begin(), computed_properties.end(), property) != computed_properties.end();
}

void ObjectSchema::set_primary_key_property() noexcept
{
    if (primary_key.empty())
        return;
    if (Property* property = property_for_name(primary_key))
        property->is_primary = true;
}

void ObjectSchema::validate(const Schema& schema, std::vector<ObjectSchemaValidationException>& errors) const
{
    // Shared by both loops, so a flag on a computed property also conflicts with one on a
    // persisted property.
    const Property* primary = nullptr;
    for (const Property& property : persisted_properties)
        validate_property(schema, property, &primary, errors);
    for (const Property& property : computed_properties)
        validate_property(schema, property, &primary, errors);

    // Reached with primary still null when no property carries the flag; a key name that matches
    // an unflagged property is accepted.
    if (!primary_key.empty() && !primary && !property_for_name(primary_key))
        errors.emplace_back("Specified primary key '%1.%2' does not exist.", name, primary_key);
}

void ObjectSchema::validate_property(const Schema& schema, const Property& prop, const Property** primary,
                                     std::vector<ObjectSchemaValidationException>& errors) const
{
    const PropertyType base = base_type(prop.type);
    const char* type_text = string_for_property_type(prop.type);

    if (base == PropertyType::LinkingObjects && !is_array(prop.type))
        errors.emplace_back("Linking Objects property '%1.%2' must be an array.", name, prop.name);

    // A single link has to be nullable, while a list of links or linking objects must not be. The
    // second branch compares the full type, flags included: a plain Object is reported, but Object
    // with the nullable or array flag does not match it.
    if (is_nullable(prop.type) &&
        (base == PropertyType::LinkingObjects || (base == PropertyType::Object && is_array(prop.type)))) {
        errors.emplace_back("Property '%1.%2' of type '%3' cannot be nullable.", name, prop.name, type_text);
    }
    else if (prop.type == PropertyType::Object) {
        errors.emplace_back("Property '%1.%2' of type 'object' must be nullable.", name, prop.name);
    }

    if (prop.is_primary) {
        if (base != PropertyType::Int && base != PropertyType::String)
            errors.emplace_back("Property '%1.%2' of type '%3' cannot be made the primary key.", name, prop.name,
                                type_text);
        // Remembers the latest flagged property even after a conflict. With a, b and c all
        // flagged, the errors pair b with a, then c with b.
        if (*primary)
            errors.emplace_back("Properties '%1' and '%2' are both marked as the primary key of '%3'.", prop.name,
                                (*primary)->name, name);
        *primary = &prop;
    }

    if (prop.is_indexed && base != PropertyType::Int && base != PropertyType::Bool && base != PropertyType::String &&
        base != PropertyType::Date) {
        errors.emplace_back("Property '%1.%2' of type '%3' cannot be indexed.", name, prop.name, type_text);
    }

    if (base == PropertyType::LinkingObjects) {
        if (prop.link_origin_property_name.empty())
            errors.emplace_back("Property '%1.%2' of type '%3' must have an origin property name.", name, prop.name,
                                type_text);
    }
    else if (!prop.link_origin_property_name.empty()) {
        errors.emplace_back("Property '%1.%2' of type '%3' cannot have an origin property name.", name, prop.name,
                            type_text);
    }

    if (base != PropertyType::Object && base != PropertyType::LinkingObjects) {
        if (!prop.object_type.empty())
            errors.emplace_back("Property '%1.%2' of type '%3' cannot have an object type.", name, prop.name,
                                prop.type_string());
        // The remaining checks concern the target type, which other property types do not have.
        return;
    }

    auto target = schema.find(prop.object_type);
    if (target == schema.end()) {
        errors.emplace_back("Property '%1.%2' of type '%3' has unknown object type '%4'", name, prop.name, type_text,
                            prop.object_type);
        // The origin check below dereferences target, so it cannot go on without one.
        return;
    }
    if (base != PropertyType::LinkingObjects)
        return;

    // The origin must exist, be a link and point back to this type, tested in that order so that
    // at most one of these errors is added. The base type is compared, so a list of links
    // qualifies as well.
    const Property* origin = target->property_for_name(prop.link_origin_property_name);
    if (!origin) {
        errors.emplace_back("Property '%1.%2' declared as origin of linking objects property '%3.%4' does not exist",
                            prop.object_type, prop.link_origin_property_name, name, prop.name);
    }
    else if (base_type(origin->type) != PropertyType::Object) {
        errors.emplace_back("Property '%1.%2' declared as origin of linking objects property '%3.%4' is not a link",
                            prop.object_type, prop.link_origin_property_name, name, prop.name);
    }
    else if (origin->object_type != name) {
        errors.emplace_back(
            "Property '%1.%2' declared as origin of linking objects property '%3.%4' links to type '%5'",
            prop.object_type, prop.link_origin_property_name, name, prop.name, origin->object_type);
    }
}

// Property order counts, because the vectors are compared element by element: the same properties
// listed differently make the schemas unequal.
bool operator==(const ObjectSchema& a, const ObjectSchema& b) noexcept
{
    return a.name == b.name && a.primary_key == b.primary_key && a.persisted_properties == b.persisted_properties &&
           a.computed_properties == b.computed_properties;
}

} // namespace ombix
