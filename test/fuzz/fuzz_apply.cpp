// libFuzzer target: changeset bytes parsed, then applied to a small file of
// object types, lists, links and keys in a write transaction that is always
// rolled back. A changeset that applies leaves a group that reads whole; one
// that does not ends in an exception; either way the rollback leaves the file
// as it was. Never a crash, a leak or a hang. `scripts/fuzz.sh apply` builds
// and runs it.

#include "core/group/group_shared.hpp"
#include "core/util/file.hpp"
#include "sync/changeset.hpp"
#include "sync/changeset_parser.hpp"
#include "sync/instruction_applier.hpp"
#include "test/support/applier_test_util.hpp"
#include "test/support/changeset_test_util.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

using namespace ombix;
using I = sync::Instruction;
using sync::Payload;

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_apply: %s\n", what);
        std::abort();
    }
}

// The session over the file, made once per fuzzing process with the schema of
// the applier's tests, and the file's dump as made. Never destroyed: the exit
// handler closes the session and removes the directory after the static
// destructors have run.
struct Fixture {
    std::string dir;
    SharedGroup sg;
    std::string dump;

    explicit Fixture(const std::string& d)
        : dir(make(d))
        , sg(d + "/f.ombix")
    {
    }
    static const std::string& make(const std::string& d)
    {
        util::remove_dir_recursive(d);
        util::make_dir(d);
        return d;
    }
};

Fixture& fixture()
{
    static Fixture& f = *[] {
        auto* f = new Fixture("/tmp/ombix_fuzz_apply_" + std::to_string(::getpid()));
        test::make_applier_schema(f->sg.begin_write());
        f->sg.commit();
        f->dump = test::dump_group(f->sg.begin_read());
        f->sg.end_read();
        std::atexit([] {
            fixture().sg.close();
            util::remove_dir_recursive(fixture().dir);
        });
        return f;
    }();
    return f;
}

// Changesets that apply to the fixture, one for each kind of instruction, for
// the fuzzer to start from.
std::vector<sync::Changeset> seeds()
{
    const ObjectID a1(0, 1), a2(0, 2), b10(0, 10), c1(1, 1);
    std::vector<sync::Changeset> out;
    {
        test::ChangesetWriter w;
        w << I::SelectTable{w.name("A")} << I::Set{Payload(int64_t(3)), a1, w.name("i")}
          << I::Set{w.string("x"), a2, w.name("s")} << I::Set{Payload(), a1, w.name("ni")}
          << I::Set{w.link("B", b10), a1, w.name("link")} << I::AddInteger{a1, w.name("i"), 2}
          << I::InsertSubstring{a1, w.name("s"), w.bytes("ab"), 1} << I::EraseSubstring{a1, w.name("s"), 0, 2}
          << I::Set{Payload(2.5), a1, w.name("d")} << I::Set{Payload(Timestamp(1, 2)), a2, w.name("t")};
        out.push_back(std::move(w.changeset));
    }
    {
        test::ChangesetWriter w;
        w << I::SelectTable{w.name("A")} << I::SelectField{a1, w.name("list"), w.name("B")}
          << I::ArrayInsert{w.link("B", b10), 0, 2} << I::ArraySet{w.link("B", b10), 1, 3}
          << I::ArrayMove{0, 2} << I::ArraySwap{0, 1} << I::ArrayErase{0, 3, false}
          << I::SelectField{a1, w.name("ints"), w.name("")} << I::ArrayInsert{Payload(), 2, 2}
          << I::ArraySet{Payload(int64_t(9)), 2, 3} << I::ArraySwap{2, 0} << I::ArrayClear{3};
        out.push_back(std::move(w.changeset));
    }
    {
        test::ChangesetWriter w;
        w << I::AddTable{w.name("D"), w.name("k"), type_Int, true, false} << I::SelectTable{w.name("D")}
          << I::AddColumn{w.name("n"), sync::InternString::npos, type_String, 0, true}
          << I::AddColumn{w.name("l"), w.name("B"), type_LinkList, 0, false}
          << I::AddColumn{w.name("v"), sync::InternString::npos, type_Double, 2, true}
          << I::CreateObject{Payload(int64_t(4)), {}, true} << I::EraseColumn{w.name("n")}
          << I::SelectTable{w.name("C")} << I::CreateObject{Payload(), ObjectID(3, 3), false}
          << I::Set{w.link("C", c1), ObjectID(3, 3), w.name("self")} << I::EraseObject{c1} << I::ClearTable{}
          << I::SelectTable{w.name("B")} << I::EraseObject{b10} << I::EraseTable{w.name("D")};
        out.push_back(std::move(w.changeset));
    }
    return out;
}

} // namespace

// With OMBIX_FUZZ_SEEDS set, writes the seed changesets into that directory.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* dir = std::getenv("OMBIX_FUZZ_SEEDS");
    if (!dir)
        return 0;
    size_t n = 0;
    for (const sync::Changeset& c : seeds())
        std::ofstream(std::string(dir) + "/seed-" + std::to_string(++n), std::ios::binary) << test::encode(c);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    sync::Changeset changeset;
    test::BlockInputStream input(bytes, size + 1);
    try {
        sync::parse_changeset(input, changeset);
    }
    catch (const sync::BadChangesetError&) {
        return 0;
    }

    Fixture& f = fixture();
    Group& group = f.sg.begin_write();
    try {
        sync::InstructionApplier(group).apply(changeset);
        // What applied reads back whole.
        test::dump_group(group);
    }
    catch (const std::exception&) {
        // A refused instruction, or the table layer's refusal.
    }
    f.sg.rollback();
    check(test::dump_group(f.sg.begin_read()) == f.dump, "the rollback left the file changed");
    f.sg.end_read();
    return 0;
}
