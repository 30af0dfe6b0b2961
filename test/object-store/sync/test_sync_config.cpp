#include "object-store/src/sync/sync_config.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace ombix;

namespace {

TEST(SyncConfig, RefusesTheReservedPartialSegment)
{
    for (const char* url : {"ombix://h/db/__partial/x", "ombix://h/__partial/", "/__partial/"}) {
        try {
            SyncConfig(nullptr, url);
            ADD_FAILURE() << url;
        }
        catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "A Ombix URL may not contain the reserved string \"/__partial/\".");
        }
    }
    for (const char* url : {"ombix://h/db/__partial", "ombix://h/db__partial/x", "ombix://h/db", ""})
        EXPECT_NO_THROW(SyncConfig(nullptr, url)) << url;
}

TEST(SyncConfig, EffectiveUrl)
{
    SyncConfig config(nullptr, "ombix://h/db/");
    EXPECT_EQ(config.effective_url(), "ombix://h/db/");
    config.is_partial = true;
    config.custom_partial_sync_identifier = std::string("view");
    EXPECT_EQ(config.effective_url(), "ombix://h/db/__partial/view");
    config.server_url = "ombix://h/db//";
    EXPECT_EQ(config.effective_url(), "ombix://h/db//__partial/view");
    config.server_url = "ombix://h/db";
    EXPECT_EQ(config.effective_url(), "ombix://h/db/__partial/view");
    // The per-device identifier needs the client identity of the sync metadata.
    config.custom_partial_sync_identifier = util::none;
    EXPECT_THROW(config.effective_url(), util::BadOptionalAccess);
}

} // namespace
