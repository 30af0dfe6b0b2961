/*
 * Turns the arguments of `new Ombix(...)` into an open database handle attached to the JavaScript
 * object under construction. The arguments are collected in a ReadConfig, the path is resolved and
 * its parent directories are made, the handle is opened, and only then is it given to the object.
 * A configuration object is read in a fixed order, because later keys are checked against what
 * earlier ones set. The ReadConfig stays on the stack during the whole opening: the callbacks
 * passed to the object store hold bare references to script functions, which it keeps alive. A
 * handle that already has a delegate is reused; one without gets a delegate and the date repair.
 */
#include "js/classes/js_ombix_config.hpp"

#include "core/table/table.hpp"
#include "js/classes/js_default_path.hpp"
#include "js/value/js_file_operations.hpp"
#include "js/classes/js_ombix.hpp"
#include "js/classes/js_unreached_handles.hpp"
#include "js/value/js_ombix_delegate.hpp"
#include "js/value/js_schema.hpp"
#include "js/sync/js_sync_config.hpp"
#include "js/jsc/jsc_exception.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_protected.hpp"
#include "js/jsc/jsc_value.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <stdexcept>
#include <vector>

namespace ombix {
namespace js {

namespace {

// Made once: the keys are read at every construction with a configuration.
struct Keys {
    String encryption_key{"encryptionKey"};
    String path{"path"};
    String in_memory{"inMemory"};
    String read_only{"readOnly"};
    String delete_if_migration_needed{"deleteOmbixIfMigrationNeeded"};
    String schema{"schema"};
    String schema_version{"schemaVersion"};
    String should_compact_on_launch{"shouldCompactOnLaunch"};
    String migration{"migration"};
    String cache{"_cache"};
    String disable_format_upgrade{"disableFormatUpgrade"};
    String ombix{"Ombix"};
};

// A function-local static, so the strings are made at the first call and not during static
// initialization of the program.
const Keys& keys()
{
    static const Keys k;
    return k;
}

// What one construction has read. The configuration goes to the object store; the defaults and
// constructors are moved into the handle's delegate once the opening has succeeded.
struct ReadConfig {
    Ombix::Config config;
    // Tells an omitted schema from an empty array. It decides whether a missing schemaVersion
    // means 0 and whether the delegate's defaults and constructors are replaced.
    bool has_schema = false;
    TypeDefaults defaults;
    TypeConstructors constructors;
    // The functions of the callbacks below, alive while the opening may call
    // them: a getter may have made them, and then nothing else holds them.
    Protected<JSObjectRef> should_compact_on_launch;
    Protected<JSObjectRef> migration;
};

// Parses each element in array order, while the parser is handed the same `defaults` and
// `constructors` for all of them. The configuration gets its schema only after the last element,
// so an element that throws leaves has_schema false.
void read_schema(JSContextRef ctx, JSObjectRef array, ReadConfig& out)
{
    const uint32_t count = ObjectOps::validated_get_length(ctx, array);
    std::vector<ObjectSchema> object_schemas;
    object_schemas.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        JSObjectRef description = ObjectOps::validated_get_object_at(ctx, array, i, "ObjectSchema");
        object_schemas.push_back(Schema::parse_object_schema(ctx, description, out.defaults, out.constructors));
    }
    out.config.schema = ombix::Schema(std::move(object_schemas));
    out.has_schema = true;
}

// The object store calls both functions synchronously inside the opening, so
// the context needs no protection; the read configuration keeps the functions.
Ombix::MigrationFunction migration_callback(JSContextRef ctx, JSObjectRef function)
{
    return [ctx, function](SharedOmbix old_ombix, SharedOmbix ombix, ombix::Schema&) {
        JSValueRef arguments[] = {create_ombix_instance(ctx, old_ombix), create_ombix_instance(ctx, ombix)};
        // The array on the stack is the only other holder of the two new objects, and they are
        // used again after the call, so both are protected until this callback ends.
        Protected<JSValueRef> old_object(ctx, arguments[0]);
        Protected<JSValueRef> new_object(ctx, arguments[1]);
        // The exception is kept aside instead of thrown at once: the old handle must be closed and
        // both objects emptied also when the script's function fails. Only then does
        // check_exception pass the failure on, which makes the opening fail.
        JSValueRef exception = nullptr;
        JSObjectCallAsFunction(ctx, function, nullptr, 2, arguments, &exception);
        // Objects the function kept own no handle afterwards.
        old_ombix->close();
        // The new handle is not closed here, as it is the one being opened; its temporary object
        // merely lets go of it.
        release_ombix_instance(ctx, JSValueToObject(ctx, arguments[0], nullptr));
        release_ombix_instance(ctx, JSValueToObject(ctx, arguments[1], nullptr));
        check_exception(ctx, exception);
    };
}

// The function is called with the object under construction as `this`. The byte counts become
// JavaScript numbers, exact up to 2^53, and the function's result is converted to a boolean, so it
// need not return a strict true or false.
Ombix::ShouldCompactOnLaunchFunction compact_callback(JSContextRef ctx, JSObjectRef function, JSObjectRef receiver)
{
    return [ctx, function, receiver](uint64_t total_bytes, uint64_t used_bytes) {
        JSValueRef arguments[] = {JSValueMakeNumber(ctx, double(total_bytes)),
                                  JSValueMakeNumber(ctx, double(used_bytes))};
        return ValueOps::to_boolean(ctx, FunctionOps::call(ctx, function, receiver, 2, arguments));
    };
}

// Fills `out` from the script's object. The order of the reads is part of the checks: readOnly
// comes before deleteOmbixIfMigrationNeeded, and both come before the callbacks, since these look
// at schema_mode. With readOnly and deleteOmbixIfMigrationNeeded both true, the first sets
// Immutable and the second then throws. A false value for either leaves the mode as it was.
void read_configuration(JSContextRef ctx, JSObjectRef this_object, JSObjectRef object, ReadConfig& out)
{
    const Keys& k = keys();
    Ombix::Config& config = out.config;
    // A key set to undefined counts as absent. A key set to null does not: it goes on to the
    // validation of that key.
    auto read = [&](const String& key) {
        JSValueRef value = ObjectOps::get_property(ctx, object, key);
        return JSValueIsUndefined(ctx, value) ? nullptr : value;
    };
    auto name = [](const String& key) { return key.str(); };

    if (JSValueRef value = read(k.encryption_key)) {
        std::vector<char> key;
        ValueOps::validated_to_binary(ctx, value, key, name(k.encryption_key).c_str());
        // Checked before the key reaches the configuration, so a key of the wrong length ends the
        // construction before any file is touched.
        refuse_unless_encryption_key(key);
        config.encryption_key = std::move(key);
    }
    JSObjectRef ombix_constructor =
        ValueOps::validated_to_object(ctx, ObjectOps::get_property(ctx, JSContextGetGlobalObject(ctx), k.ombix));
    // Must run before the path is read: a path left in the configuration here is kept when the
    // script names none, and the default path is used only if it is still empty.
    read_sync_configuration(ctx, ombix_constructor, object, config);
    if (JSValueRef value = read(k.path))
        config.path = ValueOps::validated_to_string(ctx, value, "path").str();
    else if (config.path.empty())
        config.path = default_path();
    if (JSValueRef value = read(k.in_memory)) {
        if (ValueOps::validated_to_boolean(ctx, value, "inMemory"))
            config.in_memory = true;
    }
    if (JSValueRef value = read(k.read_only)) {
        if (ValueOps::validated_to_boolean(ctx, value, "readOnly"))
            config.schema_mode = SchemaMode::Immutable;
    }
    if (JSValueRef value = read(k.delete_if_migration_needed)) {
        if (ValueOps::validated_to_boolean(ctx, value, "deleteOmbixIfMigrationNeeded")) {
            if (config.schema_mode == SchemaMode::Immutable)
                throw std::invalid_argument("Cannot set 'deleteOmbixIfMigrationNeeded' when 'readOnly' is set.");
            config.schema_mode = SchemaMode::ResetFile;
        }
    }
    if (JSValueRef value = read(k.schema))
        read_schema(ctx, ValueOps::validated_to_array(ctx, value, "schema"), out);
    if (JSValueRef value = read(k.schema_version)) {
        // The fraction is cut off, so 3.9 gives version 3. NaN fails both comparisons and -1 the
        // first, so both give uint64_t(-1). The upper bound also protects the cast, which is
        // undefined for a double that does not fit.
        const double version = ValueOps::validated_to_number(ctx, value, "schemaVersion");
        // Negative and non-finite numbers, and those past 2^64, mean "not set".
        config.schema_version = version >= 0 && version < 18446744073709551616.0 ? uint64_t(version) : uint64_t(-1);
    }
    else if (out.has_schema) {
        // A schema without a version is version 0. With neither key, the configuration keeps its
        // initial version.
        config.schema_version = 0;
    }
    if (JSValueRef value = read(k.should_compact_on_launch)) {
        if (config.schema_mode == SchemaMode::Immutable)
            throw std::invalid_argument("Cannot set 'shouldCompactOnLaunch' when 'readOnly' is set.");
        // Relies on the sync keys having been read above.
        if (config.sync_config)
            throw std::invalid_argument("Cannot set 'shouldCompactOnLaunch' when 'sync' is set.");
        JSObjectRef function = ValueOps::validated_to_function(ctx, value, "shouldCompactOnLaunch");
        // Protected before the callback that captures the bare reference is made. The same holds
        // for the migration function below.
        out.should_compact_on_launch = Protected<JSObjectRef>(ctx, function);
        config.should_compact_on_launch = compact_callback(ctx, function, this_object);
    }
    if (JSValueRef value = read(k.migration)) {
        JSObjectRef function = ValueOps::validated_to_function(ctx, value, "migration");
        if (config.schema_mode == SchemaMode::ResetFile)
            throw std::invalid_argument("Cannot include 'migration' when 'deleteOmbixIfMigrationNeeded' is set.");
        out.migration = Protected<JSObjectRef>(ctx, function);
        config.migration_function = migration_callback(ctx, function);
    }
    if (JSValueRef value = read(k.cache))
        config.cache = ValueOps::validated_to_boolean(ctx, value, "_cache");
    if (JSValueRef value = read(k.disable_format_upgrade))
        config.disable_format_upgrade = ValueOps::validated_to_boolean(ctx, value, "disableFormatUpgrade");
}

// Throws a plain object with a name and a configuration, not an instance of the script's Error.
// The script can open the moved file by passing that configuration back, with its encryption key
// added if there is one.
[[noreturn]] void raise_incompatible_synced_file_error(JSContextRef ctx, const OmbixFileException& e)
{
    // The configuration names the moved file only: the encryption key stays
    // with the caller, who has it, and out of an object that error handlers
    // log and pass around.
    JSObjectRef configuration = JSObjectMake(ctx, nullptr, nullptr);
    ObjectOps::set_property(ctx, configuration, String("path"), ValueOps::from_string(ctx, e.path()));
    ObjectOps::set_property(ctx, configuration, String("readOnly"), JSValueMakeBoolean(ctx, true));
    JSObjectRef error = JSObjectMake(ctx, nullptr, nullptr);
    ObjectOps::set_property(ctx, error, String("name"), ValueOps::from_string(ctx, "IncompatibleSyncedOmbixError"));
    ObjectOps::set_property(ctx, error, String("configuration"), configuration);
    throw Exception(ctx, error);
}

// Files upgraded from format 4 or older hold dates in milliseconds in the
// seconds field. Each type with dates is repaired in its own transaction.
void repair_dates(Ombix& ombix)
{
    util::Optional<int> from = ombix.file_format_upgraded_from_version();
    // Without an upgrade, or with one from format 5 or later, the dates are left alone. This
    // matters because a second division by 1000 would ruin dates that are already right.
    if (!from || *from > 4)
        return;
    for (const ObjectSchema& object_schema : ombix.schema()) {
        TableRef table = ObjectStore::table_for_object_type(ombix.read_group(), object_schema.name);
        for (const Property& property : object_schema.persisted_properties) {
            if (base_type(property.type) != PropertyType::Date)
                continue;
            // The write transaction begins at the first date property of a type, so types without
            // dates cause no write. The table is looked up again because the transaction may have
            // moved the handle to another version of the file.
            if (!ombix.is_in_transaction()) {
                ombix.begin_transaction();
                table = ObjectStore::table_for_object_type(ombix.read_group(), object_schema.name);
            }
            const size_t col = property.table_column;
            for (size_t row = 0; row < table->size(); ++row) {
                if (table->is_null(col, row))
                    continue;
                const int64_t s = table->get_timestamp(col, row).get_seconds();
                // The stored number is milliseconds: 1500000000123 becomes 1500000000 seconds and
                // 123000000 nanoseconds. Division rounds toward zero, so -1500 becomes -1 second
                // and -500000000 nanoseconds, both parts with the same sign.
                table->set_timestamp(col, row, Timestamp(s / 1000, int32_t(s % 1000) * 1000000));
            }
        }
        if (ombix.is_in_transaction())
            ombix.commit_transaction();
    }
}

// Opens or finds the handle for `config`, which is taken by value because the execution context is
// added to it. `read` supplies the defaults and constructors, which are moved out of it.
SharedOmbix open_database_handle(JSContextRef ctx, JSObjectRef this_object, Ombix::Config config, ReadConfig& read)
{
    config.execution_context = std::uintptr_t(JSContextGetGlobalContext(ctx));
    SharedOmbix ombix;
    // Two levels of try: the inner one retries once after a configuration mismatch, and the outer
    // one translates file errors from the first attempt and from the retry alike.
    try {
        try {
            ombix = Ombix::get_shared_ombix(config);
        }
        catch (const MismatchedConfigException&) {
            // Refused for a handle of this process: one the script dropped
            // without closing it is no reason.
            if (!let_go_of_unreached_handles(ctx, config.path, RefusedCall::Open))
                throw;
            ombix = Ombix::get_shared_ombix(config);
        }
    }
    catch (const OmbixFileException& e) {
        if (e.kind() == OmbixFileException::Kind::IncompatibleSyncedFile)
            raise_incompatible_synced_file_error(ctx, e);
        throw;
    }
    // A missing binding context marks a handle that this binding has not set up yet.
    if (!ombix->binding_context()) {
        // Only a new handle brings full collections sooner: not the one a
        // script asks for again on every tick, which stays open while it has
        // it.
        ombix->set_binding_context(std::make_unique<OmbixDelegate>(ombix, ctx, this_object));
        // Only a new handle: a cached one was repaired when it was opened.
        repair_dates(*ombix);
    }
    else {
        delegate_of(*ombix)->opened_again(this_object);
    }
    // Opening an already open handle without a schema keeps the defaults and constructors of the
    // earlier opening.
    if (read.has_schema) {
        OmbixDelegate* delegate = delegate_of(*ombix);
        delegate->m_type_defaults = std::move(read.defaults);
        delegate->m_type_constructors = std::move(read.constructors);
    }
    return ombix;
}

} // namespace

std::string resolve_database_path(const std::string& path)
{
    if (path.empty())
        throw std::runtime_error("An empty path names no Ombix file.");
    // Only the first character counts: "data.ombix" goes under the documents directory, while
    // "./data.ombix" and ".data.ombix" are returned as they are.
    if (path[0] != '/' && path[0] != '.')
        return documents_directory_path() + "/" + path;
    return path;
}

void refuse_unless_encryption_key(const std::vector<char>& key)
{
    if (key.size() != 64)
        throw InvalidEncryptionKeyException();
}

// The handle is attached in the last step, so an error in any step before it leaves `this_object`
// without one from this call.
void construct_ombix(JSContextRef ctx, JSObjectRef this_object, size_t argc, const JSValueRef argv[])
{
    ReadConfig read;
    if (argc == 0) {
        read.config.path = default_path();
    }
    else if (argc == 1 && JSValueIsString(ctx, argv[0])) {
        // Only a primitive string is a path. A `new String("a")` is an object and is read as a
        // configuration.
        read.config.path = ValueOps::validated_to_string(ctx, argv[0], "path").str();
    }
    else if (argc == 1 && JSValueIsObject(ctx, argv[0])) {
        read_configuration(ctx, this_object, JSValueToObject(ctx, argv[0], nullptr), read);
    }
    else {
        // A single number, boolean, null or undefined names no file: opening
        // the empty path would make a file nobody asked for.
        throw std::runtime_error("Invalid arguments when constructing 'Ombix'");
    }
    // All three forms pass through here, so an empty path in a configuration is refused before any
    // directory is made.
    read.config.path = resolve_database_path(read.config.path);
    create_parent_directories(read.config.path);
    SharedOmbix ombix = open_database_handle(ctx, this_object, read.config, read);
    set_ombix_instance(ctx, this_object, std::move(ombix));
}

} // namespace js
} // namespace ombix
