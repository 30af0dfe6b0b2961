/*
 * Merges pairs of hand-written changesets and compares the resulting instructions as brief text. A
 * `Build` writes one side's instructions; `merge` takes both sides, passes the received one
 * through its encoded form, transforms it against the local one held in a fake history, and
 * returns the two outcomes. `lists_of` then cuts those texts down to what concerns lists, so that
 * the expected strings stay short. The last test drives `Merge` itself, keeping one instance
 * across two received changesets built in the same variable.
 */
#include "sync/merge.hpp"

#include "sync/changeset_encoder.hpp"
#include "sync/changeset_parser.hpp"
#include "test/support/applier_test_util.hpp"
#include "test/support/brief_instruction_text.hpp"
#include "test/support/transform_test_util.hpp"

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;
using test::ChangesetWriter;
using I = Instruction;

namespace test_merge_walk {

namespace {

using Build = std::function<void(ChangesetWriter&)>;

// The conversations have hi 0 and the messages hi 1. The brief text shows only lo, so `c1` reads
// as "1" in "1.messages" and message 10 as "M10".
const ObjectID c1(0, 1), c2(0, 2);

std::string encoded(const Changeset& c)
{
    // The string is built with an explicit size because encoded bytes may include zeros.
    util::StringBuffer out;
    encode_changeset(c, out);
    return std::string(out.data(), out.size());
}

Changeset parsed(const std::string& bytes)
{
    Changeset c;
    _impl::SimpleNoCopyInputStream in(bytes.data(), bytes.size());
    parse_changeset(in, c);
    return c;
}

// A message created, linked to its conversation and listed in `list` of the
// conversation `in` of table `table` at `ndx`.
void message(ChangesetWriter& w, uint64_t id, const char* table, ObjectID in, const char* list, uint32_t ndx,
             uint32_t prior)
{
    // `prior` is the list's size before the insertion. The caller has to keep it in step with the
    // earlier edits of the same list, as nothing here computes it.
    const ObjectID m(1, id);
    // The selections make each message independent of what was selected before it. Afterwards the
    // list in `table` stays selected, so a caller that goes on to erase a message must select "M"
    // again.
    w << I::SelectTable{w.name("M")} << I::CreateObject{Payload(), m, false}
      << I::Set{w.link(table, in), m, w.name("conversation")} << I::SelectTable{w.name(table)}
      << I::SelectField{in, w.name(list), w.name("M")} << I::ArrayInsert{w.link("M", m), ndx, prior};
}

// With first 10 and count 3 this writes M10, M11 and M12 at 0, 1 and 2 with priors 0, 1 and 2, so
// the list starts empty. With `front` the positions are all 0 while the priors still grow, which
// leaves the last message first.
Build appends(uint64_t first, size_t count, bool front = false)
{
    // Captured by value, since the builder runs inside `merge`, after `appends` has returned.
    return [=](ChangesetWriter& w) {
        for (size_t k = 0; k < count; ++k)
            message(w, first + k, "C", c1, "messages", front ? 0 : uint32_t(k), uint32_t(k));
    };
}

// The two results are meant for opposite sides: `received` applies on top of the local edits,
// `local` on top of the received ones. That is why both carry priors raised by the other side's
// insertions.
struct Merged {
    std::string received;
    std::string local;
};

// The received changeset comes from file 2, the local file is 1.
Merged merge(const Build& received, const Build& local, bool received_older)
{
    // Each side gets its own writer, and with it its own changeset, so the names of one are not
    // shared with the other.
    ChangesetWriter r, l;
    received(r);
    local(l);
    test::FakeTransformHistory history;
    // The received changeset has timestamp 10. A local 20 makes it the older one, while a local 10
    // is a tie, in which the expected results put file 1 ahead of file 2.
    history.add_local(l.changeset, received_older ? 20 : 10);
    // Held in a named string so that the pointer given to `BinaryData` stays valid while the
    // changeset is parsed.
    const std::string bytes = encoded(r.changeset);
    RemoteChangeset remote;
    remote.server_version = 1;
    remote.data = ChunkedBinaryValue(BinaryData(bytes.data(), bytes.size()));
    remote.origin_timestamp = 10;
    remote.origin_file_ident = 2;
    Changeset in;
    parse_remote_changeset(remote, in);
    // The transformation changes `in` in place, so its text must be taken after this call. The
    // local side's new form is left in the history, under version 1.
    create_transformer()->transform_remote_changesets(history, 1, 1, &in, 1);
    const auto stored = history.reciprocal.find(1);
    return {test::brief_changeset_text(in),
            stored == history.reciprocal.end() ? "(as it was)" : test::brief_changeset_text(parsed(stored->second))};
}

// Only a conversation's list instructions, the rest of each message left out.
std::string lists_of(const std::string& text)
{
    // For example "SelectTable(C); SelectField(1.messages); ArrayInsert(0,->M10,prior 3)" becomes
    // "SelectField(1.messages) ArrayInsert(0,->M10,prior 3)". A text without list instructions,
    // such as "(as it was)", gives an empty string, which matches no expected value below.
    std::string out;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find("; ", begin);
        if (end == std::string::npos)
            end = text.size();
        const std::string instr = text.substr(begin, end - begin);
        // `rfind` from position 0 can only match at the start, so this tests prefixes. EraseObject
        // is kept because erasing a listed message can bring an ArrayErase with it.
        if (instr.rfind("Array", 0) == 0 || instr.rfind("SelectField", 0) == 0 || instr.rfind("EraseObject", 0) == 0)
            out += (out.empty() ? "" : " ") + instr;
        // Skips the two characters of the separator. After the last instruction `end` is the
        // text's size, so `begin` passes it and the loop ends.
        begin = end + 2;
    }
    return out;
}

// The two `_after` strings are in the form `lists_of` gives: list instructions joined by single
// spaces.
struct WalkCase {
    const char* name;
    Build received;
    Build local;
    bool received_older;
    const char* received_after;
    const char* local_after;
};

// Whole walks of list instructions meeting the other side's along lists of
// one conversation, with selections of other lists, tables and objects in
// between: each received list instruction meets every local one of its list
// and no other.
TEST(MergeWalk, ListsAlongOtherSelections)
{
    // In the first case the older received messages keep 0, 1 and 2, and the local ones move up by
    // three to 3, 4 and 5. Priors rise by three on both sides, from 0, 1, 2 to 3, 4, 5, because
    // each side is applied to a list that already holds the other's three messages.
    const WalkCase cases[] = {
        {"appends, received older", appends(10, 3), appends(20, 3), true,
         "SelectField(1.messages) ArrayInsert(0,->M10,prior 3) SelectField(1.messages) ArrayInsert(1,->M11,prior 4) "
         "SelectField(1.messages) ArrayInsert(2,->M12,prior 5)",
         "SelectField(1.messages) ArrayInsert(3,->M20,prior 3) SelectField(1.messages) ArrayInsert(4,->M21,prior 4) "
         "SelectField(1.messages) ArrayInsert(5,->M22,prior 5)"},
        {"appends, local older", appends(10, 3), appends(20, 3), false,
         "SelectField(1.messages) ArrayInsert(3,->M10,prior 3) SelectField(1.messages) ArrayInsert(4,->M11,prior 4) "
         "SelectField(1.messages) ArrayInsert(5,->M12,prior 5)",
         "SelectField(1.messages) ArrayInsert(0,->M20,prior 3) SelectField(1.messages) ArrayInsert(1,->M21,prior 4) "
         "SelectField(1.messages) ArrayInsert(2,->M22,prior 5)"},
        {"inserts at the front", appends(10, 3, true), appends(20, 3, true), true,
         "SelectField(1.messages) ArrayInsert(0,->M10,prior 3) SelectField(1.messages) ArrayInsert(0,->M11,prior 4) "
         "SelectField(1.messages) ArrayInsert(0,->M12,prior 5)",
         "SelectField(1.messages) ArrayInsert(3,->M20,prior 3) SelectField(1.messages) ArrayInsert(3,->M21,prior 4) "
         "SelectField(1.messages) ArrayInsert(3,->M22,prior 5)"},
        {"other lists, tables and conversations between", appends(10, 2),
         [](ChangesetWriter& w) {
             // Only M20 and M24 go into the received side's list, so M10 and M11 move up by two
             // and the priors there rise by two. M21, M22 and M23 keep prior 0. M22 also prints as
             // "1.messages" since the brief text leaves out the table, here "D".
             message(w, 20, "C", c1, "messages", 0, 0);
             message(w, 21, "C", c1, "pinned", 0, 0);
             message(w, 22, "D", c1, "messages", 0, 0);
             message(w, 23, "C", c2, "messages", 0, 0);
             message(w, 24, "C", c1, "messages", 1, 1);
         },
         false,
         "SelectField(1.messages) ArrayInsert(2,->M10,prior 2) SelectField(1.messages) ArrayInsert(3,->M11,prior 3)",
         "SelectField(1.messages) ArrayInsert(0,->M20,prior 2) SelectField(1.pinned) ArrayInsert(0,->M21,prior 0) "
         "SelectField(1.messages) ArrayInsert(0,->M22,prior 0) SelectField(2.messages) ArrayInsert(0,->M23,prior 0) "
         "SelectField(1.messages) ArrayInsert(1,->M24,prior 3)"},
        {"edits of every kind against appends",
         [](ChangesetWriter& w) {
             // Call the four starting elements a b c d. The move gives b c d a, the swap b d c a,
             // the erasure at 2 takes c, the set puts M9 in place of b, and the append ends with
             // M9 d a M10.
             w << I::SelectTable{w.name("C")} << I::SelectField{c1, w.name("messages"), w.name("M")}
               << I::ArrayMove{0, 3} << I::ArraySwap{1, 2} << I::ArrayErase{2, 4, false}
               << I::ArraySet{w.link("M", ObjectID(1, 9)), 0, 3};
             message(w, 10, "C", c1, "messages", 3, 3);
         },
         [](ChangesetWriter& w) {
             // The local side goes from a b c d M20 to M21 a b c d M20, and its erasure at 3 takes
             // c as well.
             message(w, 20, "C", c1, "messages", 4, 4);
             w << I::SelectTable{w.name("C")} << I::SelectField{c1, w.name("pinned"), w.name("M")}
               << I::ArrayErase{0, 2, false};
             message(w, 21, "C", c1, "messages", 0, 5);
             // Both sides erased c, so neither erasure is left, nor is the received swap that
             // involved c. This selection stays behind with nothing after it. Applied in either
             // order, the result is M21 M9 d M20 a M10.
             w << I::SelectTable{w.name("C")} << I::SelectField{c1, w.name("messages"), w.name("M")}
               << I::ArrayErase{3, 6, false};
         },
         true,
         "SelectField(1.messages) ArrayMove(1,4) ArraySet(1,->M9,prior 5) SelectField(1.messages) "
         "ArrayInsert(5,->M10,prior 5)",
         "SelectField(1.messages) ArrayInsert(2,->M20,prior 4) SelectField(1.pinned) ArrayErase(0,prior 2) "
         "SelectField(1.messages) ArrayInsert(0,->M21,prior 5) SelectField(1.messages)"},
        // The list holds message 5 on both sides when they start.
        {"a received erasure of a listed message between appends",
         [](ChangesetWriter& w) {
             message(w, 10, "C", c1, "messages", 1, 1);
             w << I::SelectTable{w.name("M")} << I::EraseObject{ObjectID(1, 5)};
             message(w, 11, "C", c1, "messages", 2, 2);
         },
         [](ChangesetWriter& w) {
             message(w, 20, "C", c1, "messages", 1, 1);
             // This link to message 5 is unknown to the erasing side. The merge drops the
             // insertion here and gives the received side an ArrayErase at 3, which is position 2
             // moved up by M10. Its prior 5 counts the starting link, three local insertions and
             // M10.
             w << I::SelectTable{w.name("C")} << I::SelectField{c1, w.name("messages"), w.name("M")}
               << I::ArrayInsert{w.link("M", ObjectID(1, 5)), 2, 2};
             // Losing the link before it takes one from position and prior, and M10 and M11 add
             // two: 3 becomes 4.
             message(w, 21, "C", c1, "messages", 3, 3);
         },
         true,
         "SelectField(1.messages) ArrayInsert(1,->M10,prior 4) SelectField(1.messages) ArrayErase(3,prior 5,nullify) "
         "EraseObject(5) SelectField(1.messages) ArrayInsert(2,->M11,prior 4)",
         "SelectField(1.messages) ArrayInsert(3,->M20,prior 3) SelectField(1.messages) SelectField(1.messages) "
         "ArrayInsert(4,->M21,prior 4)"},
        {"a local erasure of a listed message between appends",
         [](ChangesetWriter& w) {
             // The same edits as in the case before with the sides exchanged, so the two expected
             // strings are exchanged too.
             message(w, 20, "C", c1, "messages", 1, 1);
             w << I::SelectTable{w.name("C")} << I::SelectField{c1, w.name("messages"), w.name("M")}
               << I::ArrayInsert{w.link("M", ObjectID(1, 5)), 2, 2};
             message(w, 21, "C", c1, "messages", 3, 3);
         },
         [](ChangesetWriter& w) {
             message(w, 10, "C", c1, "messages", 1, 1);
             w << I::SelectTable{w.name("M")} << I::EraseObject{ObjectID(1, 5)};
             message(w, 11, "C", c1, "messages", 2, 2);
         },
         false,
         "SelectField(1.messages) ArrayInsert(3,->M20,prior 3) SelectField(1.messages) SelectField(1.messages) "
         "ArrayInsert(4,->M21,prior 4)",
         "SelectField(1.messages) ArrayInsert(1,->M10,prior 4) SelectField(1.messages) ArrayErase(3,prior 5,nullify) "
         "EraseObject(5) SelectField(1.messages) ArrayInsert(2,->M11,prior 4)"},
    };
    for (const WalkCase& c : cases) {
        // Names the case in a failure, as the expectations below are shared by the whole table.
        SCOPED_TRACE(c.name);
        const Merged merged = merge(c.received, c.local, c.received_older);
        EXPECT_EQ(lists_of(merged.received), c.received_after);
        EXPECT_EQ(lists_of(merged.local), c.local_after);
    }
}

// A server's merge lives across uploads, each parsed into changesets that may
// take the memory of the last one: a received changeset at the address of an
// earlier one, with an id bound to other bytes, is read by its own names.
TEST(MergeWalk, ReceivedChangesetAtAnEarlierOnesAddress)
{
    ChangesetWriter local;
    local << I::SelectTable{local.name("A")} << I::SelectField{c1, local.name("ints"), local.name("")}
          << I::ArrayInsert{Payload(int64_t(1)), 0, 0};
    local.changeset.version = 1;
    // Older than the received changesets' 20, so the local insertion keeps position 0 and a
    // received one in the same list goes behind it.
    local.changeset.origin_timestamp = 10;
    local.changeset.origin_file_ident = 1;
    Changeset* locals[] = {&local.changeset};
    // One `Merge` serves both calls of `receive`, so whatever it keeps about the first changeset
    // is still there when the second arrives.
    Merge merge(locals, 1, nullptr);

    // Declared outside the lambda and only assigned to inside it, which keeps the address the same
    // for both calls.
    Changeset received;
    // Id 1 names `field`, after `before` in the string buffer.
    auto receive = [&](const char* before, const char* field) {
        received = Changeset();
        util::StringBuffer& buffer = received.string_buffer();
        buffer.append("A", 1);
        buffer.append(before, std::strlen(before));
        received.set_intern_string(InternString(0), {0, 1});
        // The offset is the buffer's size before `field` is appended, so this line must come
        // first. The first call binds id 1 to offset 1, size 4, the second to offset 5, size 5. In
        // the second buffer bytes 1 to 4 still spell "ints", so the earlier range would read as a
        // valid but wrong name.
        received.set_intern_string(InternString(1), {uint32_t(buffer.size()), uint32_t(std::strlen(field))});
        buffer.append(field, std::strlen(field));
        received.push_back(I::SelectTable{InternString(0)});
        received.push_back(I::SelectField{c1, InternString(1), InternString::npos});
        received.push_back(I::ArrayInsert{Payload(int64_t(2)), 0, 0});
        received.origin_timestamp = 20;
        received.origin_file_ident = 2;
        // Changes `received` in place, and the text returned below shows the result.
        merge.merge_changeset(received);
        return test::brief_changeset_text(received);
    };
    // Both sides insert at 0 of "ints"; the later received value moves to 1, and its prior counts
    // the local one.
    EXPECT_EQ(receive("", "ints"), "SelectTable(A); SelectField(1.ints); ArrayInsert(1,2,prior 1)");
    // Another list of the object: the local insertion does not shift it.
    EXPECT_EQ(receive("ints", "other"), "SelectTable(A); SelectField(1.other); ArrayInsert(0,2,prior 0)");
    // Prior 1 counts the first received insertion only. Had the second been taken for one into
    // "ints", it would have raised this to 2.
    EXPECT_EQ(test::brief_changeset_text(local.changeset),
              "SelectTable(A); SelectField(1.ints); ArrayInsert(0,1,prior 1)");
}

} // namespace

} // namespace test_merge_walk
