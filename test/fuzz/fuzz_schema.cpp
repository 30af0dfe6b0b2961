// libFuzzer target: the bytes of a table's stored schema (its types, names,
// attributes, subtable schemas, link targets and enumeration keys) replaced by
// the input, from the first of them on, in an image that is otherwise sound.
// The image is opened from a buffer and as a file for reading and writing, and
// read, queried and written out; a damaged schema must end in one of the
// errors a caller can handle, never in a crash, a hang or a leak.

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

const test_damage::SchemaImage& schema_image()
{
    static const test_damage::SchemaImage* image = new test_damage::SchemaImage(test_damage::make_schema_image());
    return *image;
}

// As in the target of whole images: one directory per fuzzing process.
const std::string& session_dir()
{
    static const std::string& dir = *[] {
        auto* d = new std::string("/tmp/ombix_fuzz_schema_" + std::to_string(::getpid()));
        util::remove_dir_recursive(*d);
        util::make_dir(*d);
        std::atexit([] { util::remove_dir_recursive(session_dir()); });
        return d;
    }();
    return dir;
}

template <class F>
void clean_failures_only(F&& f)
{
    try {
        f();
    }
    catch (const std::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const test_damage::SchemaImage& base = schema_image();
    const size_t n = std::min(size, base.end - base.begin);
    // Nodes are read as 64-bit words: the image lives at an aligned address.
    std::unique_ptr<uint64_t[]> buffer(new uint64_t[base.image.size() / 8 + 1]);
    char* image = reinterpret_cast<char*>(buffer.get());
    std::memcpy(image, base.image.data(), base.image.size());
    std::memcpy(image + base.begin, data, n);
    clean_failures_only([&] {
        Group g(image, base.image.size(), false);
        test_damage::exercise(g);
    });

    const std::string path = session_dir() + "/db.ombix";
    util::File::remove_if_exists(path + ".lock");
    {
        util::File f(path, util::File::access_ReadWrite, util::File::create_Auto);
        f.resize(0);
        f.write(image, base.image.size());
    }
    clean_failures_only([&] {
        Group g(path, nullptr, Group::mode_ReadWrite);
        test_damage::exercise(g);
    });
    return 0;
}
