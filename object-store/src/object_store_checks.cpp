/*
 * Judges lists of schema changes without reading a group, so the outcome depends on the list and
 * the flags passed in. Sets of change kinds are bit masks: each verify function hands its mask of
 * refused kinds to one shared collector, which turns the offending changes into text through
 * change_error and throws them together in a single exception. The exception constructors at the
 * end compose the message, and two of them also keep the values they were given.
 */
#include "object-store/src/object_store.hpp"

#include <stdexcept>

namespace ombix {

namespace {

using Kind = SchemaChange::Kind;

// A kind with value 3 gives 8. The values must stay below 32, the width of the mask.
constexpr uint32_t bit(Kind kind) noexcept
{
    return uint32_t(1) << uint32_t(kind);
}

// Collects the error of every change whose kind is in `refused`, in list order,
// and throws them together as `Exception`, made with `extra` after them.
template <class Exception, class... Extra>
void refuse(const std::vector<SchemaChange>& changes, uint32_t refused, Extra... extra)
{
    std::vector<ObjectSchemaValidationException> errors;
    for (const SchemaChange& change : changes) {
        // Only refused kinds reach change_error, so a mask must not contain AddInitialProperties:
        // its plain std::logic_error would replace the collected list.
        if (refused & bit(change.kind))
            errors.push_back(ObjectStore::change_error(change));
    }
    // Nothing is thrown until the whole list has been walked, so the caller sees all refused
    // changes at once. An empty list passes.
    if (!errors.empty())
        throw Exception(errors, extra...);
}

// The kinds that alter a property already in the file. All four verify functions refuse them, so a
// kind added here is refused everywhere.
constexpr uint32_t property_changes = bit(Kind::ChangePropertyType) | bit(Kind::MakePropertyNullable) |
                                      bit(Kind::MakePropertyRequired) | bit(Kind::ChangePrimaryKey);

} // namespace

ObjectSchemaValidationException ObjectStore::change_error(const SchemaChange& change)
{
    // By kind; "%1" is the object type, "%2" the property.
    static const char* const messages[] = {
        "Class '%1' has been added.",
        "Class '%1' has been removed.",
        nullptr,
        "Property '%1.%2' has been added.",
        "Property '%1.%2' has been removed.",
        "Property '%1.%2' has been changed from '%3' to '%4'.",
        "Property '%1.%2' has been made optional.",
        "Property '%1.%2' has been made required.",
        "Property '%1.%2' has been made indexed.",
        "Property '%1.%2' has been made unindexed.",
    };
    // Read before the kind is looked at, so a change of whatever kind must carry its object.
    const std::string& object = change.object->name;
    switch (change.kind) {
        case Kind::AddInitialProperties:
            // Keeps the null entry of the table from being used as a format string.
            throw std::logic_error("A schema change of this kind has no description.");
        case Kind::AddTable:
        case Kind::RemoveTable:
            // The kind's value is the index into the table, so the order of the messages must
            // follow the order of the enumeration.
            return ObjectSchemaValidationException(messages[size_t(change.kind)], object);
        case Kind::ChangePropertyType:
            // A type change is described from its old and new property; the general property
            // pointer is not read.
            return ObjectSchemaValidationException(messages[size_t(change.kind)], object, change.old_property->name,
                                                   change.old_property->type_string(),
                                                   change.new_property->type_string());
        case Kind::ChangePrimaryKey:
            // The object still carries the old key and the property is the new one. A null
            // property therefore means removal, and an empty old key means addition. With the old
            // key "id" and the new property "name", the text ends in "has changed from 'id' to
            // 'name'."
            if (!change.property)
                return ObjectSchemaValidationException("Primary Key for class '%1' has been removed.", object);
            if (change.object->primary_key.empty())
                return ObjectSchemaValidationException("Primary Key for class '%1' has been added.", object);
            return ObjectSchemaValidationException("Primary Key for class '%1' has changed from '%2' to '%3'.", object,
                                                   change.object->primary_key, change.property->name);
        default:
            // Covers added and removed properties, nullability and index changes; each of these
            // must have its property set.
            return ObjectSchemaValidationException(messages[size_t(change.kind)], object, change.property->name);
    }
}

bool ObjectStore::needs_migration(const std::vector<SchemaChange>& changes) noexcept
{
    // The mask lists the kinds that need no migration and is tested negated, so a kind added to
    // the enumeration later counts as needing one until it is listed. A list of AddTable and
    // AddIndex answers false; one AddProperty more makes it true.
    constexpr uint32_t without_migration = bit(Kind::AddTable) | bit(Kind::RemoveTable) |
                                           bit(Kind::AddInitialProperties) | bit(Kind::AddIndex) |
                                           bit(Kind::RemoveIndex);
    for (const SchemaChange& change : changes) {
        if (!(without_migration & bit(change.kind)))
            return true;
    }
    return false;
}

void ObjectStore::verify_no_changes_required(const std::vector<SchemaChange>& changes)
{
    refuse<SchemaMismatchException>(changes, bit(Kind::AddTable) | bit(Kind::AddProperty) |
                                                 bit(Kind::RemoveProperty) | bit(Kind::AddIndex) |
                                                 bit(Kind::RemoveIndex) | property_changes);
}

bool ObjectStore::verify_valid_additive_changes(const std::vector<SchemaChange>& changes, bool update_indexes)
{
    // Throws before any answer is worked out, so a true result also means that no refused change
    // was in the list.
    refuse<InvalidSchemaChangeException>(changes, property_changes);
    bool other_changes = false;
    bool index_changes = false;
    for (const SchemaChange& change : changes) {
        const uint32_t b = bit(change.kind);
        // Removed tables and properties set neither flag and are not refused above, so a list of
        // removals alone answers false.
        other_changes |= bool(b & (bit(Kind::AddTable) | bit(Kind::AddInitialProperties) | bit(Kind::AddProperty)));
        index_changes |= bool(b & (bit(Kind::AddIndex) | bit(Kind::RemoveIndex)));
    }
    // A single AddIndex answers true only with `update_indexes`; next to an AddProperty the answer
    // is true either way.
    return other_changes || (index_changes && update_indexes);
}

void ObjectStore::verify_valid_external_changes(const std::vector<SchemaChange>& changes, bool synchronized)
{
    // Additions and index changes pass. The flag travels through the collector to the exception,
    // where it only selects the heading.
    refuse<InvalidExternalSchemaChangeException>(
        changes, bit(Kind::RemoveTable) | bit(Kind::RemoveProperty) | property_changes, synchronized);
}

void ObjectStore::verify_compatible_for_immutable_and_readonly(const std::vector<SchemaChange>& changes)
{
    // Added tables, removals and index changes are let through.
    refuse<InvalidSchemaChangeException>(changes, bit(Kind::AddProperty) | property_changes);
}

// For one added type "Dog", the text is this heading followed by "\n- Class 'Dog' has been added."
SchemaMismatchException::SchemaMismatchException(const std::vector<ObjectSchemaValidationException>& errors)
    : std::logic_error(_impl::schema_error_list("Migration is required due to the following errors:", errors))
{
}

InvalidSchemaChangeException::InvalidSchemaChangeException(const std::vector<ObjectSchemaValidationException>& errors)
    : std::logic_error(
          _impl::schema_error_list("The following changes cannot be made in additive-only schema mode:", errors))
{
}

InvalidExternalSchemaChangeException::InvalidExternalSchemaChangeException(
    const std::vector<ObjectSchemaValidationException>& errors, bool synchronized)
    // A local file has no server: its only cause is another handle's migration.
    : std::logic_error(_impl::schema_error_list(
          synchronized ? "Unsupported schema changes were made by another client or process. For a synchronized "
                         "Ombix, this may be due to the server reverting schema changes which the local user did not "
                         "have permission to make."
                       : "Unsupported schema changes were made to this file by another process or handle (a "
                         "migration to a new schema version) while this one had it open.",
          errors))
{
}

// The message names the new version first, the reverse of the parameter order: old 5 and new 3
// read "Provided schema version 3 is less than last set version 5." The comparison itself is left
// to the caller.
InvalidSchemaVersionException::InvalidSchemaVersionException(uint64_t old_version, uint64_t new_version)
    : std::logic_error(util::format("Provided schema version %1 is less than last set version %2.",
                                    {new_version, old_version}))
    , m_old_version(old_version)
    , m_new_version(new_version)
{
}

// The base class is initialised before the members, so the message is formatted while both strings
// still hold their text; the moves come after.
DuplicatePrimaryKeyValueException::DuplicatePrimaryKeyValueException(std::string object_type, std::string property)
    : std::logic_error(util::format("Primary key property '%1.%2' has duplicate values after migration.",
                                    {object_type, property}))
    , m_object_type(std::move(object_type))
    , m_property(std::move(property))
{
}

} // namespace ombix
