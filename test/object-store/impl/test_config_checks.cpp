/*
 * Pins the exact error texts of the configuration checks, the precedence among them, and how a
 * Config copies and releases what it holds. The three table-driven tests start from a fresh
 * base(), let a row alter it, run one check and compare the text from message_of with the expected
 * one, where an empty text means the configuration was accepted. Many rows break more than one
 * rule on purpose, so the expected text also fixes which check comes first. The last test works on
 * a Config directly and logs destruction into a list that outlives it.
 */
#include "object-store/src/impl/config_checks.hpp"

#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/sync/file_sync_impl.hpp"
#include "object-store/src/sync/sync_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace ombix;
using Config = Ombix::Config;

namespace {

// Only the identity of users and transformers takes part in these checks, so
// any distinct objects stand in for them.
template <class T>
std::shared_ptr<T> stand_in()
{
    // The aliasing constructor shares ownership of the int but makes get() return its address as a
    // T*. No T is ever constructed, so T may be an incomplete type and the result must not be
    // dereferenced, just compared. Two results that are alive together have different addresses,
    // and releasing the last owner frees the int.
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

// Builds a new SyncConfig on each call, so two calls with one user give separate objects with
// equal contents. The matching tests rely on that to tell comparison by value from comparison by
// pointer.
std::shared_ptr<SyncConfig> sync_config(std::shared_ptr<SyncUser> user, std::string url = "ombix://host/db")
{
    return std::make_shared<SyncConfig>(std::move(user), std::move(url));
}

// Has 64 elements, the length the configuration key must have, so a sync key and a configuration
// key made with the same fill character agree byte for byte.
std::array<char, 64> key_bytes(char fill)
{
    std::array<char, 64> key;
    key.fill(fill);
    return key;
}

// Sets a path and leaves the other fields at their defaults. As the path is not empty, rows about
// memory buffers have to clear it unless the clash with the path is what they test.
Config base()
{
    Config c;
    c.path = "/data/a.ombix";
    return c;
}

// The message of what `check` throws (of any std::exception), or "" when nothing.
std::string message_of(const std::function<void()>& check)
{
    // The text is copied into the returned string before the handler ends and the exception is
    // destroyed. Something thrown that does not derive from std::exception passes through and
    // fails the test.
    try {
        check();
    }
    catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Where a row breaks several rules, the expected text belongs to the rule checked first.
// Reordering the checks in validate_config therefore fails this test even if each rule still
// holds.
TEST(ConfigChecks, OneConfigurationInCheckOrder)
{
    // The bodies are empty because the rows need these members to be set, not to do anything.
    const auto migration = [](SharedOmbix, SharedOmbix, Schema&) {};
    const auto init = [](SharedOmbix) {};
    // Lives for the whole test, as the BinaryData values made from it point at these bytes instead
    // of copying them.
    const char buffer[8] = {};
    // The function changes a fresh base configuration, and the label is printed on failure to
    // identify the row.
    struct Case {
        const char* what;
        std::function<void(Config&)> set;
        const char* message;
    };
    const Case cases[] = {
        {"defaults", [](Config&) {}, ""},
        {"64-byte key", [](Config& c) { c.encryption_key.assign(64, 'k'); }, ""},
        {"63-byte key", [](Config& c) { c.encryption_key.assign(63, 'k'); }, "Encryption key must be 64 bytes."},
        {"the key is checked first",
         [&](Config& c) {
             // Three rules are broken here: a 1-byte key, immutable mode with sync, and a schema
             // without a version. The key's text is expected, so its length is checked before the
             // others.
             c.encryption_key.assign(1, 'k');
             c.schema_mode = SchemaMode::Immutable;
             c.sync_config = sync_config(stand_in<SyncUser>());
             c.schema = Schema();
         },
         "Encryption key must be 64 bytes."},
        {"immutable and synchronised",
         [&](Config& c) {
             // The migration function would also be refused in immutable mode, so this row shows
             // that the clash with sync is reported before it.
             c.schema_mode = SchemaMode::Immutable;
             c.sync_config = sync_config(stand_in<SyncUser>());
             c.migration_function = migration;
         },
         "Synchronized Ombixs cannot be opened in immutable mode"},
        {"immutable with a migration",
         [&](Config& c) {
             // Both functions are set and the migration is the one reported. The next row leaves
             // it out, so that the initialization rule is reached.
             c.schema_mode = SchemaMode::Immutable;
             c.migration_function = migration;
             c.initialization_function = init;
         },
         "Ombixs opened in immutable mode do not use a migration function"},
        {"immutable with an initialization",
         [&](Config& c) {
             c.schema_mode = SchemaMode::Immutable;
             c.initialization_function = init;
         },
         "Ombixs opened in immutable mode do not use an initialization function"},
        {"read-only with a migration",
         [&](Config& c) {
             // Read-only mode follows the same order as immutable mode, migration before
             // initialization, but with its own texts.
             c.schema_mode = SchemaMode::ReadOnly;
             c.migration_function = migration;
             c.initialization_function = init;
         },
         "Ombixs opened in read-only mode do not use a migration function"},
        {"read-only with an initialization",
         [&](Config& c) {
             c.schema_mode = SchemaMode::ReadOnly;
             c.initialization_function = init;
         },
         "Ombixs opened in read-only mode do not use an initialization function"},
        {"additive with a migration",
         [&](Config& c) {
             // Additive-only mode refuses just the migration function; the row after this one sets
             // an initialization function in the same mode and is accepted.
             c.schema_mode = SchemaMode::AdditiveOnly;
             c.migration_function = migration;
         },
         "Ombixs opened in Additive-only schema mode do not use a migration function"},
        {"additive with an initialization",
         [&](Config& c) {
             c.schema_mode = SchemaMode::AdditiveOnly;
             c.initialization_function = init;
         },
         ""},
        {"manual with both",
         [&](Config& c) {
             // Manual mode accepts both functions on a configuration without sync. Version 0
             // counts as a specified version, so giving a schema along with it is valid.
             c.schema_mode = SchemaMode::Manual;
             c.migration_function = migration;
             c.initialization_function = init;
             c.schema = Schema();
             c.schema_version = 0;
         },
         ""},
        {"synchronised, automatic with a migration",
         [&](Config& c) {
             // The mode is left at its default, so it is sync that rules out the migration
             // function here.
             c.sync_config = sync_config(stand_in<SyncUser>());
             c.migration_function = migration;
         },
         "Synchronized Ombixs do not use a migration function"},
        {"synchronised, manual with a migration",
         [&](Config& c) {
             // Manual mode allows a migration in the earlier row; adding sync takes that
             // permission away.
             c.schema_mode = SchemaMode::Manual;
             c.sync_config = sync_config(stand_in<SyncUser>());
             c.migration_function = migration;
         },
         "Synchronized Ombixs do not use a migration function"},
        {"synchronised with an initialization",
         [&](Config& c) {
             c.sync_config = sync_config(stand_in<SyncUser>());
             c.initialization_function = init;
         },
         ""},
        {"schema without a version",
         [&](Config& c) {
             // The version is left at its default while a schema is given. The buffer also clashes
             // with the path that base() sets, so the version rule must be checked before the
             // buffer rules.
             c.schema_mode = SchemaMode::ResetFile;
             c.schema = Schema();
             c.memory_buffer = BinaryData(buffer, sizeof buffer);
         },
         "A schema version must be specified when the schema is specified"},
        {"memory buffer, immutable but not in memory",
         [&](Config& c) {
             // Clearing the path removes the other possible objection, leaving the unset in_memory
             // flag as the cause. The expected text says read-only, while the buffer row that is
             // accepted uses SchemaMode::Immutable.
             c.path.clear();
             c.schema_mode = SchemaMode::Immutable;
             c.memory_buffer = BinaryData(buffer, sizeof buffer);
         },
         "In-memory ombixs initialized from memory buffers can only be opened in read-only mode"},
        {"memory buffer, in memory but automatic",
         [&](Config& c) {
             // The counterpart of the row above: the flag is set but the mode is not immutable.
             // Together they show that both conditions are required.
             c.path.clear();
             c.in_memory = true;
             c.memory_buffer = BinaryData(buffer, sizeof buffer);
         },
         "In-memory ombixs initialized from memory buffers can only be opened in read-only mode"},
        {"memory buffer and path",
         [&](Config& c) {
             // Mode and flag are right, but the path from base() remains and a key is set too. The
             // path is reported before the encryption.
             c.schema_mode = SchemaMode::Immutable;
             c.in_memory = true;
             c.memory_buffer = BinaryData(buffer, sizeof buffer);
             c.encryption_key.assign(64, 'k');
         },
         "Specifying both memory buffer and path is invalid"},
        {"memory buffer and key",
         [&](Config& c) {
             // With the path cleared, the check gets as far as the encryption rule. The key has
             // the valid length of 64, otherwise the length rule would answer first.
             c.path.clear();
             c.schema_mode = SchemaMode::Immutable;
             c.in_memory = true;
             c.memory_buffer = BinaryData(buffer, sizeof buffer);
             c.encryption_key.assign(64, 'k');
         },
         "Memory buffers do not support encryption"},
        {"memory buffer as it must be",
         [&](Config& c) {
             // The accepted combination: no path, immutable mode, in memory and no key. Each of
             // the buffer rows above departs from it in at least one of these.
             c.path.clear();
             c.schema_mode = SchemaMode::Immutable;
             c.in_memory = true;
             c.memory_buffer = BinaryData(buffer, sizeof buffer);
         },
         ""},
    };
    for (const Case& c : cases) {
        // Made anew for each row, so no setting carries over from the row before.
        Config config = base();
        c.set(config);
        EXPECT_EQ(message_of([&] { _impl::validate_config(config); }), c.message) << c.what;
    }
    // message_of sees exceptions as std::exception and compares text alone, so the concrete type,
    // which callers may catch, needs an assertion of its own.
    Config short_key = base();
    short_key.encryption_key.assign(63, 'k');
    EXPECT_THROW(_impl::validate_config(short_key), InvalidEncryptionKeyException);
}

// The two configurations have different paths and the expected texts name /data/b.ombix, which
// shows that errors quote the path of the request and that differing paths are not themselves an
// error.
TEST(ConfigChecks, RequestAgainstTheConfigurationInForce)
{
    // Shared by both sides of a row, so that user and transformer compare equal unless the row
    // deliberately replaces or omits one.
    const auto user = stand_in<SyncUser>();
    const auto transformer = stand_in<sync::ChangesetCooker>();
    // The largest uint64_t value, passed as the cached version when no schema version is cached;
    // the version comparison is then skipped.
    const uint64_t none = uint64_t(-1);
    struct Case {
        const char* what;
        std::function<void(Config& in_force, Config& request)> set;
        uint64_t cached_version;
        const char* message;
    };
    const Case cases[] = {
        {"equal", [](Config&, Config&) {}, none, ""},
        {"immutable against automatic",
         [](Config& a, Config& b) {
             // The in-memory flags differ as well, so this row puts the read permission check
             // ahead of the in-memory check.
             a.schema_mode = SchemaMode::Immutable;
             b.in_memory = true;
         },
         none, "Ombix at path '/data/b.ombix' already opened with different read permissions."},
        {"read-only against automatic",
         [](Config&, Config& b) { b.schema_mode = SchemaMode::ReadOnly; }, none,
         "Ombix at path '/data/b.ombix' already opened with a different schema mode."},
        {"in memory",
         [](Config& a, Config& b) {
             // The keys differ too, and the in-memory difference is reported first.
             a.in_memory = true;
             b.encryption_key.assign(64, 'k');
         },
         none, "Ombix at path '/data/b.ombix' already opened with different inMemory settings."},
        {"key against none", [](Config&, Config& b) { b.encryption_key.assign(64, 'k'); }, none,
         "Ombix at path '/data/b.ombix' already opened with a different encryption key."},
        {"different key bytes",
         [](Config& a, Config& b) {
             // The keys differ in their last byte alone, index 63, so a comparison that stopped
             // early would miss it. The schema modes differ as well, which places the key check
             // before the mode check.
             a.encryption_key.assign(64, 'k');
             b.encryption_key.assign(64, 'k');
             b.encryption_key[63] = 'x';
             b.schema_mode = SchemaMode::Manual;
         },
         none, "Ombix at path '/data/b.ombix' already opened with a different encryption key."},
        {"new schema version against a cached one",
         [](Config&, Config& b) {
             // The request brings a schema with version 4 while version 3 is cached, so it is
             // refused.
             b.schema = Schema();
             b.schema_version = 4;
         },
         3, "Ombix at path '/data/b.ombix' already opened with different schema version."},
        {"same schema version, other schema",
         [](Config& a, Config& b) {
             // The schemas differ in content but the requested version equals the cached 3. This
             // is accepted, so the check compares versions and not schemas.
             a.schema = Schema();
             b.schema = Schema{ObjectSchema("A", {})};
             b.schema_version = 3;
         },
         3, ""},
        {"new schema version, nothing cached",
         [](Config&, Config& b) {
             // The same request as in the refused row above, version 4 with a schema, passes once
             // nothing is cached.
             b.schema = Schema();
             b.schema_version = 4;
         },
         none, ""},
        {"no schema: the version is not looked at", [](Config&, Config& b) { b.schema_version = 4; }, 3, ""},
        {"free per request",
         [](Config&, Config& b) {
             // These fields are set on the request alone and it is still accepted. Adding one of
             // them to the comparison would refuse callers that now share a file with different
             // callbacks or notification settings.
             b.cache = false;
             b.disable_format_upgrade = true;
             b.automatic_change_notifications = false;
             b.execution_context = std::uintptr_t(7);
             b.force_sync_history = true;
             b.migration_function = [](SharedOmbix, SharedOmbix, Schema&) {};
             b.initialization_function = [](SharedOmbix) {};
             b.should_compact_on_launch = [](uint64_t, uint64_t) { return true; };
         },
         none, ""},
        {"sync against none", [&](Config&, Config& b) { b.sync_config = sync_config(user); }, none,
         "Ombix at path '/data/b.ombix' already opened with different sync configurations."},
        {"two configurations of the same user and URL",
         [&](Config& a, Config& b) {
             // Two separate SyncConfig objects with the same user and URL match, so the check must
             // compare their contents and not the pointers.
             a.sync_config = sync_config(user);
             b.sync_config = sync_config(user);
         },
         none, ""},
        {"same contents, another user object",
         [&](Config& a, Config& b) {
             // Users, in contrast, are compared by identity: the URLs are equal, but the second
             // user is a different object.
             a.sync_config = sync_config(user);
             b.sync_config = sync_config(stand_in<SyncUser>());
         },
         none, "Ombix at path '/data/b.ombix' already opened with different sync user."},
        {"other URL",
         [&](Config& a, Config& b) {
             a.sync_config = sync_config(user);
             b.sync_config = sync_config(user, "ombix://host/db2");
         },
         none, "Ombix at path '/data/b.ombix' already opened with different sync server URL."},
        {"partial against full sync of one URL",
         [&](Config& a, Config& b) {
             // The URL strings are equal, yet the URL text is expected: the partial sync settings
             // take part in the address that is compared.
             a.sync_config = sync_config(user);
             b.sync_config = sync_config(user);
             b.sync_config->is_partial = true;
             b.sync_config->custom_partial_sync_identifier = std::string("view");
         },
         none, "Ombix at path '/data/b.ombix' already opened with different sync server URL."},
        {"other transformer",
         [&](Config& a, Config& b) {
             // One side has a transformer and the other has none, which counts as a difference
             // just as two distinct ones would.
             a.sync_config = sync_config(user);
             a.sync_config->transformer = transformer;
             b.sync_config = sync_config(user);
         },
         none, "Ombix at path '/data/b.ombix' already opened with different transformer."},
        {"sync key against none",
         [&](Config& a, Config& b) {
             // A sync key on one side alone is a mismatch, reported with the same text as two
             // different keys.
             a.sync_config = sync_config(user);
             b.sync_config = sync_config(user);
             b.sync_config->encryption_key = key_bytes('k');
         },
         none, "Ombix at path '/data/b.ombix' already opened with sync session encryption key."},
        {"different sync keys",
         [&](Config& a, Config& b) {
             a.sync_config = sync_config(user);
             // Both sides share one transformer, so that check passes with a value set and the
             // differing keys, 'k' against 'j', decide the result.
             a.sync_config->encryption_key = key_bytes('k');
             a.sync_config->transformer = transformer;
             b.sync_config = sync_config(user);
             b.sync_config->encryption_key = key_bytes('j');
             b.sync_config->transformer = transformer;
         },
         none, "Ombix at path '/data/b.ombix' already opened with sync session encryption key."},
        {"equal sync keys",
         [&](Config& a, Config& b) {
             // The keys are separate arrays with equal bytes, so a match rests on their values.
             a.sync_config = sync_config(user);
             a.sync_config->encryption_key = key_bytes('k');
             b.sync_config = sync_config(user);
             b.sync_config->encryption_key = key_bytes('k');
         },
         none, ""},
    };
    for (const Case& c : cases) {
        Config in_force = base();
        Config request = base();
        // Set before the row's function runs, so the request already has its own path when the row
        // alters it.
        request.path = "/data/b.ombix";
        c.set(in_force, request);
        EXPECT_EQ(message_of([&] { _impl::check_config_matches(in_force, request, c.cached_version); }), c.message)
            << c.what;
    }
}

// The configuration key and the sync key must both be absent or both be present with equal bytes.
TEST(ConfigChecks, SyncKeyAgreement)
{
    // The configuration key is described by length and fill character. The sync key, when present,
    // is always 64 times 'k', so the fill 'j' gives a mismatch.
    struct Case {
        size_t config_key; // 0: none
        char config_fill;
        bool sync_key;
        const char* message;
    };
    // The last row has 63 matching bytes against 64: a difference in length counts as a mismatch,
    // and a comparison over the shorter length alone would wrongly accept it. Key length as such
    // is not reported by this check.
    const Case cases[] = {
        {0, 0, false, ""},
        {64, 'k', true, ""},
        {0, 0, true, "A ombix encryption key was specified in SyncConfig but not in Ombix::Config"},
        {64, 'k', false, "A ombix encryption key was specified in Ombix::Config but not in SyncConfig"},
        {64, 'j', true, "The ombix encryption key specified in SyncConfig does not match the one in Ombix::Config"},
        {63, 'k', true, "The ombix encryption key specified in SyncConfig does not match the one in Ombix::Config"},
    };
    for (const Case& c : cases) {
        Config config = base();
        // A length of 0 leaves the key empty, which is how a row expresses having no key.
        config.encryption_key.assign(c.config_key, c.config_fill);
        // Present in every row, so the rows without a sync key test a SyncConfig lacking one, not
        // a missing SyncConfig.
        config.sync_config = sync_config(stand_in<SyncUser>());
        if (c.sync_key)
            config.sync_config->encryption_key = key_bytes('k');
        EXPECT_EQ(message_of([&] { check_sync_encryption_key(config); }), c.message) << c.config_key;
    }
}

TEST(Config, CopiesShareBufferAndSyncConfigAndReleaseInOrder)
{
    // Declared outside the inner block because the deleter and the recorders append to it while
    // the configuration is being destroyed.
    std::vector<std::string> released;
    // Logs its name on destruction. It is held through shared_ptr, so copying a lambda that
    // captures it copies the pointer and adds no entry; copying a Recorder itself would log twice.
    struct Recorder {
        std::vector<std::string>* log;
        const char* name;
        Recorder(std::vector<std::string>* l, const char* n) : log(l), name(n) {}
        ~Recorder() { log->push_back(name); }
    };
    const char buffer[4] = {};
    {
        Config config;
        config.memory_buffer = BinaryData(buffer, sizeof buffer);
        config.schema = Schema{ObjectSchema("A", {Property("x", PropertyType::Int)})};
        config.schema_version = 2;
        // Constructed with new because make_shared accepts no custom deleter, and the deleter is
        // what records the moment the last owner lets go.
        config.sync_config = std::shared_ptr<SyncConfig>(new SyncConfig(stand_in<SyncUser>(), "ombix://h/d"),
                                                         [&](SyncConfig* s) {
                                                             released.push_back("sync");
                                                             delete s;
                                                         });
        {
            // The copy shares the buffer address and the SyncConfig, raising its use count from 1
            // to 2, but gets a schema of its own that is equal and lies at another address.
            Config copy = config;
            EXPECT_EQ(copy.memory_buffer.data(), buffer);
            EXPECT_EQ(copy.sync_config, config.sync_config);
            EXPECT_EQ(config.sync_config.use_count(), 2);
            EXPECT_EQ(*copy.schema, *config.schema);
            EXPECT_NE(&*copy.schema, &*config.schema);
            // Renaming the object in the copy must leave the original at "A", which proves that
            // the schema was copied deeply enough to be edited independently.
            copy.schema->find("A")->name = "B";
            EXPECT_EQ(config.schema->begin()->name, "A");
        }
        // The copy is gone, so the count is back to 1 and the deleter has not run yet.
        EXPECT_EQ(config.sync_config.use_count(), 1);

        // These locals are declared after config and so are destroyed before it. By then the
        // lambdas stored in config hold the last references, and each name is logged when its
        // function member is destroyed, not when the local goes.
        auto compact = std::make_shared<Recorder>(&released, "compact");
        auto init = std::make_shared<Recorder>(&released, "init");
        auto migrate = std::make_shared<Recorder>(&released, "migration");
        config.should_compact_on_launch = [compact](uint64_t, uint64_t) { return false; };
        config.initialization_function = [init](SharedOmbix) {};
        config.migration_function = [migrate](SharedOmbix, SharedOmbix, Schema&) {};
    }
    // Members are destroyed in reverse order of declaration, so this list ties down the layout of
    // Config: migration function, initialization function, compaction function, then sync_config.
    // Moving one of these fields past another changes the release order and fails here.
    EXPECT_EQ(released, (std::vector<std::string>{"sync", "compact", "init", "migration"}));
}

} // namespace
