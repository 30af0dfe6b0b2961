/*
 * Checks which server URL a SyncConfig accepts and which one it syncs with. A full view uses the
 * server URL unchanged; a partial view appends a reserved segment and an identifier, either a
 * custom one or one derived from the user and the client UUID. The derived form needs a
 * SyncManager configured with metadata, so those tests use a fixture, while the others pass a null
 * user.
 */
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "sync/sha1.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace ombix;

namespace {

TEST(SyncConfig, RefusesTheReservedPartialSegment)
{
    // The reserved string counts only with both of its slashes. The accepted URLs further down
    // lack one: "/db/__partial" has no slash after it and "db__partial/x" none before it.
    for (const char* url : {"ombix://h/db/__partial/x", "ombix://h/__partial/", "/__partial/"}) {
        try {
            SyncConfig(nullptr, url);
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << url;
        }
        catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "A Ombix URL may not contain the reserved string \"/__partial/\".");
        }
    }
    for (const char* url : {"ombix://h/db/__partial", "ombix://h/db__partial/x", "ombix://h/db", ""})
        EXPECT_NO_THROW(SyncConfig(nullptr, url)) << url;
}

TEST(SyncConfig, Defaults)
{
    SyncConfig config(nullptr, "ombix://h/db");
    EXPECT_EQ(config.stop_policy, SyncSessionStopPolicy::CloseAfterUpload);
    EXPECT_TRUE(config.client_validate_ssl);
    EXPECT_FALSE(config.ssl_trust_certificate_path);
    EXPECT_FALSE(config.encryption_key);
    EXPECT_FALSE(config.is_partial);
    EXPECT_TRUE(config.check_history_on_open);
    EXPECT_FALSE(config.bind_session_handler);
    EXPECT_FALSE(config.error_handler);
}

class SyncConfigPartial : public test::SyncManagerTest {
};

TEST_F(SyncConfigPartial, EffectiveUrl)
{
    configure();
    auto user = manager().get_user({"alice", "https://auth"}, "t");
    SyncConfig config(user, "ombix://h/db/");
    EXPECT_EQ(config.effective_url(), "ombix://h/db/");
    config.is_partial = true;

    // SHA-1 of the client UUID, "/" and the local identity, in lower-case hex.
    const std::string text = manager().client_uuid() + "/" + user->local_identity();
    unsigned char digest[20];
    sync::sha1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Twenty bytes make 40 hex digits, plus the terminating zero. Each snprintf writes two digits
    // and a zero, which the next one overwrites.
    char hex[41];
    for (int i = 0; i < 20; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    const std::string id = SyncConfig::partial_sync_identifier(*user);
    EXPECT_EQ(id, hex);

    // The URL ends in a slash and no second one is added; without the slash, one is put in, so
    // both forms name the same view. Only one trailing slash is absorbed: "db//" gives
    // "db//__partial".
    EXPECT_EQ(config.effective_url(), "ombix://h/db/__partial/alice/" + id);
    config.server_url = "ombix://h/db";
    EXPECT_EQ(config.effective_url(), "ombix://h/db/__partial/alice/" + id);
    config.server_url = "ombix://h/db//";
    EXPECT_EQ(config.effective_url(), "ombix://h/db//__partial/alice/" + id);
    // A custom identifier replaces the user name as well as the hash, so "alice" disappears from
    // the path.
    config.custom_partial_sync_identifier = std::string("view");
    EXPECT_EQ(config.effective_url(), "ombix://h/db//__partial/view");

    // Another user of the device has another view.
    auto bob = manager().get_user({"bob", "https://auth"}, "t");
    EXPECT_NE(SyncConfig::partial_sync_identifier(*bob), id);

    // Copies share the user and call the same functions.
    int calls = 0;
    config.bind_session_handler = [&](const std::string&, const SyncConfig&, std::shared_ptr<SyncSession>) {
        ++calls;
    };
    SyncConfig copy = config;
    copy.bind_session_handler("", copy, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(copy.user, user);
}

TEST_F(SyncConfigPartial, IdentifierNeedsTheClientUuid)
{
    configure(SyncManager::MetadataMode::Disabled);
    SyncConfig config(manager().get_user({"alice", "https://auth"}, "t"), "ombix://h/db");
    config.is_partial = true;
    // With metadata disabled there is no client UUID to derive the identifier from, and the empty
    // optional throws. A custom identifier avoids the lookup, so the same configuration then
    // works.
    EXPECT_THROW(config.effective_url(), util::BadOptionalAccess);
    config.custom_partial_sync_identifier = std::string("view");
    EXPECT_EQ(config.effective_url(), "ombix://h/db/__partial/view");
}

} // namespace
