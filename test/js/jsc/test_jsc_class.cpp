/*
 * Checks how native C++ objects appear to scripts as JavaScriptCore classes. Small class
 * definitions, whose instances mostly hold a vector of doubles, are turned into constructors and
 * instances by ObjectWrap. Scripts then run against them in a JsContext, and the outcome is
 * compared as a string or as the message of a thrown error. Two global counters, one for destroyed
 * native objects and one for accessor calls, are shared between tests, so a test sets its counter
 * to zero before relying on it. The finalizer tests build their own context because they must end
 * it before they count.
 */
#include "js/jsc/jsc_class.hpp"

#include "test/support/js_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

using namespace ombix;
using namespace ombix::js;
using ombix::test_util::JsContext;

namespace {

// JavaScriptCore may finalize an object on any thread, hence an atomic counter.
std::atomic<int> g_destroyed{0};

// A small array-like class: every shape of native function on one internal object.
struct Cells {
    std::vector<double> values;
    // A destructor leaves the struct an aggregate, so `new Cells{{4, 5}}` still fills the vector
    // with the two elements 4 and 5.
    ~Cells()
    {
        ++g_destroyed;
    }
};

struct CellsClass : ClassDefinition<Cells> {
    // The pointer is dereferenced as it comes, so the object must already carry its Cells. The
    // reference is good for as long as the script object keeps them.
    static Cells& cells(JSContextRef ctx, JSObjectRef object)
    {
        return *ObjectWrap<CellsClass>::get_internal(ctx, object);
    }
    static void push(JSContextRef ctx, JSObjectRef self, Arguments& args, ReturnValue& result)
    {
        args.validate_count(1);
        // A value that is not a number throws before push_back runs, so a refused push leaves the
        // vector as it was.
        cells(ctx, self).values.push_back(ValueOps::validated_to_number(ctx, args[0], "value"));
        result.set(uint32_t(cells(ctx, self).values.size()));
    }
    static void sum(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue& result)
    {
        // Zero arguments are accepted and give 0; a fourth one is refused before anything is added
        // up.
        args.validate_maximum(3);
        double total = 0;
        for (size_t i = 0; i < args.size(); ++i)
            total += ValueOps::validated_to_number(ctx, args[i]);
        result.set(total);
    }
    static void call(JSContextRef ctx, JSObjectRef self, Arguments& args, ReturnValue& result)
    {
        // Whatever the script function throws must pass through this native frame as the same
        // value; ThrownValueCrossesNativeCodeUnchanged relies on it.
        result.set(FunctionOps::call(ctx, ValueOps::validated_to_function(ctx, args[0]), self, 0, nullptr));
    }
    static void fail(JSContextRef, JSObjectRef, Arguments&, ReturnValue&)
    {
        // An ordinary C++ exception, which the script must see as an Error carrying the same text.
        throw std::logic_error("native message");
    }
    static void get_length(JSContextRef ctx, JSObjectRef self, ReturnValue& result)
    {
        result.set(uint32_t(cells(ctx, self).values.size()));
    }
    static void get_index(JSContextRef ctx, JSObjectRef self, uint32_t index, ReturnValue& result)
    {
        // at() throws std::out_of_range past the end, yet a script reading cells[4] of four
        // elements is expected to get undefined, not an exception.
        result.set(cells(ctx, self).values.at(index));
    }
    static bool set_index(JSContextRef ctx, JSObjectRef self, uint32_t index, JSValueRef value)
    {
        auto& values = cells(ctx, self).values;
        // Writing past the end grows the vector and fills the gap with zeros: index 6 on four
        // elements gives length 7, with 0 at 4 and 5. The index is widened first because
        // 4294967295 + 1 would wrap to 0 in 32 bits.
        if (index >= values.size())
            values.resize(size_t(index) + 1);
        values[index] = ValueOps::validated_to_number(ctx, value);
        return true;
    }
    static void construct(JSContextRef ctx, JSObjectRef self, size_t argc, const JSValueRef argv[])
    {
        Arguments args(ctx, argc, argv);
        // Checked before the allocation, so `new Cells(1, 2)` throws with nothing to free.
        args.validate_maximum(1);
        auto cells = new Cells;
        // The object takes ownership before the arguments are read. If one of them is not a
        // number, the exception leaves the Cells attached to the object, whose finalizer frees
        // them.
        ObjectWrap<CellsClass>::set_internal(ctx, self, cells);
        for (size_t i = 0; i < args.size(); ++i)
            cells->values.push_back(ValueOps::validated_to_number(ctx, args[i]));
    }

    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Cells";
        def.constructor = construct;
        def.methods = {{"push", wrap<push>}, {"call", wrap<call>}, {"fail", wrap<fail>}};
        def.static_methods = {{"sum", wrap<sum>}};
        // The null in the setter's place makes length read-only: assigning to it throws.
        def.properties = {{"length", {wrap<get_length>, nullptr}}};
        def.index_accessor = {wrap<get_index>, wrap<set_index>};
        return def;
    }
};

// The same shape, read-only and without a constructor.
struct FrozenClass : ClassDefinition<Cells> {
    static void get_length(JSContextRef ctx, JSObjectRef self, ReturnValue& result)
    {
        // Goes through FrozenClass's own wrapper. The internal type is the same as that of
        // CellsClass, but the two are separate classes to the engine, and one's methods refuse the
        // other's objects.
        result.set(uint32_t(ObjectWrap<FrozenClass>::get_internal(ctx, self)->values.size()));
    }
    static void get_index(JSContextRef ctx, JSObjectRef self, uint32_t index, ReturnValue& result)
    {
        result.set(ObjectWrap<FrozenClass>::get_internal(ctx, self)->values.at(index));
    }
    // With no constructor set, script cannot make instances; they come from create_instance in
    // native code.
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Frozen";
        def.properties = {{"length", {wrap<get_length>, nullptr}}};
        def.index_accessor = {wrap<get_index>, nullptr};
        return def;
    }
};

// A class with a parent: the engine runs both classes' finalizers on each instance.
struct ChildCellsClass : ClassDefinition<Cells, ObjectWrap<CellsClass>> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "ChildCells";
        return def;
    }
};

// An empty parent, and a child with an index accessor, a name accessor and a
// static value: the accessors count the names they are asked for.
struct ShelfBaseClass : ClassDefinition<> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "ShelfBase";
        return def;
    }
};

int g_names_asked = 0;

struct ShelfClass : ClassDefinition<Cells, ObjectWrap<ShelfBaseClass>> {
    static Cells& cells(JSContextRef ctx, JSObjectRef object)
    {
        return *ObjectWrap<ShelfClass>::get_internal(ctx, object);
    }
    static void get_length(JSContextRef ctx, JSObjectRef self, ReturnValue& result)
    {
        result.set(uint32_t(cells(ctx, self).values.size()));
    }
    static void get_index(JSContextRef ctx, JSObjectRef self, uint32_t index, ReturnValue& result)
    {
        // Counted before at() can throw, so a read past the end counts as well.
        ++g_names_asked;
        result.set(cells(ctx, self).values.at(index));
    }
    static void get_name(JSContextRef, JSObjectRef, const String& name, ReturnValue& result)
    {
        ++g_names_asked;
        // For other names the result stays unset, which lets the lookup go on to the prototype
        // chain: shelf.inherited is found there and shelf.other ends as undefined.
        if (name.str() == "label")
            result.set("shelf");
    }
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Shelf";
        def.properties = {{"length", {wrap<get_length>, nullptr}}};
        def.index_accessor = {wrap<get_index>, nullptr};
        def.string_accessor = {wrap<get_name>, nullptr, nullptr};
        return def;
    }
};

// GoogleTest builds a new fixture for each test, so elements and properties written by one test do
// not reach the next.
class JscClass : public ::testing::Test {
protected:
    JsContext ctx;
    void SetUp() override
    {
        ctx.set_global("Cells", ObjectWrap<CellsClass>::create_constructor(ctx));
        ctx.set_global("Frozen", ObjectWrap<FrozenClass>::create_constructor(ctx));
        // The values differ from their indices, so reading the wrong element shows: index 0 holds
        // 10 and index 3 holds 13.
        ctx.eval("cells = new Cells(); [10, 11, 12, 13].forEach(v => cells.push(v));");
        // The new instance takes over the Cells passed in.
        ctx.set_global("frozen", ObjectWrap<FrozenClass>::create_instance(ctx, new Cells{{1, 2, 3}}));
    }
};

} // namespace

TEST(JscIndex, ParsesNamesAsTheEngineSeesThem)
{
    // No value means a plain property name. Negative and too large numbers still parse, so that a
    // write to them can be refused with a message of its own. Leading white space is skipped but
    // trailing is not, and 9223372036854775807 is the last number that fits.
    struct Case {
        const char16_t* name;
        std::optional<int64_t> index;
    } cases[] = {
        {u"3", 3},        {u" 3", 3},           {u"\t\n3", 3},     {u"", std::nullopt},
        {u"   ", std::nullopt}, {u"-", std::nullopt}, {u" -", std::nullopt}, {u"-0", 0},
        {u"-1", -1},      {u"4294967296", 4294967296}, {u"9223372036854775807", INT64_MAX},
        {u"3 ", std::nullopt},  {u"3.0", std::nullopt},  {u"+3", std::nullopt},   {u"1e3", std::nullopt},
        {u"--1", std::nullopt}, {u"length", std::nullopt}, {u"9223372036854775808", std::nullopt},
        {u"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        std::u16string name(c.name);
        EXPECT_EQ(parse_index(reinterpret_cast<const JSChar*>(name.data()), name.size()), c.index)
            << std::string(name.begin(), name.end());
    }
}

TEST_F(JscClass, IndexReadsAndWrites)
{
    // Reads outside the range give undefined, whereas the writes further down throw. Text that is
    // no index, such as '3 ' or '+3', is looked up as an ordinary property, which does not exist
    // here.
    const std::pair<const char*, const char*> reads[] = {
        {"cells[' 3']", "13"},      {"cells['']", "undefined"}, {"cells['  ']", "undefined"},
        {"cells['-']", "undefined"}, {"cells['-0']", "10"},     {"cells['3 ']", "undefined"},
        {"cells['3.0']", "undefined"}, {"cells['+3']", "undefined"}, {"cells[4]", "undefined"},
        {"cells[-1]", "undefined"}, {"cells[4294967296]", "undefined"}, {"cells.length", "4"},
        {"Object.keys(frozen).join()", "0,1,2"}, {"cells['99999999999999999999']", "undefined"},
    };
    for (const auto& [script, expected] : reads)
        EXPECT_EQ(ctx.eval_string(script), expected) << script;

    EXPECT_EQ(ctx.thrown_message("cells[-1] = 5"), "Index -1 cannot be less than zero.");
    // 4294967295 is the largest uint32_t, the type in which the accessors take an index.
    EXPECT_EQ(ctx.thrown_message("cells[4294967296] = 5"), "Index 4294967296 cannot be greater than 4294967295.");
    EXPECT_EQ(ctx.thrown_message("cells[1] = 'x'"), "JS value must be of type 'number', got (x)");
    EXPECT_EQ(ctx.eval_string("cells[1] = 21; cells[1]"), "21");
    // Names without digits are plain properties, never element 0.
    EXPECT_EQ(ctx.eval_string("cells[''] = 1; cells[' '] = 2; cells['-'] = 3; [cells[0], cells[''], cells['-']].join()"),
              "10,1,3");
    EXPECT_EQ(ctx.thrown_message("frozen[0] = 5"), "Cannot assign to read only index 0");
    // Only index writes are refused on a frozen object; other names still become ordinary
    // properties.
    EXPECT_EQ(ctx.eval_string("frozen.name = 'plain'; frozen.name"), "plain");
    EXPECT_EQ(ctx.thrown_message("cells.length = 2"), "Cannot assign to read only property 'length'");
}

TEST_F(JscClass, ArgumentCountsAndNativeErrors)
{
    const std::pair<const char*, const char*> cases[] = {
        {"cells.push()", "Invalid arguments: 1 expected, but 0 supplied."},
        {"cells.push(1, 2)", "Invalid arguments: 1 expected, but 2 supplied."},
        {"Cells.sum(1, 2, 3, 4)", "Invalid arguments: at most 3 expected, but 4 supplied."},
        {"cells.fail()", "native message"},
        {"new Cells(1, 2)", "Invalid arguments: at most 1 expected, but 2 supplied."},
        {"Cells()", "Cells cannot be called as a function"},
        {"Cells.call({})", "Cells cannot be called as a function"},
    };
    for (const auto& [script, expected] : cases)
        EXPECT_EQ(ctx.thrown_message(script), expected) << script;
    EXPECT_EQ(ctx.eval_string("Cells.sum(1, 2, 3)"), "6");
    EXPECT_EQ(ctx.eval_string("(() => { try { cells.fail() } catch (e) { return e instanceof Error } })()"), "true");
    // Frozen has no constructor: the engine refuses `new` on its constructor object.
    EXPECT_NE(ctx.thrown_message("new Frozen()"), "");
}

TEST_F(JscClass, ThrownValueCrossesNativeCodeUnchanged)
{
    // Comparing with === proves identity: a copy or a wrapping Error would give false, and no
    // exception at all would give undefined.
    EXPECT_EQ(ctx.eval_string("thrown = {reason: 'mine'}; "
                              "(() => { try { cells.call(() => { throw thrown; }); } catch (caught) "
                              "{ return caught === thrown; } })()"),
              "true");
}

TEST_F(JscClass, MethodOnAForeignReceiverIsATypeError)
{
    // The second receiver is the telling one: it holds a native Cells too, so the check must go by
    // script class and not by internal type.
    const char* receivers[] = {"({})", "frozen", "Cells.prototype", "new (function() {})()"};
    for (const char* receiver : receivers) {
        // The trailing `return false` keeps a call that wrongly succeeds apart from one that
        // throws.
        const std::string script = "(() => { try { cells.push.call(" + std::string(receiver) +
                                   ", 1); } catch (e) { return e instanceof TypeError; } return false; })()";
        EXPECT_EQ(ctx.eval_string(script), "true") << receiver;
    }
    EXPECT_EQ(ctx.eval_string("(() => { try { cells.push.call(frozen, 1) } catch (e) { return e.message } })()"),
              "Receiver is not an object of class 'Cells'");
}

TEST_F(JscClass, ConstructorObjectsAndInstances)
{
    const std::pair<const char*, const char*> cases[] = {
        {"cells instanceof Cells", "true"},
        {"frozen instanceof Cells", "false"},
        {"Object.getPrototypeOf(cells) === Cells.prototype", "true"},
        {"typeof Cells.apply", "function"},
        {"JSON.stringify(Object.getOwnPropertyDescriptor(Cells, 'prototype'))",
         "{\"value\":{},\"writable\":false,\"enumerable\":false,\"configurable\":false}"},
        {"Object.keys(Cells.prototype).length", "0"},
        {"new Cells(7)[0]", "7"},
    };
    for (const auto& [script, expected] : cases)
        EXPECT_EQ(ctx.eval_string(script), expected) << script;
}

TEST(JscClassFinalizer, InternalObjectsAreFreedWithTheirInstances)
{
    // Tests run earlier in the same process destroy Cells as well.
    g_destroyed = 0;
    {
        JsContext ctx;
        ctx.set_global("Cells", ObjectWrap<CellsClass>::create_constructor(ctx));
        ctx.eval("for (let i = 0; i < 200; ++i) new Cells(i);");
        JSGarbageCollect(ctx);
        // A collection may leave the last few to a later pass; the context's end frees them all.
        ctx.release();
    }
    // One Cells per `new`; a lower count would mean a leak.
    EXPECT_EQ(g_destroyed, 200);
}

TEST(JscClassFinalizer, ParentFinalizersFindNothingOfTheChilds)
{
    g_destroyed = 0;
    {
        JsContext ctx;
        // Nothing keeps the returned instances, so they are garbage at once.
        for (int i = 0; i < 50; ++i)
            ObjectWrap<ChildCellsClass>::create_instance(ctx, new Cells);
        JSGarbageCollect(ctx);
        ctx.release();
    }
    // Two finalizers run for each instance, but its Cells must be deleted once: 50, not 100.
    EXPECT_EQ(g_destroyed, 50);
}

TEST(JscClassAccessor, StaticValuesAreFoundBeforeTheAccessorsAndThePrototypeChainHoldsTheParent)
{
    JsContext ctx;
    ctx.set_global("ShelfBase", ObjectWrap<ShelfBaseClass>::create_constructor(ctx));
    ctx.set_global("Shelf", ObjectWrap<ShelfClass>::create_constructor(ctx));
    ctx.set_global("shelf", ObjectWrap<ShelfClass>::create_instance(ctx, new Cells{{4, 5}}));
    // Set to zero after the setup, so that just the reads of length below are counted.
    g_names_asked = 0;
    // Ten reads of length 2 add up to 20.
    EXPECT_EQ(ctx.eval_string("let n = 0; for (let i = 0; i < 10; ++i) n += shelf.length; n"), "20");
    EXPECT_EQ(g_names_asked, 0) << "reading a static value asked the accessors";

    // The name accessor answers for label without listing it, so the own names are the indices and
    // length; Object.keys leaves out length too.
    const std::pair<const char*, const char*> cases[] = {
        {"shelf[1]", "5"},
        {"shelf[2]", "undefined"},
        {"shelf.label", "shelf"},
        {"shelf.other", "undefined"},
        {"Object.getOwnPropertyNames(shelf).join()", "0,1,length"},
        {"Object.keys(shelf).join()", "0,1"},
        {"Object.getPrototypeOf(shelf) === Shelf.prototype", "true"},
        {"Object.getPrototypeOf(Shelf.prototype) === ShelfBase.prototype", "true"},
        {"ShelfBase.prototype.inherited = 'from the parent'; shelf.inherited", "from the parent"},
        {"[shelf instanceof Shelf, shelf instanceof ShelfBase].join()", "true,true"},
        {"Object.prototype.toString.call(shelf)", "[object Shelf]"},
    };
    for (const auto& [script, expected] : cases)
        EXPECT_EQ(ctx.eval_string(script), expected) << script;
    EXPECT_EQ(ctx.thrown_message("shelf[0] = 1"), "Cannot assign to read only index 0");
    EXPECT_EQ(ctx.thrown_message("shelf.length = 1"), "Cannot assign to read only property 'length'");
    // Shows that the counter does move when the accessors are asked, which gives the zero above
    // its meaning.
    EXPECT_GT(g_names_asked, 0);
}
