// libFuzzer target: an image opened as a group from a buffer, and as a file on
// disk for reading and writing and by a session; every name and every cell read
// to its last byte, a query run and described, a change written out (and
// committed by the session). A damaged image must end in one of the errors a
// caller can handle, never in a crash, a hang or a leak.

#include "core/alloc/alloc_slab.hpp"
#include "core/util/file.hpp"
#include "test/support/damage_test_util.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

using namespace ombix;

namespace {

// Errors a caller may meet on strange but well-formed data (a logic error from
// a schema the walk did not expect, an allocation refused for a huge size) are
// clean failures too, as is InvalidDatabase.
template <class F>
void clean_failures_only(F&& f)
{
    try {
        f();
    }
    catch (const std::exception&) {
    }
}

// One directory per fuzzing process, removed at exit. The name is never
// destroyed: the exit handler runs after the static destructors of objects
// made before it was registered.
const std::string& session_dir()
{
    static const std::string& dir = *[] {
        auto* d = new std::string("/tmp/ombix_fuzz_group_" + std::to_string(::getpid()));
        util::remove_dir_recursive(*d);
        util::make_dir(*d);
        std::atexit([] { util::remove_dir_recursive(session_dir()); });
        return d;
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Nodes are read as 64-bit words: the image lives at an aligned address,
    // as it does in a mapped file.
    std::unique_ptr<uint64_t[]> buffer(new uint64_t[size / 8 + 1]);
    std::memcpy(buffer.get(), data, size);
    clean_failures_only([&] {
        Group g(reinterpret_cast<const char*>(buffer.get()), size, false);
        test_damage::exercise(g);
    });

    // An empty file is a new database, not an image.
    if (size == 0)
        return 0;
    const std::string path = session_dir() + "/db.ombix";
    auto write_image = [&] {
        util::File::remove_if_exists(path + ".lock");
        util::File f(path, util::File::access_ReadWrite, util::File::create_Auto);
        f.resize(0);
        f.write(reinterpret_cast<const char*>(data), size);
    };
    write_image();
    clean_failures_only([&] {
        Group g(path, nullptr, Group::mode_ReadWrite);
        test_damage::exercise(g);
    });
    write_image();
    clean_failures_only([&] { test_damage::exercise_shared(path, nullptr); });
    return 0;
}
