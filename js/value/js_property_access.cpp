/*
 * Turns stored column and list values into engine values, and engine values into appended list
 * elements. The readers find the type behind a link through the handle's schema and its table
 * through the same handle's read group, so what they return belongs to the transaction state the
 * object was read in. Scalars become engine values directly or through the accessor, while links,
 * lists and backlinks are wrapped in new Object, List and Results values first. Reading and
 * appending both choose by the base type with the array and nullable flags taken apart from it.
 * Apart from these conversions, a per-thread cache supplies the engine strings for property names.
 */
#include "js/value/js_property_access.hpp"

#include "core/table/table.hpp"
#include "js/value/js_native_accessor.hpp"
#include "js/jsc/jsc_string.hpp"
#include "js/jsc/jsc_value.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/schema.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace ombix {
namespace js {

namespace {

// The result refers into the handle's own schema rather than to a copy, so it is good only as long
// as that schema stays in place.
const ObjectSchema& schema_for(const SharedOmbix& ombix, const std::string& object_type)
{
    auto it = ombix->schema().find(object_type);
    if (it == ombix->schema().end())
        throw std::runtime_error("Object type '" + object_type + "' is not in the schema");
    return *it;
}

// The columns keep these bit patterns for null; outside a nullable column
// they read as 0.
double unless_null_marker(float value)
{
    uint32_t bits;
    // The bits are compared because the marker is a NaN, and a NaN equals nothing, itself
    // included. Any other NaN passes through: 0x7fc00000 stays NaN, and only 0x7fc000aa becomes 0.
    std::memcpy(&bits, &value, sizeof bits);
    return bits == 0x7fc000aa ? 0.0 : double(value);
}

double unless_null_marker(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits == 0x7ff80000000000aaull ? 0.0 : value;
}

// A null StringData is distinct from an empty one: null text gives JavaScript null, empty text
// gives an empty string.
JSValueRef string_value(JSContextRef ctx, StringData text)
{
    return text.is_null() ? JSValueMakeNull(ctx) : ValueOps::from_string(ctx, text);
}

// The type and row that link `property` of `object` holds; the row has no
// table where the link is null.
struct LinkTarget {
    const ObjectSchema* object_schema = nullptr;
    RowExpr row;
};

LinkTarget link_target(const Object& object, const Property& property)
{
    const size_t target = object.row().get_table()->get_link(property.table_column, object.row().get_index());
    // A null link is reported as npos, not as a row. The default LinkTarget returned for it has
    // neither schema nor table, so callers must test the row's table before they dereference
    // object_schema.
    if (target == Table::npos)
        return {};
    const SharedOmbix& ombix = object.ombix();
    const ObjectSchema& target_schema = schema_for(ombix, property.object_type);
    TableRef target_table = ObjectStore::table_for_object_type(ombix->read_group(), target_schema.name);
    return {&target_schema, RowExpr(target_table.get(), target)};
}

} // namespace

const String& property_name(const Property& property)
{
    // Never emptied: the names are those of the schemas the thread has used.
    thread_local std::unordered_map<std::string, String> names;
    // In front of it, the entry last found for a few property addresses:
    // hashing an address is free where hashing a name is not. The text is
    // compared too, as another schema may later hold another property there.
    struct Slot {
        const Property* property = nullptr;
        const std::pair<const std::string, String>* entry = nullptr;
    };
    // Each thread has its own slots, as it has its own names, so neither needs a lock.
    thread_local std::array<Slot, 64> slots;
    // Dividing by the size gives neighbours in an array of properties neighbouring slots. The 65th
    // shares a slot with the first, and the two then replace each other there; that costs a lookup
    // by name, never a wrong string.
    Slot& slot = slots[reinterpret_cast<uintptr_t>(&property) / sizeof(Property) % slots.size()];
    // An unused slot holds a null property, which no address matches, so its null entry is never
    // followed.
    if (slot.property == &property && slot.entry->first == property.name)
        return slot.entry->second;
    auto it = names.find(property.name);
    if (it == names.end())
        it = names.emplace(property.name, String(property.name)).first;
    // Keeping a pointer to the entry is sound because an unordered_map does not move its elements
    // when it grows, and nothing is erased from this one. Erasing names would leave slots
    // dangling.
    slot = {&property, &*it};
    return it->second;
}

LinkOrigin linking_objects_origin(const Object& object, const Property& property)
{
    const SharedOmbix& ombix = object.ombix();
    const ObjectSchema& origin = schema_for(ombix, property.object_type);
    // The property's object_type names the type that links here, and the origin name picks the
    // property of that type whose column holds the links.
    const Property* link = origin.property_for_name(property.link_origin_property_name);
    if (!link)
        throw std::runtime_error("Property '" + property.object_type + "." + property.link_origin_property_name +
                                 "' does not exist");
    TableRef origin_table = ObjectStore::table_for_object_type(ombix->read_group(), origin.name);
    return {*origin_table, link->table_column, origin};
}

JSValueRef read_property(NativeAccessor& accessor, const Object& object, const Property& property)
{
    // Comes before the row is used, since the table and the index below are taken from it.
    object.verify_attached();
    JSContextRef ctx = accessor.context();
    Table& table = *object.row().get_table();
    const size_t row = object.row().get_index();
    const size_t col = property.table_column;
    const PropertyType base = base_type(property.type);
    const SharedOmbix& ombix = object.ombix();

    // The order of these tests matters. Backlinks are found through the origin's column and not
    // through `col`, so they go first. A list of objects also has Object as its base type, so
    // lists must be taken out before the link case, which would read the column as a single link.
    if (base == PropertyType::LinkingObjects) {
        const LinkOrigin origin = linking_objects_origin(object, property);
        return accessor.from_native(Results(ombix, table.get_backlink_view(row, origin.table, origin.column)));
    }
    if (is_array(property.type))
        return accessor.from_native(List(ombix, table, col, row));
    if (base == PropertyType::Object) {
        const LinkTarget target = link_target(object, property);
        if (!target.row.get_table())
            return JSValueMakeNull(ctx);
        return accessor.from_native(Object(ombix, *target.object_schema, target.row));
    }
    // From here on only single values remain. A null in a nullable column ends here, so the null
    // markers tested further down matter for columns that are not nullable.
    if (is_nullable(property.type) && table.is_null(col, row))
        return JSValueMakeNull(ctx);
    switch (base) {
        case PropertyType::Int:
            // Engine numbers are doubles, so integers beyond 2^53 can lose their last digits:
            // 9007199254740993 reads as 9007199254740992.
            return JSValueMakeNumber(ctx, double(table.get_int(col, row)));
        case PropertyType::Bool:
            return JSValueMakeBoolean(ctx, table.get_bool(col, row));
        case PropertyType::String:
            return string_value(ctx, table.get_string(col, row));
        case PropertyType::Data:
            return accessor.from_native(table.get_binary(col, row));
        case PropertyType::Date:
            return accessor.from_native(table.get_timestamp(col, row));
        case PropertyType::Float:
            return JSValueMakeNumber(ctx, unless_null_marker(table.get_float(col, row)));
        case PropertyType::Double:
            return JSValueMakeNumber(ctx, unless_null_marker(table.get_double(col, row)));
        default:
            throw std::runtime_error("'Any' type is unsupported");
    }
}

std::optional<Object> read_link(const Object& object, const Property& property)
{
    object.verify_attached();
    const LinkTarget target = link_target(object, property);
    if (!target.row.get_table())
        return std::nullopt;
    return std::optional<Object>(std::in_place, object.ombix(), *target.object_schema, target.row);
}

JSValueRef read_list_element(NativeAccessor& accessor, const List& list, size_t index)
{
    JSContextRef ctx = accessor.context();
    const PropertyType type = list.get_type();
    const bool nullable = is_nullable(type);
    // Tests whether the optional holds a value, not the value itself: a stored 0 gives 0, and only
    // an empty optional gives null.
    auto number = [&](auto value) { return value ? JSValueMakeNumber(ctx, double(*value)) : JSValueMakeNull(ctx); };
    switch (base_type(type)) {
        case PropertyType::Bool: {
            if (!nullable)
                return JSValueMakeBoolean(ctx, list.get<bool>(index));
            auto value = list.get<util::Optional<bool>>(index);
            // As with numbers, a held false gives false and not null.
            return value ? JSValueMakeBoolean(ctx, *value) : JSValueMakeNull(ctx);
        }
        case PropertyType::Int:
            return nullable ? number(list.get<util::Optional<int64_t>>(index))
                            : JSValueMakeNumber(ctx, double(list.get<int64_t>(index)));
        case PropertyType::Float:
            return nullable ? number(list.get<util::Optional<float>>(index))
                            : JSValueMakeNumber(ctx, double(list.get<float>(index)));
        case PropertyType::Double:
            return nullable ? number(list.get<util::Optional<double>>(index))
                            : JSValueMakeNumber(ctx, list.get<double>(index));
        case PropertyType::String:
            // Needs no nullable case, as the StringData itself tells whether the element is null.
            return string_value(ctx, list.get<StringData>(index));
        case PropertyType::Data:
            return accessor.from_native(list.get<BinaryData>(index));
        case PropertyType::Date:
            return accessor.from_native(list.get<Timestamp>(index));
        case PropertyType::Object:
            return accessor.from_native(Object(list.get_ombix(), list.get_object_schema(), list.get<RowExpr>(index)));
        default:
            throw std::runtime_error("'Any' type is unsupported");
    }
}

// The element type and its nullability select the native type asked of the accessor. The
// conversion is evaluated before the list's add is called, so when it throws, nothing has been
// appended.
void list_add(NativeAccessor& accessor, List& list, JSValueRef value, bool update)
{
    const PropertyType type = list.get_type();
    const bool nullable = is_nullable(type);
    switch (base_type(type)) {
        case PropertyType::Bool:
            return nullable ? list.add(accessor.to_native<util::Optional<bool>>(value))
                            : list.add(accessor.to_native<bool>(value));
        case PropertyType::Int:
            return nullable ? list.add(accessor.to_native<util::Optional<int64_t>>(value))
                            : list.add(accessor.to_native<int64_t>(value));
        case PropertyType::Float:
            return nullable ? list.add(accessor.to_native<util::Optional<float>>(value))
                            : list.add(accessor.to_native<float>(value));
        case PropertyType::Double:
            return nullable ? list.add(accessor.to_native<util::Optional<double>>(value))
                            : list.add(accessor.to_native<double>(value));
        case PropertyType::String:
            return list.add(accessor.to_native<StringData>(value));
        case PropertyType::Data:
            return list.add(accessor.to_native<BinaryData>(value));
        case PropertyType::Date:
            return list.add(accessor.to_native<Timestamp>(value));
        case PropertyType::Object:
            return list.add(accessor.to_row(value, true, update));
        default:
            throw std::runtime_error("'Any' type is unsupported");
    }
}

} // namespace js
} // namespace ombix
