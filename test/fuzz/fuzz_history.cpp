// libFuzzer target: the record of changes of a file, where the newest record
// lies in pieces, with the bytes that hold it together (every node of the
// history with refs, and each piece's header) replaced by the input, in
// order. The file is opened by a session, its rows and its record read as an
// upload reads them, and a commit drops the record; a damaged record must end
// in one of the errors a caller can handle, never in a crash, a hang or a leak.

#include "test/support/history_damage_util.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace ombix;

namespace {

// One directory per fuzzing process, removed at exit. The name is never
// destroyed: the exit handler runs after the static destructors of objects
// made before it was registered.
const std::string& session_dir()
{
    static const std::string& dir = *[] {
        auto* d = new std::string("/tmp/ombix_fuzz_history_" + std::to_string(::getpid()));
        util::remove_dir_recursive(*d);
        util::make_dir(*d);
        std::atexit([] { util::remove_dir_recursive(session_dir()); });
        return d;
    }();
    return dir;
}

const test_history_damage::RecordImage& record_image()
{
    static const auto* image = new test_history_damage::RecordImage(
        test_history_damage::make_record_image(session_dir() + "/base.ombix", 4000));
    return *image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const test_history_damage::RecordImage& base = record_image();
    std::string image = base.image;
    for (size_t i = 0; i < size && i < base.structure.size(); ++i)
        image[base.structure[i]] = char(data[i]);
    const std::string path = session_dir() + "/db.ombix";
    test_history_damage::write_image(path, image.data(), image.size());
    // Errors a caller may meet on strange but well-formed data are clean
    // failures too, as is InvalidDatabase.
    try {
        test_history_damage::exercise_record(path, false);
    }
    catch (const std::exception&) {
    }
    return 0;
}
