// libFuzzer target: a buffer opened as a group, every table and cell read, a
// query run and a change written out. A damaged image must end in one of the
// errors a caller can handle, never in a crash, a hang or a leak.

#include "core/alloc/alloc_slab.hpp"
#include "test/support/damage_test_util.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace ombix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Nodes are read as 64-bit words: the image lives at an aligned address,
    // as it does in a mapped file.
    std::unique_ptr<uint64_t[]> buffer(new uint64_t[size / 8 + 1]);
    std::memcpy(buffer.get(), data, size);
    try {
        Group g(reinterpret_cast<const char*>(buffer.get()), size, false);
        test_damage::exercise(g);
    }
    catch (const InvalidDatabase&) {
    }
    catch (const std::exception&) {
        // Other errors a caller may meet on strange but well-formed data (a
        // logic error from a schema the walk did not expect, an allocation
        // refused for a huge size) are clean failures too.
    }
    return 0;
}
