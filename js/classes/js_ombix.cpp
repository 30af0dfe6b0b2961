#include "js/classes/js_ombix.hpp"

#include "core/group/group_shared_lock_file.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/error_category.hpp"
#include "core/util/file.hpp"
#include "core/util/resolved_path.hpp"
#include "js/classes/js_collection.hpp"
#include "js/classes/js_default_path.hpp"
#include "js/value/js_file_operations.hpp"
#include "js/classes/js_list.hpp"
#include "js/value/js_native_accessor.hpp"
#include "js/classes/js_object.hpp"
#include "js/value/js_object_creation.hpp"
#include "js/classes/js_ombix_config.hpp"
#include "js/value/js_ombix_delegate.hpp"
#include "js/value/js_property_access.hpp"
#include "js/classes/js_results.hpp"
#include "js/classes/js_unreached_handles.hpp"
#include "js/value/js_schema.hpp"
#include "js/sync/js_sync.hpp"
#include "js/sync/js_sync_handlers.hpp"
#include "js/sync/js_sync_session.hpp"
#include "js/value/js_collection_listeners.hpp"
#include "js/jsc/jsc_class.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "object-store/src/util/event_loop_dispatcher.hpp"
#include "sync/object.hpp"
#include "sync/object_id.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include <sys/stat.h>

namespace ombix {
namespace js {

namespace {

void schema_version(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue& result);
void clear_test_state(JSContextRef, JSObjectRef, Arguments& args, ReturnValue&);
void copy_bundled_ombix_files(JSContextRef, JSObjectRef, Arguments& args, ReturnValue&);
void delete_file(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue&);
void get_default_path(JSContextRef, JSObjectRef, ReturnValue& result);
void set_default_path(JSContextRef ctx, JSObjectRef, JSValueRef value);
void objects(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result);
void object_for_primary_key(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result);
void create(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result);
void delete_one(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void delete_all(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void write(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void begin_transaction(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void commit_transaction(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void cancel_transaction(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void add_listener(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void remove_listener(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void remove_all_listeners(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void close(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void compact(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result);
void write_copy_to(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void delete_model(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void privileges(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result);
void object_for_object_id(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result);
void wait_for_download_completion(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void get_sync_session(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result);
void get_empty(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result);
void get_path(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result);
void get_schema_version(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result);
void get_schema(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result);
void get_in_memory(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result);
void get_read_only(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result);
void get_is_in_transaction(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result);
void get_is_closed(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result);

struct OmbixClass : ClassDefinition<SharedOmbix, ObservableParent> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Ombix";
        def.constructor = construct_ombix;
        def.static_methods = {
            {"schemaVersion", wrap<schema_version>},
            {"clearTestState", wrap<clear_test_state>},
            {"copyBundledOmbixFiles", wrap<copy_bundled_ombix_files>},
            {"deleteFile", wrap<delete_file>},
        };
        def.static_properties = {{"defaultPath", {wrap<get_default_path>, wrap<set_default_path>}}};
        def.methods = {
            {"objects", wrap<objects>},
            {"objectForPrimaryKey", wrap<object_for_primary_key>},
            {"create", wrap<create>},
            {"delete", wrap<delete_one>},
            {"deleteAll", wrap<delete_all>},
            {"write", wrap<write>},
            {"beginTransaction", wrap<begin_transaction>},
            {"commitTransaction", wrap<commit_transaction>},
            {"cancelTransaction", wrap<cancel_transaction>},
            {"addListener", wrap<add_listener>},
            {"removeListener", wrap<remove_listener>},
            {"removeAllListeners", wrap<remove_all_listeners>},
            {"close", wrap<close>},
            {"compact", wrap<compact>},
            {"writeCopyTo", wrap<write_copy_to>},
            {"deleteModel", wrap<delete_model>},
            {"privileges", wrap<privileges>},
            {"_objectForObjectId", wrap<object_for_object_id>},
            {"_waitForDownload", wrap<wait_for_download_completion>},
        };
        def.properties = {
            {"empty", {wrap<get_empty>}},
            {"path", {wrap<get_path>}},
            {"schemaVersion", {wrap<get_schema_version>}},
            {"schema", {wrap<get_schema>}},
            {"inMemory", {wrap<get_in_memory>}},
            {"readOnly", {wrap<get_read_only>}},
            {"isInTransaction", {wrap<get_is_in_transaction>}},
            {"isClosed", {wrap<get_is_closed>}},
            {"syncSession", {wrap<get_sync_session>}},
        };
        return def;
    }
};

using Wrap = ObjectWrap<OmbixClass>;

const char* const invalid_object_message =
    "Object is invalid. Either it has been previously deleted or the Ombix it belongs to has been closed.";
const char* const delete_argument_message =
    "Argument to 'delete' must be a Ombix object or a collection of Ombix objects.";

// A reference of the call's own: a listener run by the call may let the
// receiver go.
SharedOmbix ombix_of(JSContextRef ctx, JSObjectRef this_object)
{
    SharedOmbix* ombix = Wrap::get_internal(ctx, this_object);
    if (!ombix || !*ombix)
        throw std::runtime_error("This Ombix object holds no database");
    handle_used(**ombix);
    return *ombix;
}

// Whether the engine string holds exactly `name`, compared unit by unit; a
// name beyond ASCII never matches, and takes the slow path.
bool is_ascii_name(JSStringRef str, const std::string& name) noexcept
{
    const size_t length = JSStringGetLength(str);
    if (length != name.size())
        return false;
    const JSChar* units = JSStringGetCharactersPtr(str);
    for (size_t i = 0; i < length; ++i) {
        if (units[i] >= 0x80 || units[i] != JSChar(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

// The type last resolved by name on this thread, when it is an entry of
// `schema` named `name`: a loop of creations names the same type each time,
// and searching the name costs more than the rest of a small object. An entry
// of another handle's schema, or a slot that a schema change has given
// another type, fails the test. So does an address inside the current
// entries that starts none of them: the entries of a replaced schema were
// freed, and the new ones may lie over them at another offset.
template <class Name>
const ObjectSchema* last_resolved_type(const ombix::Schema& schema, const Name& name, const ObjectSchema* slot) noexcept
{
    if (!slot || schema.begin() == schema.end())
        return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(&*schema.begin());
    const uintptr_t address = reinterpret_cast<uintptr_t>(slot);
    if (address < first || address - first >= schema.size() * sizeof(ObjectSchema) ||
        (address - first) % sizeof(ObjectSchema) != 0)
        return nullptr;
    if constexpr (std::is_same_v<Name, std::string>)
        return slot->name == name ? slot : nullptr;
    else
        return is_ascii_name(name, slot->name) ? slot : nullptr;
}

const ObjectSchema& schema_named(const SharedOmbix& ombix, const std::string& name)
{
    auto found = ombix->schema().find(name);
    if (found == ombix->schema().end())
        throw std::runtime_error("Object type '" + name + "' not found in schema.");
    return *found;
}

// The type this thread last found by name.
thread_local const ObjectSchema* last_resolved = nullptr;

// The type named as the delegate's last type value named it.
const ObjectSchema& last_named_type(const SharedOmbix& ombix, const OmbixDelegate& delegate)
{
    if (const ObjectSchema* found = last_resolved_type(ombix->schema(), delegate.m_last_type_name, last_resolved))
        return *found;
    const ObjectSchema& found = schema_named(ombix, delegate.m_last_type_name);
    last_resolved = &found;
    return found;
}

const ObjectSchema& resolve_object_schema(JSContextRef ctx, const SharedOmbix& ombix, JSValueRef value)
{
    OmbixDelegate* delegate = delegate_of(*ombix);
    if (delegate && value == delegate->m_last_type_value.get())
        return last_named_type(ombix, *delegate);
    const JSType value_type = JSValueGetType(ctx, value);
    if (value_type == kJSTypeObject && JSObjectIsConstructor(ctx, JSValueToObject(ctx, value, nullptr))) {
        if (delegate) {
            for (const auto& [type, constructor] : delegate->m_type_constructors) {
                if (JSValueIsStrictEqual(ctx, constructor, value))
                    return schema_named(ombix, type);
            }
        }
        throw std::runtime_error("Constructor was not registered in the schema for this Ombix");
    }
    if (value_type != kJSTypeString)
        ValueOps::validated_to_string(ctx, value, "objectType"); // throws the type error
    // Another string of the same text: compared by the engine, without a copy.
    if (delegate && delegate->m_last_type_value && JSValueIsStrictEqual(ctx, value, delegate->m_last_type_value))
        return last_named_type(ombix, *delegate);
    const String str = ValueOps::to_string(ctx, value);
    const ObjectSchema* found = last_resolved_type(ombix->schema(), static_cast<JSStringRef>(str), last_resolved);
    if (!found) {
        const std::string name = str;
        if (name.empty())
            throw std::runtime_error("objectType cannot be empty");
        found = &schema_named(ombix, name);
        last_resolved = found;
    }
    if (delegate) {
        delegate->m_last_type_value = Protected<JSValueRef>(delegate->global_context(), value);
        delegate->m_last_type_name = found->name;
    }
    return *found;
}

// ---- statics

void schema_version(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue& result)
{
    args.validate_maximum(2);
    Ombix::Config config;
    config.path = resolve_database_path(ValueOps::validated_to_string(ctx, args[0]).str());
    if (args.size() == 2) {
        ValueOps::validated_to_binary(ctx, args[1], config.encryption_key, "encryptionKey");
        refuse_unless_encryption_key(config.encryption_key);
    }
    const uint64_t version = Ombix::get_schema_version(config);
    result.set(version == ObjectStore::not_versioned ? -1.0 : double(version));
}

void clear_test_state(JSContextRef, JSObjectRef, Arguments& args, ReturnValue&)
{
    args.validate_maximum(0);
    js::clear_test_state();
}

void copy_bundled_ombix_files(JSContextRef, JSObjectRef, Arguments& args, ReturnValue&)
{
    args.validate_maximum(0);
    copy_database_files_from_bundles();
}

// Refuses, before anything is made, waited for or removed, what deleting
// would get wrong or leave half done: only a regular file is an Ombix file,
// and a folder where a companion's name is cannot be removed by that name.
void refuse_unless_deletable(const std::string& path, const std::string& file)
{
    const auto refused = [&](const std::string& why) {
        return std::runtime_error("Cannot delete the Ombix file at path '" + path + "': " + why +
                                  " Nothing was deleted.");
    };
    struct stat st;
    const bool found = ::stat(file.c_str(), &st) == 0;
    // A folder given for its database (a reset script's data folder) holds
    // the user's files.
    if (found && S_ISDIR(st.st_mode))
        throw refused("the path leads to a folder, not to an Ombix file.");
    if (!file.empty() && file.back() == '/')
        throw refused("the path names a folder (a '/' follows its last name), not an Ombix file.");
    // Through a link too: a link to a device would take the device.
    if (found && !S_ISREG(st.st_mode))
        throw refused("the path leads to a pipe, a device or a socket, not to an Ombix file.");
    // The ".note" pipe, replaced or never made, may be anything else but a
    // folder: its name goes whatever it is.
    std::string folder = file + ".note";
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        folder = SharedLockFile::folder_among_session_files(file);
    if (!folder.empty())
        throw refused("'" + folder + "' is a folder, not a file the database makes beside it.");
}

void delete_file(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue&)
{
    args.validate_maximum(1);
    if (!JSValueIsObject(ctx, args[0]))
        throw std::runtime_error("Invalid argument, expected a Ombix configuration object");
    static const String path_name("path");
    JSValueRef path_value = ObjectOps::get_property(ctx, JSValueToObject(ctx, args[0], nullptr), path_name);
    const std::string path =
        resolve_database_path(JSValueIsUndefined(ctx, path_value)
                                  ? default_path()
                                  : ValueOps::validated_to_string(ctx, path_value, "path").str());
    // Through a symbolic link, the file it leads to goes with the companions
    // its sessions named after it; the link stays, as the folder would.
    const std::string file = util::resolved_path(path);
    refuse_unless_deletable(path, file);
    // A handle the script dropped without closing it holds the file no longer,
    // nor one that a listener closed before it called this.
    let_go_of_unreached_handles(ctx, path, RefusedCall::Delete);
    Ombix::leave_files_closed_in_callbacks(file);
    // A handle that has the file open would write on into a deleted file,
    // and a reopened one would hold nothing of it. A closed database's sync
    // session lets its file go once it has uploaded what the close left, and
    // its client a moment after that.
    const bool uploads_done = SyncManager::shared().wait_for_ended_sessions(path);
    bool removed = false;
    try {
        removed = SharedLockFile::remove_unless_open(file, [&] {
            // Each by its own name, never a folder's contents: a folder put
            // at the file's path meanwhile is refused by the unlink. What is
            // not there is already deleted (the ".note" pipe is routinely
            // absent).
            util::File::remove_if_exists(file);
            util::File::remove_if_exists(file + ".note");
            SharedLockFile::remove_session_files(file);
        });
    }
    catch (const util::File::AccessError& e) {
        // The system's text names no file.
        throw std::runtime_error("Cannot delete the Ombix file at path '" + path + "': " + e.what() + " (" +
                                 e.get_path() + ").");
    }
    if (removed)
        return;
    if (!uploads_done)
        throw std::runtime_error("Cannot delete the Ombix file at path '" + path +
                                 "': its closed sync session still holds it to upload changes the server has not "
                                 "received (the server cannot be reached). To delete them with the file, stop "
                                 "the session by logging its user out (user._logout()), then delete.");
    // Told apart, since only the first is for the script to close.
    if (has_open_handle(ctx, path))
        throw std::runtime_error("Cannot delete the Ombix file at path '" + path +
                                 "': this script has it open (a handle it reaches, or one that an object, a "
                                 "collection or a listener it reaches keeps open). Close that handle first.");
    throw std::runtime_error("Cannot delete the Ombix file at path '" + path +
                             "': it is open outside this script (in another process, or elsewhere in this one), "
                             "and can be deleted once it is closed there.");
}

void get_default_path(JSContextRef, JSObjectRef, ReturnValue& result)
{
    result.set(default_path());
}

void set_default_path(JSContextRef ctx, JSObjectRef, JSValueRef value)
{
    js::set_default_path(ValueOps::validated_to_string(ctx, value, "defaultPath").str());
}

// ---- members

JSObjectRef make_table_results(JSContextRef ctx, const SharedOmbix& ombix, const std::string& name)
{
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), name);
    if (!table)
        throw std::runtime_error("Table does not exist. Object type: " + name);
    return create_results_instance(ctx, Results(ombix, *table));
}

void objects(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    args.validate_maximum(1);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    result.set(make_table_results(ctx, ombix, resolve_object_schema(ctx, ombix, args[0]).name));
}

void object_for_primary_key(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    args.validate_maximum(2);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    const ObjectSchema& object_schema = resolve_object_schema(ctx, ombix, args[0]);
    NativeAccessor accessor(ctx, ombix, &object_schema);
    const Property* primary_key = object_schema.primary_key.empty()
                                      ? nullptr
                                      : object_schema.property_for_name(object_schema.primary_key);
    if (!primary_key)
        throw MissingPrimaryKeyException(object_schema.name);
    TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), object_schema.name);
    if (!table)
        return result.set_undefined();
    // A key of the wrong type is named with the primary key's type, as
    // creating an object with it would be.
    JSValueRef key = args[1];
    if (!is_null_or_undefined(ctx, key) && !fits_property_type(ctx, key, primary_key->type, std::string()))
        throw accessor.property_type_error(object_schema.name, *primary_key, key);
    // A missing key and NaN name the key too, as a fractional one does.
    const std::string key_path = "'" + object_schema.name + "." + primary_key->name + "'";
    if (is_null_or_undefined(ctx, key) && !is_nullable(primary_key->type))
        throw std::logic_error("Invalid null value for non-nullable primary key " + key_path + ".");
    if (JSValueIsNumber(ctx, key) && std::isnan(JSValueToNumber(ctx, key, nullptr)))
        throw std::invalid_argument("Value 'NaN' not convertible to a number for the primary key " + key_path + ".");
    const size_t row = row_for_primary_key(accessor, *table, *primary_key, key);
    if (row == Table::npos)
        return result.set_undefined();
    result.set(create_object_instance(ctx, Object(ombix, object_schema, RowExpr(table.get(), row))));
}

void create(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    args.validate_maximum(3);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    ombix->verify_open();
    const ObjectSchema& object_schema = resolve_object_schema(ctx, ombix, args[0]);
    JSObjectRef values = ValueOps::validated_to_object(ctx, args[1], "properties");
    if (ValueOps::is_array(ctx, values))
        values = array_to_property_object(ctx, object_schema, values);
    const bool update = args.size() == 3 && ValueOps::validated_to_boolean(ctx, args[2], "update");
    NativeAccessor accessor(ctx, ombix, &object_schema);
    result.set(create_object_instance(ctx, create_object(accessor, values, update)));
}

// Checked again after JavaScript ran (an array's getter), which may have
// closed the handle or ended its transaction.
void verify_deletable(const SharedOmbix& ombix)
{
    ombix->verify_open();
    if (!ombix->is_in_transaction())
        throw std::runtime_error("Can only delete objects within a transaction.");
}

// Only an object of this very handle: a row index of another handle's object
// would remove whatever row of this file sits at that index.
void delete_object(JSContextRef ctx, const SharedOmbix& ombix, JSValueRef value)
{
    const Object* object = object_of_instance(ctx, value);
    if (!object)
        throw std::runtime_error(delete_argument_message);
    if (!object->is_valid())
        throw std::runtime_error(invalid_object_message);
    if (object->ombix() != ombix)
        throw std::runtime_error("Ombix object is from another Ombix");
    object->row().get_table()->move_last_over(object->row().get_index());
}

void delete_one(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(1);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    verify_deletable(ombix);
    JSObjectRef value = ValueOps::validated_to_object(ctx, args[0], "object");
    if (object_of_instance(ctx, value))
        return delete_object(ctx, ombix, value);
    if (ValueOps::is_array(ctx, value)) {
        for (uint32_t i = ObjectOps::validated_get_length(ctx, value); i-- > 0;) {
            JSObjectRef element = ObjectOps::validated_get_object_at(ctx, value, i);
            verify_deletable(ombix);
            delete_object(ctx, ombix, element);
        }
        return;
    }
    if (const Results* results = results_of_instance(ctx, value)) {
        if (results->get_ombix() != ombix)
            throw std::runtime_error("Ombix object is from another Ombix");
        Results copy(*results);
        return copy.clear();
    }
    if (const List* list = list_of_instance(ctx, value)) {
        if (list->get_ombix() != ombix)
            throw std::runtime_error("Ombix object is from another Ombix");
        List copy(*list);
        return copy.delete_all();
    }
    throw std::runtime_error(delete_argument_message);
}

void delete_all(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(0);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    ombix->verify_open();
    if (!ombix->is_in_transaction())
        throw std::runtime_error("Can only delete objects within a transaction.");
    for (const ObjectSchema& object_schema : ombix->schema()) {
        TableRef table = ObjectStore::table_for_object_type(ombix->read_group(), object_schema.name);
        if (!table)
            continue;
        if (ombix->is_partial())
            Results(ombix, *table).clear();
        else
            table->clear();
    }
}

// Commits the write transaction of `ombix`. The change listeners run once the
// commit took effect: what one throws is told as such, with the thrown value
// as its cause, so that a caller does not take the write for cancelled.
void commit(JSContextRef ctx, Ombix& ombix)
{
    try {
        ombix.commit_transaction();
    }
    catch (const Exception& e) {
        JSObjectRef error =
            ObjectOps::make_error(ctx, std::string("The write was committed, but a change listener threw: ") + e.what());
        ObjectOps::set_property(ctx, error, "cause", e.value());
        throw Exception(ctx, error);
    }
}

void write(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(1);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    JSObjectRef function = ValueOps::validated_to_function(ctx, args[0]);
    ombix->begin_transaction();
    // Beginning may deliver other handles' commits, and a listener may close
    // the handle: there is no write left to run the function in.
    ombix->verify_open();
    try {
        FunctionOps::call(ctx, function, this_object, 0, nullptr);
    }
    catch (...) {
        // A function that closed the handle ended the transaction with it:
        // its own error goes on.
        if (!ombix->is_closed())
            ombix->cancel_transaction();
        throw;
    }
    ombix->verify_open();
    try {
        commit(ctx, *ombix);
    }
    catch (...) {
        // A commit refused before it took effect leaves the transaction
        // open: it ends here, as when the function throws.
        if (!ombix->is_closed() && ombix->is_in_transaction())
            ombix->cancel_transaction();
        throw;
    }
}

void begin_transaction(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(0);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    ombix->begin_transaction();
    ombix->verify_open();
}

void commit_transaction(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(0);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    verify_no_object_in_creation(*ombix, "commit");
    commit(ctx, *ombix);
}

void cancel_transaction(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(0);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    verify_no_object_in_creation(*ombix, "cancel");
    ombix->cancel_transaction();
}

void validate_notification_name(JSContextRef ctx, JSValueRef value)
{
    if (ValueOps::validated_to_string(ctx, value, "notification name").str() != "change")
        throw std::runtime_error("Only the 'change' notification name is supported.");
}

OmbixDelegate& listener_delegate(const SharedOmbix& ombix)
{
    ombix->verify_open();
    OmbixDelegate* delegate = delegate_of(*ombix);
    if (!delegate)
        throw std::runtime_error("This Ombix was not opened from JavaScript");
    return *delegate;
}

void add_listener(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(2);
    validate_notification_name(ctx, args[0]);
    JSObjectRef function = ValueOps::validated_to_function(ctx, args[1]);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    listener_delegate(ombix).add_listener(function);
}

void remove_listener(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(2);
    validate_notification_name(ctx, args[0]);
    JSObjectRef function = ValueOps::validated_to_function(ctx, args[1]);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    listener_delegate(ombix).remove_listener(function);
}

void remove_all_listeners(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(1);
    if (args.size() > 0)
        validate_notification_name(ctx, args[0]);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    listener_delegate(ombix).remove_all_listeners();
}

void close(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(0);
    ombix_of(ctx, this_object)->close();
}

void compact(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    args.validate_maximum(0);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    if (ombix->is_in_transaction())
        throw std::runtime_error("Cannot compact a Ombix within a transaction.");
    result.set(ombix->compact());
}

// A copy is written only as a new file: the open that makes it refuses
// whatever is at the path with "already exists", a folder, a pipe and a
// device alike, and an empty path as a missing folder. What is wrong with
// such a target is said first; a file that is there is left to the open.
void refuse_copy_target(const std::string& path)
{
    if (path.empty())
        throw std::runtime_error("Cannot write a copy to an empty path: it names no file.");
    const auto refused = [&](const char* why) {
        return std::runtime_error("Cannot write a copy to '" + path + "': " + why +
                                  " A copy is written only as a new file.");
    };
    struct stat st;
    const bool found = ::stat(path.c_str(), &st) == 0;
    if ((found && S_ISDIR(st.st_mode)) || path.back() == '/')
        throw refused("the path leads to a folder, not to a file.");
    if (found && !S_ISREG(st.st_mode))
        throw refused("the path leads to a pipe, a device or a socket, not to a file.");
}

void write_copy_to(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(2);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    if (args.size() == 0)
        throw std::runtime_error("At least path has to be provided for 'writeCopyTo'");
    if (!JSValueIsString(ctx, args[0]))
        throw std::runtime_error("Argument to 'writeCopyTo' must be a String.");
    const std::string path = ValueOps::to_string(ctx, args[0]).str();
    std::vector<char> key;
    if (args.size() == 2) {
        if (!ValueOps::is_binary(ctx, args[1]))
            throw std::runtime_error("Encryption key for 'writeCopyTo' must be a Binary.");
        ValueOps::to_binary(ctx, args[1], key);
        refuse_unless_encryption_key(key);
    }
    refuse_copy_target(path);
    ombix->write_copy(path, args.size() == 2 ? BinaryData(key.data(), key.size()) : BinaryData());
}

void delete_model(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(1);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    const std::string name = ValueOps::validated_to_string(ctx, args[0], "deleteModel").str();
    // A read transaction's group must not be changed, whatever it allows.
    ombix->verify_in_write();
    ObjectStore::delete_data_for_object(ombix->read_group(), name);
}

// One boolean per privilege bit, in the order given.
JSObjectRef privileges_object(JSContextRef ctx, uint8_t mask,
                              std::initializer_list<std::pair<const String&, uint8_t>> bits)
{
    JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
    for (const auto& [name, bit] : bits)
        ObjectOps::set_property(ctx, object, name, JSValueMakeBoolean(ctx, (mask & bit) != 0));
    return object;
}

void privileges(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    args.validate_maximum(1);
    static const String read("read"), update("update"), remove("delete"), set_permissions("setPermissions"),
        subscribe("subscribe"), create("create"), modify_schema("modifySchema");
    SharedOmbix ombix = ombix_of(ctx, this_object);
    if (args.size() == 0) {
        result.set(privileges_object(ctx, ombix->get_privileges(),
                                     {{read, 1}, {update, 2}, {modify_schema, 64}, {set_permissions, 8}}));
        return;
    }
    if (const Object* object = object_of_instance(ctx, args[0])) {
        // The row index of a deleted object names no object.
        object->verify_attached();
        const uint8_t mask = ombix->get_object_privileges(object->row().get_table()->get_index_in_group(),
                                                          object->row().get_index());
        result.set(privileges_object(ctx, mask, {{read, 1}, {update, 2}, {remove, 4}, {set_permissions, 8}}));
        return;
    }
    const ObjectSchema& object_schema = resolve_object_schema(ctx, ombix, args[0]);
    result.set(privileges_object(ctx, ombix->get_class_privileges(object_schema.name),
                                 {{read, 1}, {update, 2}, {create, 32}, {subscribe, 16}, {set_permissions, 8}}));
}

void object_for_object_id(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    args.validate_count(2);
    SharedOmbix ombix = ombix_of(ctx, this_object);
    Group& group = ombix->read_group();
    if (!sync::group_has_sync_replication(group))
        throw std::logic_error("Ombix._objectForObjectId() can only be used with synced Ombixs.");
    const ObjectSchema& object_schema = resolve_object_schema(ctx, ombix, args[0]);
    const std::string text = ValueOps::validated_to_string(ctx, args[1]).str();
    const ObjectID id = ObjectID::from_string(text);
    sync::TableInfoCache cache(group);
    ConstTableRef table = ObjectStore::table_for_object_type(group, object_schema.name);
    const size_t row = sync::row_for_object_id(cache, *table, id);
    if (row != Table::npos)
        result.set(create_object_instance(ctx, Object(ombix, object_schema.name, row)));
}

// Calls the callback of a download wait on the JavaScript thread: no argument
// once everything is downloaded, {message, errorCode} on failure. A host
// whose JavaScript thread ends once idle waits for it. A success that comes
// once the database the wait was made on is closed (its answer was on its
// way, or a listener the refresh ran closed it) is told as the close's
// cancellation: nothing of the database is there to be seen.
struct DownloadCompletion {
    Protected<JSGlobalContextRef> m_context;
    Protected<JSObjectRef> m_callback;
    std::shared_ptr<SyncSession> m_session;
    std::shared_ptr<void> m_hold;
    std::weak_ptr<Ombix> m_ombix;

    void operator()(std::error_code error) const
    {
        JSContextRef ctx = m_context;
        if (!error && is_open()) {
            show_downloaded(m_session->path(), m_context);
            if (is_open()) {
                call_sync_callback(ctx, m_callback, nullptr, 0, nullptr);
                return;
            }
        }
        if (!error)
            error = util::system_error_code(ECANCELED);
        JSValueRef args[] = {download_error(ctx, error.message(), error.value())};
        call_sync_callback(ctx, m_callback, nullptr, 1, args);
    }

    bool is_open() const
    {
        SharedOmbix ombix = m_ombix.lock();
        return ombix && !ombix->is_closed();
    }

    static JSObjectRef download_error(JSContextRef ctx, const std::string& message, int code)
    {
        static const String message_name("message");
        static const String code_name("errorCode");
        JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
        ObjectOps::set_property(ctx, object, message_name, ValueOps::from_string(ctx, message));
        ObjectOps::set_property(ctx, object, code_name, ValueOps::from_number(ctx, code));
        return object;
    }
};

void wait_for_download_completion(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_maximum(2);
    JSObjectRef callback = ValueOps::validated_to_function(ctx, args[args.size() == 2 ? 1 : 0]);
    JSObjectRef session_callback = args.size() == 2 ? ValueOps::validated_to_function(ctx, args[0]) : nullptr;
    SharedOmbix ombix = ombix_of(ctx, this_object);
    const std::shared_ptr<SyncConfig>& config = ombix->config().sync_config;
    if (!config)
        throw std::logic_error("_waitForDownload can only be used on a synchronized Ombix.");
    // A closed handle's session may be finishing its uploads for a server it
    // cannot reach: nothing would answer.
    ombix->verify_open();
    JSGlobalContextRef global = JSContextGetGlobalContext(ctx);
    const Protected<JSGlobalContextRef> context(global);
    const Protected<JSObjectRef> protected_callback(global, callback);
    const Protected<JSObjectRef> receiver(global, this_object);
    std::shared_ptr<SyncSession> session;
    if (config->user && config->user->state() != SyncUser::State::Error)
        session = config->user->session_for_on_disk_path(ombix->config().path);
    if (!session) {
        JSValueRef error[] = {DownloadCompletion::download_error(
            ctx,
            "Cannot asynchronously open synced Ombix because the associated session previously experienced a "
            "fatal error",
            1)};
        FunctionOps::call(ctx, callback, receiver, 1, error);
        return;
    }
    if (session_callback) {
        JSValueRef session_object[] = {create_session_object(ctx, session)};
        FunctionOps::call(ctx, session_callback, nullptr, 1, session_object);
    }
    // Always through the event loop: the session answers as the last handle
    // goes, inside its close or as the collector frees it, where the
    // callback must not run.
    util::EventLoopDispatcher<void(std::error_code)> completion(
        DownloadCompletion{context, protected_callback, session, hold_host_thread(), ombix});
    session->wait_for_download_completion([completion](std::error_code error) { completion.post(error); });
}

void get_sync_session(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    SharedOmbix ombix = ombix_of(ctx, this_object);
    if (auto session = SyncManager::shared().find_live_session(ombix->config().path))
        return result.set(create_session_object(ctx, session));
    result.set_null();
}

// ---- properties

void get_empty(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    result.set(ObjectStore::is_empty(ombix_of(ctx, this_object)->read_group()));
}

void get_path(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    result.set(ombix_of(ctx, this_object)->config().path);
}

void get_schema_version(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    result.set(double(ombix_of(ctx, this_object)->schema_version()));
}

void get_schema(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    SharedOmbix ombix = ombix_of(ctx, this_object);
    // Into the array as each is made, where the collector sees it.
    JSObjectRef descriptions = ObjectOps::make_array(ctx, 0, nullptr);
    uint32_t index = 0;
    for (const ObjectSchema& object_schema : ombix->schema())
        ObjectOps::set_property(ctx, descriptions, index++, Schema::object_for_object_schema(ctx, object_schema));
    result.set(descriptions);
}

void get_in_memory(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    result.set(ombix_of(ctx, this_object)->config().in_memory);
}

void get_read_only(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    result.set(ombix_of(ctx, this_object)->config().schema_mode == SchemaMode::Immutable);
}

void get_is_in_transaction(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    result.set(ombix_of(ctx, this_object)->is_in_transaction());
}

void get_is_closed(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    result.set(ombix_of(ctx, this_object)->is_closed());
}


} // namespace

JSObjectRef create_ombix_instance(JSContextRef ctx, SharedOmbix ombix)
{
    return Wrap::create_instance(ctx, new SharedOmbix(std::move(ombix)));
}

void set_ombix_instance(JSContextRef ctx, JSObjectRef object, SharedOmbix ombix)
{
    Wrap::set_internal(ctx, object, new SharedOmbix(std::move(ombix)));
}

void release_ombix_instance(JSContextRef ctx, JSObjectRef object)
{
    Wrap::set_internal(ctx, object, nullptr);
}

JSObjectRef create_ombix_constructor(JSContextRef ctx)
{
    static const String collection_name("Collection");
    static const String list_name("List");
    static const String results_name("Results");
    static const String object_name("Object");
    static const String sync_name("Sync");

    JSObjectRef ombix = Wrap::create_constructor(ctx);
    JSObjectRef collection = create_collection_constructor(ctx);
    JSObjectRef list = create_list_constructor(ctx);
    JSObjectRef results = create_results_constructor(ctx);
    JSObjectRef object = create_object_constructor(ctx);
    ObjectOps::set_property(ctx, ombix, collection_name, collection, read_only_hidden);
    ObjectOps::set_property(ctx, ombix, list_name, list, read_only_hidden);
    ObjectOps::set_property(ctx, ombix, results_name, results, read_only_hidden);
    ObjectOps::set_property(ctx, ombix, object_name, object, read_only_hidden);
    ObjectOps::set_property(ctx, ombix, sync_name, create_sync_constructor(ctx), read_only_hidden);

    // Read at every installation; once off, syncing stays off for the process.
    if (std::getenv("OMBIX_DISABLE_SYNC_TO_DISK"))
        disable_sync_to_disk();
    return ombix;
}

void install_global_constructor(JSGlobalContextRef ctx)
{
    static const String ombix_name("Ombix");
    JSObjectRef constructor = create_ombix_constructor(ctx);
    ObjectOps::set_property(ctx, JSContextGetGlobalObject(ctx), ombix_name, constructor, read_only_hidden);
}

void close_context_handles(JSGlobalContextRef ctx)
{
    const auto identity = ExecutionIdentity::of_context(std::uintptr_t(ctx));
    for (const SharedOmbix& handle : _impl::OmbixCoordinator::all_handles_of(identity))
        handle->close();
}

} // namespace js
} // namespace ombix
