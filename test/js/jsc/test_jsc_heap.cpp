// The collector takes any word on the thread's stack that looks like one of
// its cells for a reference. Words that returned calls left below the stack
// pointer stay there until something writes over them, and a later frame that
// leaves its memory unwritten (an event loop's buffer of events) holds them
// for every collection made under it.

#include "js/jsc/jsc_heap.hpp"

#include "test/support/js_test_util.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace test_jsc_heap {
namespace {

using ombix::test_util::JsContext;

int g_finalized = 0;

JSClassRef counted_class()
{
    static const JSClassRef cls = [] {
        JSClassDefinition def = kJSClassDefinitionEmpty;
        def.className = "Counted";
        def.finalize = [](JSObjectRef) { ++g_finalized; };
        return JSClassCreate(&def);
    }();
    return cls;
}

constexpr size_t words = 1024;
// The words of a frame next to its caller's, which the clearing function's
// own frame covers (more of them in a sanitized build).
constexpr size_t top_words = 32;

// Makes an instance that nothing keeps, and leaves its address in the words
// of a frame below the caller's.
__attribute__((noinline)) void leave_an_instance_behind(JSContextRef ctx)
{
    volatile uintptr_t frame[words];
    const auto address = reinterpret_cast<uintptr_t>(JSObjectMake(ctx, counted_class(), nullptr));
    for (size_t i = 0; i < words - top_words; ++i)
        frame[i] = address;
}

// A full collection under a frame of the same size whose words are never
// written, as a buffer filled only as far as it is used.
__attribute__((noinline)) void collect_under_an_unwritten_frame(JSContextRef ctx)
{
    volatile uintptr_t frame[words];
    asm volatile("" : : "r"(frame) : "memory");
    ombix::js::collect_everything(ctx);
}

TEST(JscHeap, WhatReturnedCallsLeftOnTheStackKeepsNothingOnceTheStackBelowIsCleared)
{
    JsContext ctx;
    g_finalized = 0;
    leave_an_instance_behind(ctx);
    collect_under_an_unwritten_frame(ctx);
    // The engine scans the stack conservatively: left there, the address keeps the instance.
    EXPECT_EQ(g_finalized, 0);

    leave_an_instance_behind(ctx);
    ombix::js::clear_stack_below();
    collect_under_an_unwritten_frame(ctx);
    // Both: the first instance's address went with the second's.
    EXPECT_EQ(g_finalized, 2);
}

} // namespace
} // namespace test_jsc_heap
