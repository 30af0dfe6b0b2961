// The collector takes any word on the thread's stack that looks like one of
// its cells for a reference. Words that returned calls left below the stack
// pointer stay there until something writes over them, and a later frame that
// leaves its memory unwritten (an event loop's buffer of events) holds them
// for every collection made under it.
//
// What a handle's opening asks of the thread's full collections: the young
// collection that looks at the object it was opened as finds it in use, and
// the spacing stays where it was, or dropped, and then a full collection comes
// a few times as long as the last one took after it: the engine may finalize
// what a young collection found dead only as it reuses the cells.

#include "js/jsc/jsc_heap.hpp"

#include "test/support/js_test_util.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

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

// Opens as an instance that nothing keeps, leaving its address on no frame
// above the caller's.
__attribute__((noinline)) std::unique_ptr<ombix::js::FullCollectionsSooner> open_and_drop(JSContextRef ctx)
{
    return std::make_unique<ombix::js::FullCollectionsSooner>(ctx, JSObjectMake(ctx, counted_class(), nullptr));
}

std::chrono::milliseconds due_in()
{
    const std::optional<std::chrono::milliseconds> due = ombix::js::full_collection_due_in();
    EXPECT_TRUE(due);
    return due.value_or(std::chrono::milliseconds(0));
}

TEST(JscHeap, AHandleFoundDroppedYoungBringsAFullCollectionSoonAndOneInUseNone)
{
    enum class After { Nothing, Closed, OpenedAgainKept, OpenedAgainDropped };
    const struct {
        const char* name;
        bool kept;
        After after;
        bool full_soon;
    } cases[] = {
        {"kept", true, After::Nothing, false},
        {"closed before a collection looked", false, After::Closed, false},
        {"dropped", false, After::Nothing, true},
        {"dropped, then opened again as an object kept", false, After::OpenedAgainKept, false},
        {"dropped, then opened again as an object dropped", false, After::OpenedAgainDropped, true},
    };
    JsContext ctx;
    // A full collection of this takes milliseconds, so that the spans are
    // far longer than the steps between the calls.
    ctx.eval("globalThis.kept = []; for (let i = 0; i < 300000; ++i) kept.push({i});");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two full collections bring the spacing to its longest.
        ombix::js::collect_everything(ctx);
        ombix::js::collect_everything(ctx);
        ombix::js::script_ran();
        const std::chrono::milliseconds longest = due_in();
        std::unique_ptr<ombix::js::FullCollectionsSooner> sooner;
        JSObjectRef kept = nullptr;
        if (c.kept) {
            kept = JSObjectMake(ctx, counted_class(), nullptr);
            JSValueProtect(ctx, kept);
            sooner = std::make_unique<ombix::js::FullCollectionsSooner>(ctx, kept);
        }
        else {
            sooner = open_and_drop(ctx);
        }
        if (c.after == After::Closed)
            sooner.reset();
        ombix::js::clear_stack_below();
        // Due only for the opening: a young collection looks.
        ombix::js::collect_while_idle(ctx);
        if (c.after == After::OpenedAgainKept) {
            kept = JSObjectMake(ctx, counted_class(), nullptr);
            JSValueProtect(ctx, kept);
            sooner->opened_again(kept);
            ombix::js::collect_while_idle(ctx);
        }
        else if (c.after == After::OpenedAgainDropped) {
            sooner->opened_again(JSObjectMake(ctx, counted_class(), nullptr));
            ombix::js::clear_stack_below();
            ombix::js::collect_while_idle(ctx);
        }
        // Each span is a multiple of the last full collection's time, which
        // varies from one to the next on a busy machine: the two told apart
        // are 40 times apart.
        const std::chrono::milliseconds due = due_in();
        if (c.full_soon) {
            // Far sooner than the longest span.
            EXPECT_LE(due * 8, longest) << due.count() << " ms, the longest span " << longest.count() << " ms";
            // That full collection let it go, and it asks no more.
            std::this_thread::sleep_for(due);
            ombix::js::collect_while_idle(ctx);
            ombix::js::script_ran();
            EXPECT_GT(due_in() * 8, longest);
        }
        else {
            EXPECT_GT(due * 8, longest) << due.count() << " ms, the longest span " << longest.count() << " ms";
        }
        sooner.reset();
        if (kept)
            JSValueUnprotect(ctx, kept);
    }
}

// A handle closed on another thread than its script's, once that one ended:
// the next script's installation closes the previous script's handles on its
// own thread, which opens and drops handles of its own afterwards.
TEST(JscHeap, AnOpeningEndedOnAnotherThreadLeavesThisThreadsOpeningsAsTheyWere)
{
    JsContext ctx;
    std::unique_ptr<ombix::js::FullCollectionsSooner> other;
    std::thread([&] { other = open_and_drop(ctx); }).join();
    other.reset();
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<ombix::js::FullCollectionsSooner> own = open_and_drop(ctx);
        ombix::js::clear_stack_below();
        ombix::js::collect_while_idle(ctx);
    }
    ombix::js::collect_everything(ctx);
    ombix::js::script_ran();
    EXPECT_TRUE(ombix::js::full_collection_due_in());
}

} // namespace
} // namespace test_jsc_heap
