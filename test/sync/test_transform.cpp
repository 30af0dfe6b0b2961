/*
 * Merges concurrent changesets through create_transformer() and compares what becomes of both
 * sides as brief text. Builders write instructions into a ChangesetWriter; merge_pair() encodes
 * and parses the received changeset like a remote one, merges it against a single local history
 * entry, and returns it along with the reciprocal transform that the history stored. merge_error()
 * takes the same path and hands back the exception text. The case tables cover list edits first,
 * then schema, object and value instructions. The last tests call the transformer directly to hold
 * the rules around a merge: which local changesets are stored, how often, and what the reporter is
 * told.
 */
#include "sync/transform.hpp"

#include "sync/changeset_encoder.hpp"
#include "sync/changeset_parser.hpp"
#include "test/support/applier_test_util.hpp"
#include "test/support/brief_instruction_text.hpp"
#include "test/support/transform_test_util.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;
using test::ChangesetWriter;
using I = Instruction;

namespace test_transform {

namespace {

using Build = std::function<void(ChangesetWriter&)>;

// Objects 1 and 2 are used in table A and object 10 in table B. The brief text prints just the
// second number, so a change to o1 reads as "1.i" or "1.ints".
const ObjectID o1(0, 1), o2(0, 2), b10(0, 10);

std::string encoded(const Changeset& c)
{
    util::StringBuffer out;
    encode_changeset(c, out);
    // The length is passed along because the encoding is binary and may contain zero bytes.
    return std::string(out.data(), out.size());
}

// Reads back what the history stored, so a reciprocal transform is checked to be parsable before
// its text is compared.
Changeset parsed(const std::string& bytes)
{
    Changeset c;
    _impl::SimpleNoCopyInputStream in(bytes.data(), bytes.size());
    parse_changeset(in, c);
    return c;
}

// `seen` becomes client_version, the newest local version the sender already knew. Local
// changesets up to that version are not merged against this one, so the default 0 makes it
// concurrent with the whole local history.
RemoteChangeset remote_of(const std::string& bytes, uint64_t timestamp, uint64_t file_ident, uint64_t seen = 0)
{
    RemoteChangeset remote;
    remote.server_version = 1;
    remote.client_version = seen;
    remote.data = ChunkedBinaryValue(BinaryData(bytes.data(), bytes.size()));
    remote.origin_timestamp = timestamp;
    remote.origin_file_ident = file_ident;
    return remote;
}

// Merges one received changeset against one local one; the received one is
// from file 2, the local file is 1, equal timestamps make the local one older.
struct PairResult {
    std::string received;
    std::string local;
};
PairResult merge_pair(const Build& received, const Build& local, bool received_older)
{
    ChangesetWriter r, l;
    received(r);
    local(l);
    test::FakeTransformHistory history;
    // The received changeset is stamped 10 in either case. A local stamp of 20 makes the received
    // one older; a local stamp of 10 gives a tie, which the file identifiers 1 and 2 then settle.
    history.add_local(l.changeset, received_older ? 20 : 10);
    const std::string bytes = encoded(r.changeset);
    Changeset in;
    parse_remote_changeset(remote_of(bytes, 10, 2), in);
    // The numbers are the local file identifier 1, the newest local version 1 and the count of
    // received changesets. `in` is rewritten in place, so its text has to be taken after this
    // call.
    create_transformer()->transform_remote_changesets(history, 1, 1, &in, 1);
    // The lookup relies on version 1 having been stored, which happens when the merge reaches the
    // local changeset. A pair whose two sides have nothing to do with each other cannot be tested
    // through this function.
    return {test::brief_changeset_text(in), test::brief_changeset_text(parsed(history.reciprocal.at(1)))};
}

// A merge that succeeds gives "", so comparing with an expected message also fails when no error
// was raised. Exceptions other than TransformError are not caught and fail the calling test.
std::string merge_error(const Build& received, const Build& local, bool received_older = false)
{
    try {
        merge_pair(received, local, received_older);
    }
    catch (const TransformError& e) {
        return e.what();
    }
    return "";
}

// Builders: a table and, for lists, a list of object 1.
Build in_a(std::function<void(ChangesetWriter&)> body)
{
    // The body is captured by value because the returned builder runs later, inside merge_pair(),
    // when the parameter is gone. The selection comes first since instructions such as Set and
    // AddInteger name an object and a field, but no table.
    return [body](ChangesetWriter& w) {
        w << I::SelectTable{w.name("A")};
        body(w);
    };
}
Build ints(std::vector<Instruction> instrs)
{
    return [instrs](ChangesetWriter& w) {
        // The selection holds for the list instructions after it, which carry just indexes, values
        // and sizes. The third name is the target class of a list of links, which integers do not
        // have.
        w << I::SelectTable{w.name("A")} << I::SelectField{o1, w.name("ints"), w.name("")};
        for (const Instruction& i : instrs)
            w << i;
    };
}

// Selections stay in a merged list changeset even when each edit after them is discarded, so the
// expected texts on both sides begin with this prefix.
const char* const ST = "SelectTable(A); SelectField(1.ints)";

std::string in_ints(const char* after)
{
    // An empty `after` must give the bare prefix, without a trailing "; ", because that is how a
    // changeset with no edits left is printed.
    return *after ? std::string(ST) + "; " + after : std::string(ST);
}

// One pair of concurrent edits of the same list. Both sides start from the same state, so prior
// sizes in `received` and `local` have to agree. Each expected text is that side's edit as it must
// read once the other side's edit has already been applied.
struct ListCase {
    const char* name;
    std::vector<Instruction> received;
    std::vector<Instruction> local;
    bool received_older;
    const char* received_after; // after ST
    const char* local_after;
};

// Take the two inserts at index 2 of a five-element list, the received one older. The local file
// has 8 at index 2 and then applies ArrayInsert(2,7,prior 6), which pushes the 8 to index 3. The
// other file has 7 at index 2 and applies ArrayInsert(3,8,prior 6). Both lists hold 7 at 2 and 8
// at 3. With the ages reversed the shift falls on the other side.
TEST(TransformListRules, PairTable)
{
    // Where both sides carry a value, 7 is the received one and 8 the local one, so a text also
    // shows whose edit survived.
    const Payload v(int64_t(7)), w(int64_t(8));
    // Some results change the kind of instruction. For swap/erase of its first, start from a b c d
    // e. The swap of 1 and 3 gives a d c b e, so the erasure of b has to use index 3 and leaves a
    // d c e. The erasing file has a c d e, where no partner for d is left to swap, and
    // ArrayMove(2,1) gives a d c e too. For the neighbours 1 and 2 that move would be from 1 to 1,
    // so the instruction goes altogether.
    const ListCase cases[] = {
        {"set/set same index: the older goes", {I::ArraySet{v, 1, 5}}, {I::ArraySet{w, 1, 5}}, true, "",
         "ArraySet(1,8,prior 5)"},
        {"set/set other index", {I::ArraySet{v, 1, 5}}, {I::ArraySet{w, 2, 5}}, true, "ArraySet(1,7,prior 5)",
         "ArraySet(2,8,prior 5)"},
        {"set/insert before it", {I::ArraySet{v, 3, 5}}, {I::ArrayInsert{w, 3, 5}}, true, "ArraySet(4,7,prior 6)",
         "ArrayInsert(3,8,prior 5)"},
        {"set/move of its element", {I::ArraySet{v, 1, 5}}, {I::ArrayMove{1, 3}}, true, "ArraySet(3,7,prior 5)",
         "ArrayMove(1,3)"},
        {"set/move across it", {I::ArraySet{v, 2, 5}}, {I::ArrayMove{0, 4}}, true, "ArraySet(1,7,prior 5)",
         "ArrayMove(0,4)"},
        {"set/swap", {I::ArraySet{v, 1, 5}}, {I::ArraySwap{1, 3}}, true, "ArraySet(3,7,prior 5)", "ArraySwap(1,3)"},
        {"set/erase of its element", {I::ArraySet{v, 4, 5}}, {I::ArrayErase{4, 5, false}}, true, "",
         "ArrayErase(4,prior 5)"},
        {"set/erase before it", {I::ArraySet{v, 4, 5}}, {I::ArrayErase{1, 5, false}}, true, "ArraySet(3,7,prior 4)",
         "ArrayErase(1,prior 5)"},
        {"insert/insert at one index, received older", {I::ArrayInsert{v, 2, 5}}, {I::ArrayInsert{w, 2, 5}}, true,
         "ArrayInsert(2,7,prior 6)", "ArrayInsert(3,8,prior 6)"},
        {"insert/insert at one index, local older", {I::ArrayInsert{v, 2, 5}}, {I::ArrayInsert{w, 2, 5}}, false,
         "ArrayInsert(3,7,prior 6)", "ArrayInsert(2,8,prior 6)"},
        {"insert/erase at one index", {I::ArrayInsert{v, 2, 5}}, {I::ArrayErase{2, 5, false}}, true,
         "ArrayInsert(2,7,prior 4)", "ArrayErase(3,prior 6)"},
        {"insert/move across it", {I::ArrayInsert{v, 2, 5}}, {I::ArrayMove{0, 2}}, false,
         "ArrayInsert(1,7,prior 5)", "ArrayMove(0,3)"},
        {"insert/move to its index, move older", {I::ArrayInsert{v, 2, 5}}, {I::ArrayMove{4, 2}}, false,
         "ArrayInsert(2,7,prior 5)", "ArrayMove(5,3)"},
        {"insert/move to its index, insert older", {I::ArrayInsert{v, 2, 5}}, {I::ArrayMove{4, 2}}, true,
         "ArrayInsert(3,7,prior 5)", "ArrayMove(5,2)"},
        {"insert/swap", {I::ArrayInsert{v, 2, 5}}, {I::ArraySwap{1, 3}}, true, "ArrayInsert(2,7,prior 5)",
         "ArraySwap(1,4)"},
        {"erase/erase same index: both go", {I::ArrayErase{2, 5, false}}, {I::ArrayErase{2, 5, false}}, true, "",
         ""},
        {"erase/erase", {I::ArrayErase{1, 5, false}}, {I::ArrayErase{3, 5, false}}, true, "ArrayErase(1,prior 4)",
         "ArrayErase(2,prior 4)"},
        {"move/move same element, received newer", {I::ArrayMove{0, 4}}, {I::ArrayMove{0, 2}}, false,
         "ArrayMove(2,4)", ""},
        {"move/move", {I::ArrayMove{0, 2}}, {I::ArrayMove{3, 1}}, true, "ArrayMove(0,3)", "ArrayMove(3,0)"},
        {"move/erase of the moved element", {I::ArrayMove{1, 3}}, {I::ArrayErase{1, 5, false}}, true, "",
         "ArrayErase(3,prior 5)"},
        {"move/erase", {I::ArrayMove{0, 3}}, {I::ArrayErase{4, 5, false}}, true, "ArrayMove(0,3)",
         "ArrayErase(4,prior 5)"},
        {"swap/erase of its first", {I::ArraySwap{1, 3}}, {I::ArrayErase{1, 5, false}}, true, "ArrayMove(2,1)",
         "ArrayErase(3,prior 5)"},
        {"swap/erase of neighbours", {I::ArraySwap{1, 2}}, {I::ArrayErase{1, 5, false}}, true, "",
         "ArrayErase(2,prior 5)"},
        {"swap/swap, received older", {I::ArraySwap{1, 2}}, {I::ArraySwap{2, 3}}, true, "ArraySwap(1,3)",
         "ArraySwap(2,3)"},
        // The moved element goes where the move puts it, the other swapped one
        // where the moved one was; each side's instruction stays one move.
        {"swap/move of a swapped element", {I::ArraySwap{1, 3}}, {I::ArrayMove{3, 0}}, true, "ArrayMove(2,3)",
         "ArrayMove(1,0)"},
        {"move/swap of the moved element, move received", {I::ArrayMove{1, 4}}, {I::ArraySwap{1, 2}}, false,
         "ArrayMove(2,4)", ""},
        {"swap/move of a swapped element to the other's index", {I::ArraySwap{0, 2}}, {I::ArrayMove{2, 0}}, false,
         "ArrayMove(1,2)", ""},
        {"clear/clear both stay", {I::ArrayClear{5}}, {I::ArrayClear{5}}, true, "ArrayClear", "ArrayClear"},
        {"clear/insert", {I::ArrayClear{5}}, {I::ArrayInsert{v, 1, 5}}, true, "ArrayClear", ""},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PairResult r = merge_pair(ints(c.received), ints(c.local), c.received_older);
        EXPECT_EQ(r.received, in_ints(c.received_after));
        EXPECT_EQ(r.local, in_ints(c.local_after));
    }
}

// In these messages `left` and `right` follow the kinds of the two instructions, not the side they
// came from. In the insert/swap check left is the local swap, while in the insert/insert and
// erase/erase checks both sides have the same kind.
TEST(TransformListRules, ChecksFail)
{
    const Payload v(int64_t(7));
    // Concurrent edits describe the same starting list, so prior sizes of 5 and 4 cannot both be
    // true, and the merge refuses to guess.
    EXPECT_EQ(merge_error(ints({I::ArrayInsert{v, 1, 5}}), ints({I::ArrayErase{1, 4, false}})),
              "Assertion failed: left().prior_size == right().prior_size");
    EXPECT_EQ(merge_error(ints({I::ArrayInsert{v, 1, 5}}), ints({I::ArraySwap{3, 1}})),
              "Assertion failed: left().ndx_1 < left().ndx_2");
    // A move onto its own index is refused by the merge. The builders write it unchecked, so the
    // check has to sit in the merge rule itself.
    EXPECT_EQ(merge_error(ints({I::ArrayMove{2, 2}}), ints({I::ArraySwap{1, 3}})),
              "Assertion failed: right().ndx_1 != right().ndx_2");
    EXPECT_EQ(merge_error(ints({I::ArraySwap{3, 1}}), ints({I::ArrayErase{1, 5, false}})),
              "Assertion failed: right().ndx_1 < right().ndx_2");
    // Indexes and sizes at the ends of 32 bits fail instead of wrapping.
    EXPECT_EQ(merge_error(ints({I::ArrayInsert{v, 0, 0xffffffff}}), ints({I::ArrayInsert{v, 0, 0xffffffff}})),
              "Assertion failed: position or size within 32 bits");
}

// Links into a list towards an object the other side erases.
TEST(TransformListRules, LinkToErasedObject)
{
    auto erase_b10 = [](ChangesetWriter& w) { w << I::SelectTable{w.name("B")} << I::EraseObject{b10}; };
    auto insert_link = [](ChangesetWriter& w) {
        w << I::SelectTable{w.name("A")} << I::SelectField{o1, w.name("list"), w.name("B")}
          << I::ArrayInsert{w.link("B", b10), 2, 4};
    };
    // The prior size is a parameter because it is passed on to the erasure that replaces the set,
    // and the last check below needs it to be 0.
    auto set_link = [](uint32_t prior) {
        return [prior](ChangesetWriter& w) {
            w << I::SelectTable{w.name("A")} << I::SelectField{o1, w.name("list"), w.name("B")}
              << I::ArraySet{w.link("B", b10), 0, prior};
        };
    };
    // The insertion at index 2 makes a list of four into one of five, so the erasing side gets
    // ArrayErase(2,prior 5,nullify) ahead of its EraseObject. That removes the link in the file
    // that inserted it, before the target goes. Table B is selected again afterwards because the
    // added instructions moved the selection to A; without it the EraseObject would address A.
    const char* nullify = "SelectTable(A); SelectField(1.list); ArrayErase(2,prior 5,nullify); SelectTable(B); "
                          "EraseObject(10)";
    for (bool erase_received : {true, false}) {
        SCOPED_TRACE(erase_received);
        // The received side is the older one in both directions, so the erasure is once the older
        // and once the newer edit. The expected texts are the same: the erasure prevails whatever
        // its age.
        const PairResult r = erase_received ? merge_pair(erase_b10, insert_link, true)
                                            : merge_pair(insert_link, erase_b10, true);
        const std::string& erasing = erase_received ? r.received : r.local;
        const std::string& inserting = erase_received ? r.local : r.received;
        EXPECT_EQ(erasing, std::string("SelectTable(B); ") + nullify);
        EXPECT_EQ(inserting, "SelectTable(A); SelectField(1.list)");
    }
    // Unlike an insert, a set concerns an element that both files already have. Dropping the set
    // would leave that element in the erasing file, so the received set turns into an erasure of
    // index 0.
    const PairResult set = merge_pair(set_link(3), erase_b10, true);
    EXPECT_EQ(set.received, "SelectTable(A); SelectField(1.list); ArrayErase(0,prior 3,nullify)");
    // A list with prior size 0 has no element to erase, so the set cannot be turned into an
    // erasure.
    EXPECT_EQ(merge_error(set_link(0), erase_b10), "Assertion failed: nullify_instr.prior_size != 0");
}

// Like ListCase, but with builders in place of instruction vectors, as the pairs here touch
// different tables and fields. The expected texts are therefore whole changesets, selections
// included.
struct PairCase {
    const char* name;
    Build received;
    Build local;
    bool received_older;
    const char* received_after;
    const char* local_after;
};

TEST(TransformRules, SchemaObjectsAndValues)
{
    // Names and texts are captured as bare pointers by the builders below, so callers have to pass
    // string literals, which live as long as the program.
    auto set = [](const char* field, int64_t value, bool is_default = false) {
        return in_a([=](ChangesetWriter& w) { w << I::Set{Payload(value), o1, w.name(field), is_default}; });
    };
    // Set and addition meet in the first cases: the older Set to 5 must arrive as 8 in the file
    // that already added 3, while the Set's own file reaches 8 by applying AddInteger(3)
    // afterwards.
    auto add = [](int64_t value) {
        return in_a([=](ChangesetWriter& w) { w << I::AddInteger{o1, w.name("i"), value}; });
    };
    // At equal positions the older text keeps its place. With "xyz" (local, older) and "ab" both
    // at 2, the received insert moves to 2 + 3 = 5 and the local one stays at 2. The brief text
    // shows position and length, not the characters.
    auto insert_text = [](uint32_t pos, const char* text) {
        return in_a([=](ChangesetWriter& w) { w << I::InsertSubstring{o1, w.name("s"), w.bytes(text), pos}; });
    };
    // Overlapping erasures keep just what the other side has not removed. (1,4) covers positions 1
    // to 4 and (3,4) covers 3 to 6; the shared 3 and 4 drop out. The first is left with 1 and 2,
    // which reads (1,2). The second is left with 5 and 6, which lie at 1 and 2 once the first has
    // been applied, so it reads (1,2) as well.
    auto erase_text = [](uint32_t pos, uint32_t size) {
        return in_a([=](ChangesetWriter& w) { w << I::EraseSubstring{o1, w.name("s"), pos, size}; });
    };
    auto erase_object = in_a([](ChangesetWriter& w) { w << I::EraseObject{o1}; });
    auto create = in_a([](ChangesetWriter& w) { w << I::CreateObject{Payload(int64_t(1)), o1, true}; });
    // The link is set on object 2, so the erasure of object 1 does not remove the instruction's
    // own object. The Set stays and has its value nullified instead.
    auto link_to_1 = in_a([](ChangesetWriter& w) { w << I::Set{w.link("A", o1), o2, w.name("self")}; });
    // Schema instructions for whole tables carry the table name themselves, so these builders do
    // without in_a() and its selection.
    auto add_table = [](ChangesetWriter& w) {
        I::AddTable t;
        t.table = w.name("T");
        w << t;
    };
    // Erasing a table also removes the other side's SelectTable of it. That is why the local text
    // is empty for EraseTable against a Set, where EraseObject against a Set leaves
    // "SelectTable(A)".
    auto erase_table = [](const char* name) {
        return [=](ChangesetWriter& w) { w << I::EraseTable{w.name(name)}; };
    };
    auto clear = in_a([](ChangesetWriter& w) { w << I::ClearTable{}; });
    // A column of A that links to T. When the other side erases T, the column has to go first, so
    // the erasing changeset gains an EraseColumn ahead of its EraseTable.
    auto link_column = [](ChangesetWriter& w) {
        I::AddColumn c;
        c.field = w.name("to_t");
        c.type = type_Link;
        c.link_target_table = w.name("T");
        w << I::SelectTable{w.name("A")} << c;
    };
    auto erase_column = in_a([](ChangesetWriter& w) { w << I::EraseColumn{w.name("i")}; });

    // Erasures are mostly given as the older edit here and still win against a newer Set: age
    // settles conflicts between values, not between a value and the removal of its object, column
    // or table. Where both sides do the same thing, such as creating or erasing one object, both
    // instructions go, because each file already has the result.
    const PairCase cases[] = {
        {"Set/Set: the older goes", set("i", 1), set("i", 2), true, "SelectTable(A)", "SelectTable(A); Set(1.i,2)"},
        {"Set/Set: a default loses though newer", set("i", 1), set("i", 2, true), true, "SelectTable(A); Set(1.i,1)",
         "SelectTable(A)"},
        {"Set/Set other fields", set("i", 1), set("b", 2), true, "SelectTable(A); Set(1.i,1)",
         "SelectTable(A); Set(1.b,2)"},
        {"older Set/AddInteger: the Set takes the addition", set("i", 5), add(3), true, "SelectTable(A); Set(1.i,8)",
         "SelectTable(A); AddInteger(1.i,3)"},
        {"newer Set/AddInteger: the addition goes", set("i", 5), add(3), false, "SelectTable(A); Set(1.i,5)",
         "SelectTable(A)"},
        {"Set/AddInteger wraps like the table", set("i", INT64_MAX), add(1), true,
         "SelectTable(A); Set(1.i,-9223372036854775808)", "SelectTable(A); AddInteger(1.i,1)"},
        {"AddInteger/AddInteger both stay", add(1), add(2), true, "SelectTable(A); AddInteger(1.i,1)",
         "SelectTable(A); AddInteger(1.i,2)"},
        {"Set/InsertSubstring", set("s", 1), insert_text(0, "x"), true, "SelectTable(A); Set(1.s,1)",
         "SelectTable(A)"},
        {"inserts at one position: the older text first", insert_text(2, "ab"), insert_text(2, "xyz"), false,
         "SelectTable(A); InsertSubstring(1.s,5,2)", "SelectTable(A); InsertSubstring(1.s,2,3)"},
        {"insert inside an erased range", insert_text(3, "ab"), erase_text(1, 4), true, "SelectTable(A)",
         "SelectTable(A); EraseSubstring(1.s,1,6)"},
        {"insert after an erased range", insert_text(6, "ab"), erase_text(1, 4), true,
         "SelectTable(A); InsertSubstring(1.s,2,2)", "SelectTable(A); EraseSubstring(1.s,1,4)"},
        {"erases overlapping, received first", erase_text(1, 4), erase_text(3, 4), true,
         "SelectTable(A); EraseSubstring(1.s,1,2)", "SelectTable(A); EraseSubstring(1.s,1,2)"},
        {"erase inside erase", erase_text(2, 1), erase_text(1, 4), true, "SelectTable(A)",
         "SelectTable(A); EraseSubstring(1.s,1,3)"},
        {"same erase twice", erase_text(2, 2), erase_text(2, 2), true, "SelectTable(A)", "SelectTable(A)"},
        {"CreateObject twice", create, create, true, "SelectTable(A)", "SelectTable(A)"},
        {"CreateObject/EraseObject", create, erase_object, true, "SelectTable(A)", "SelectTable(A); EraseObject(1)"},
        {"EraseObject/Set of it", erase_object, set("i", 1), true, "SelectTable(A); EraseObject(1)",
         "SelectTable(A)"},
        {"EraseObject/link to it", erase_object, link_to_1, true, "SelectTable(A); EraseObject(1)",
         "SelectTable(A); Set(2.self,nullified)"},
        {"ClearTable/Set in it", clear, set("i", 1), true, "SelectTable(A); ClearTable", "SelectTable(A)"},
        {"ClearTable twice", clear, clear, true, "SelectTable(A)", "SelectTable(A)"},
        {"EraseColumn/Set of it", erase_column, set("i", 1), true, "SelectTable(A); EraseColumn(i)",
         "SelectTable(A)"},
        {"AddTable twice", add_table, add_table, true, "", ""},
        {"EraseTable twice", erase_table("T"), erase_table("T"), true, "", ""},
        {"AddTable/EraseTable", add_table, erase_table("T"), true, "", "EraseTable(T)"},
        {"EraseTable/Set in it", erase_table("A"), set("i", 1), true, "EraseTable(A)", ""},
        {"EraseTable/link column to it", erase_table("T"), link_column, true,
         "SelectTable(A); EraseColumn(to_t); EraseTable(T)", "SelectTable(A)"},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PairResult r = merge_pair(c.received, c.local, c.received_older);
        EXPECT_EQ(r.received, c.received_after);
        EXPECT_EQ(r.local, c.local_after);
    }
}

TEST(TransformRules, SchemaMismatches)
{
    // Without a key the three key members keep their defaults, and callers pass placeholder
    // arguments that are never read.
    auto table = [](bool key, const char* key_name, DataType type, bool nullable) {
        return [=](ChangesetWriter& w) {
            I::AddTable t;
            t.table = w.name("T");
            t.has_primary_key = key;
            if (key) {
                t.primary_key_field = w.name(key_name);
                t.primary_key_type = type;
                t.primary_key_nullable = nullable;
            }
            w << t;
        };
    };
    // `target` may be null for columns that are not links. `container` goes into container_type
    // unchanged; the rows below use 0 for a plain column and 2 for an array.
    auto column = [](DataType type, bool nullable, const char* target, int container) {
        return [=](ChangesetWriter& w) {
            I::AddColumn c;
            c.field = w.name("f");
            c.type = type;
            c.nullable = nullable;
            c.container_type = container;
            if (target)
                c.link_target_table = w.name(target);
            w << I::SelectTable{w.name("T")} << c;
        };
    };
    struct Row {
        Build received, local;
        // The whole message is compared, so rewording one means changing it here too. The row with
        // a Link to U and a LinkList to V differs in type and in target, and expects the type to
        // be reported: that check comes first.
        const char* text;
    } rows[] = {
        {table(true, "id", type_Int, false), table(false, nullptr, type_Int, false),
         "Schema mismatch: 'T' has a primary key on one side, but not on the other."},
        {table(true, "id", type_Int, false), table(true, "key", type_Int, false),
         "Schema mismatch: 'T' has primary key 'id' on one side,but primary key 'key' on the other."},
        {table(true, "id", type_Int, false), table(true, "id", type_String, false),
         "Schema mismatch: 'T' has primary key 'id', which is of type Integer on one side and type String on the "
         "other."},
        {table(true, "id", type_Int, true), table(true, "id", type_Int, false),
         "Schema mismatch: 'T' has primary key 'id', which is nullable on one side, but not the other"},
        {column(type_Int, false, nullptr, 0), column(type_Double, false, nullptr, 0),
         "Schema mismatch: Property 'f' in class 'T' is of type Integer on one side and type Double on the other."},
        {column(type_Int, true, nullptr, 0), column(type_Int, false, nullptr, 0),
         "Schema mismatch: Property 'f' in class 'T' is nullable on one side and not on the other."},
        {column(type_Link, false, "U", 0), column(type_Link, false, "V", 0),
         "Schema mismatch: Link property 'f' in class 'T' points to class 'U' on one side and to 'V' on the "
         "other."},
        {column(type_Link, false, "U", 0), column(type_LinkList, false, "V", 0),
         "Schema mismatch: Property 'f' in class 'T' is of type Link on one side and type Collection on the "
         "other."},
        {column(type_Int, false, nullptr, 2), column(type_Int, false, nullptr, 0),
         "Schema mismatch: Property 'f' in class 'T' is an array on one side and not on the other."},
    };
    for (const Row& row : rows)
        EXPECT_EQ(merge_error(row.received, row.local), row.text);
}

TEST(TransformRules, ValueChecksFail)
{
    // The Set counts as the newer edit here, since merge_error() defaults to a tie that makes the
    // local side older. A newer Set would merely discard the addition, yet its payload type is
    // checked all the same.
    auto set_string = in_a([](ChangesetWriter& w) { w << I::Set{w.string("x"), o1, w.name("i")}; });
    auto add = in_a([](ChangesetWriter& w) { w << I::AddInteger{o1, w.name("i"), 1}; });
    EXPECT_EQ(merge_error(set_string, add), "Assertion failed: right().payload.type == type_Int");
    auto erase_text = [](uint32_t pos, uint32_t size) {
        return in_a([=](ChangesetWriter& w) { w << I::EraseSubstring{o1, w.name("s"), pos, size}; });
    };
    // An erasure of no characters is refused on either side, hence the two calls with the sizes
    // exchanged.
    EXPECT_EQ(merge_error(erase_text(0, 0), erase_text(0, 1)), "Assertion failed: left().size > 0");
    EXPECT_EQ(merge_error(erase_text(0, 1), erase_text(0, 0)), "Assertion failed: right().size > 0");
    auto insert_text = [](uint32_t pos) {
        return in_a([=](ChangesetWriter& w) { w << I::InsertSubstring{o1, w.name("s"), w.bytes("ab"), pos}; });
    };
    // Both inserts carry two bytes, so making room for the local one at position 0 would push
    // 0xffffffff past 32 bits.
    EXPECT_EQ(merge_error(insert_text(0xffffffff), insert_text(0)),
              "Assertion failed: position or size within 32 bits");
}

// The frame: groups by the local version each received changeset had seen,
// the reciprocal transforms written once, at the end, and only on success.
TEST(Transformer, GroupsCacheAndFailures)
{
    // The local insert is stamped 5 and the received ones 10, so the local one is older and keeps
    // index 0.
    ChangesetWriter local;
    local << I::SelectTable{local.name("A")} << I::SelectField{o1, local.name("ints"), local.name("")}
          << I::ArrayInsert{Payload(int64_t(1)), 0, 2};
    test::FakeTransformHistory history;
    history.add_local(local.changeset, 5);
    ChangesetWriter received;
    received << I::SelectTable{received.name("A")} << I::SelectField{o1, received.name("ints"), received.name("")}
             << I::ArrayInsert{Payload(int64_t(2)), 0, 2};
    const std::string bytes = encoded(received.changeset);

    // Two groups: the first has seen nothing, the second has seen the local
    // changeset and is left alone. The local one is merged once and stored once.
    std::vector<Changeset> in(2);
    parse_remote_changeset(remote_of(bytes, 10, 2, 0), in[0]);
    parse_remote_changeset(remote_of(bytes, 10, 2, 1), in[1]);
    auto transformer = create_transformer();
    transformer->transform_remote_changesets(history, 1, 1, in.data(), 2);
    // The first received insert moves behind the older local one, and its prior size grows from 2
    // to 3 to count that element.
    EXPECT_EQ(test::brief_changeset_text(in[0]), in_ints("ArrayInsert(1,2,prior 3)"));
    EXPECT_EQ(test::brief_changeset_text(in[1]), in_ints("ArrayInsert(0,2,prior 2)"));
    EXPECT_EQ(history.num_stores, 1u);
    EXPECT_EQ(test::brief_changeset_text(parsed(history.reciprocal.at(1))), in_ints("ArrayInsert(0,1,prior 3)"));

    // A failing merge stores nothing and leaves no cache behind: the next call
    // reads the stored reciprocal transform again.
    ChangesetWriter bad;
    // The prior size 7 agrees neither with the original local insert (2) nor with its stored
    // transform (3), so the merge has to fail. Since `seen` is left at 0 below, the local
    // changeset is not skipped.
    bad << I::SelectTable{bad.name("A")} << I::SelectField{o1, bad.name("ints"), bad.name("")}
        << I::ArrayInsert{Payload(int64_t(3)), 0, 7};
    const std::string bad_bytes = encoded(bad.changeset);
    Changeset failing;
    parse_remote_changeset(remote_of(bad_bytes, 10, 2), failing);
    EXPECT_THROW(transformer->transform_remote_changesets(history, 1, 1, &failing, 1), TransformError);
    EXPECT_EQ(history.num_stores, 1u);

    // A received changeset that does not parse.
    const std::string garbage = "\x7f\x01";
    Changeset unparsable;
    // Written as try and catch instead of EXPECT_THROW so that the message can be examined;
    // ADD_FAILURE covers the case where parsing succeeds.
    try {
        parse_remote_changeset(remote_of(garbage, 10, 2), unparsable);
        ADD_FAILURE();
    }
    catch (const TransformError& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
}

// A local changeset whose instructions no merge reaches (another object's,
// here) is as it was read: it is not written back, neither encoded nor
// stored; the one that is reached is rewritten and stored.
TEST(Transformer, OnlyTheLocalChangesetsAMergeReachesAreStored)
{
    // The changesets differ just in object and value, with equal fields and indexes, so the object
    // alone decides whether two of them conflict.
    const auto list_insert = [](ObjectID object, int64_t value) {
        ChangesetWriter w;
        w << I::SelectTable{w.name("A")} << I::SelectField{object, w.name("ints"), w.name("")}
          << I::ArrayInsert{Payload(value), 0, 2};
        return w;
    };
    test::FakeTransformHistory history;
    history.add_local(list_insert(o1, 1).changeset, 5);
    // This one becomes local version 2, and the call below names 2 as the newest version, so both
    // local changesets are candidates for the merge.
    history.add_local(list_insert(o2, 1).changeset, 5);
    const std::string bytes = encoded(list_insert(o1, 2).changeset);
    Changeset in;
    parse_remote_changeset(remote_of(bytes, 10, 2), in);
    create_transformer()->transform_remote_changesets(history, 1, 2, &in, 1);
    // The prior size is 3 and not 4: the insertion into the list of object 2 does not count
    // towards the list of object 1.
    EXPECT_EQ(test::brief_changeset_text(in), in_ints("ArrayInsert(1,2,prior 3)"));
    EXPECT_EQ(history.num_stores, 1u);
    // An ASSERT, because the next line looks up the same entry and has nothing to read if it is
    // absent.
    ASSERT_EQ(history.reciprocal.count(1), 1u);
    EXPECT_EQ(test::brief_changeset_text(parsed(history.reciprocal.at(1))), in_ints("ArrayInsert(0,1,prior 3)"));
    EXPECT_EQ(history.reciprocal.count(2), 0u);
}

struct CountingReporter : Transformer::Reporter {
    // One entry for each call, in call order, so a test can check both how often and with what the
    // reporter was called.
    std::vector<uint64_t> reports;
    void report_merges(uint64_t n) override
    {
        reports.push_back(n);
    }
};

TEST(Transformer, ReporterToldAfterEveryReceivedChangeset)
{
    ChangesetWriter local;
    local << I::SelectTable{local.name("A")} << I::Set{Payload(int64_t(1)), o1, local.name("i")};
    test::FakeTransformHistory history;
    history.add_local(local.changeset, 5);
    // The local changeset doubles as the received one, so each of the two received changesets has
    // a Set that conflicts with a local Set.
    const std::string bytes = encoded(local.changeset);
    std::vector<Changeset> in(2);
    parse_remote_changeset(remote_of(bytes, 10, 2), in[0]);
    parse_remote_changeset(remote_of(bytes, 10, 2), in[1]);
    CountingReporter reporter;
    create_transformer()->transform_remote_changesets(history, 1, 1, in.data(), 2, &reporter);
    // Stops the test when a report is missing, since the next line indexes the vector.
    ASSERT_EQ(reporter.reports.size(), 2u);
    EXPECT_GE(reporter.reports[0], 2u); // the pairs visited, and the changeset itself
}

} // namespace

} // namespace test_transform
