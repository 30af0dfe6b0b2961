#include "js/classes/js_ombix.hpp"
#include "js/value/js_errors.hpp"

#include "core/util/disable_sync_to_disk.hpp"
#include "object-store/src/property.hpp"
#include "test/support/js_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace ombix;
using ombix::test_util::JsContext;

TEST(JsOmbix, InstalledTreeIsReadOnlyHiddenAndPermanent)
{
    JsContext ctx;
    js::install_global_constructor(ctx);
    const char* paths[][2] = {{"this", "Ombix"},         {"Ombix", "Collection"}, {"Ombix", "List"},
                              {"Ombix", "Results"},      {"Ombix", "Object"},     {"Ombix", "Sync"},
                              {"Ombix.Sync", "User"},    {"Ombix.Sync", "Session"}, {"Ombix.List", "prototype"}};
    for (const auto& path : paths) {
        const std::string d = std::string("Object.getOwnPropertyDescriptor(") + path[0] + ", '" + path[1] + "')";
        EXPECT_EQ(ctx.eval_string("[" + d + ".writable, " + d + ".enumerable, " + d + ".configurable, typeof " +
                                  d + ".value].join()"),
                  std::string("false,false,false,") + (path[1] == std::string("prototype") ? "object" : "function"))
            << path[0] << "." << path[1];
        EXPECT_EQ(ctx.eval_string(std::string("(() => { const before = ") + path[0] + "['" + path[1] +
                                  "']; delete " + path[0] + "['" + path[1] + "']; " + path[0] + "['" + path[1] +
                                  "'] = 1; return " + path[0] + "['" + path[1] + "'] === before; })()"),
                  "true");
    }
    EXPECT_EQ(ctx.eval_string("Object.keys(this).indexOf('Ombix')"), "-1");
    EXPECT_EQ(ctx.thrown_message("Ombix()"), "Ombix cannot be called as a function");
    EXPECT_EQ(ctx.thrown_message("Ombix.List()"), "List cannot be called as a function");
    EXPECT_NE(ctx.thrown_message("new Ombix.List()"), "");
}

TEST(JsOmbix, ContextsGetTheirOwnConstructors)
{
    JsContext a, b;
    js::install_global_constructor(a);
    js::install_global_constructor(b);
    JSValueRef list_a = a.eval("Ombix.List");
    JSValueRef list_b = b.eval("Ombix.List");
    EXPECT_NE(list_a, list_b);
    EXPECT_EQ(a.eval_string("Ombix.List === Ombix.List"), "true");
}

TEST(JsOmbix, EmptyDisableSwitchStillDisablesSyncing)
{
    // One-way for the process: run it last in its binary's order or alone (ctest runs each test alone).
    ASSERT_EQ(setenv("OMBIX_DISABLE_SYNC_TO_DISK", "", 1), 0);
    JsContext ctx;
    js::install_global_constructor(ctx);
    unsetenv("OMBIX_DISABLE_SYNC_TO_DISK");
    EXPECT_TRUE(get_disable_sync_to_disk());
}

TEST(JsOmbix, TypeWords)
{
    auto property = [](PropertyType type, std::string object_type = {}) {
        Property p("p", type);
        p.object_type = std::move(object_type);
        return p;
    };
    EXPECT_EQ(js::type_string(property(PropertyType::Int | PropertyType::Nullable | PropertyType::Array)),
              "number?[]");
    EXPECT_EQ(js::type_string(property(PropertyType::Object | PropertyType::Nullable, "Dog")), "Dog?");
    EXPECT_EQ(js::type_string(property(PropertyType::Date | PropertyType::Nullable)), "date?");
    EXPECT_EQ(js::type_string(property(PropertyType::Data)), "binary");
    EXPECT_EQ(js::type_string(property(PropertyType::Bool | PropertyType::Array)), "boolean[]");
    try {
        js::type_string(property(PropertyType::Any));
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "'Any' type is not supported");
    }
}
