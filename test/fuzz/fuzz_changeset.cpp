// libFuzzer target: changeset bytes parsed whole and in small blocks. Both
// must end alike, with the same changeset or the same error text; a changeset
// that parses must write out and read back equal. Claimed sizes the input does
// not back must not allocate (the script caps single allocations). Never a
// crash, a leak or a hang. `scripts/fuzz.sh changeset` builds and runs it.

#include "sync/changeset.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/changeset_parser.hpp"
#include "test/support/changeset_test_util.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

using namespace ombix;

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_changeset: %s\n", what);
        std::abort();
    }
}

// The parsed changeset, or the error text in `error`.
sync::Changeset parse(const std::string& bytes, size_t block_size, std::string& error)
{
    sync::Changeset changeset;
    test::BlockInputStream input(bytes, block_size);
    try {
        sync::parse_changeset(input, changeset);
    }
    catch (const sync::BadChangesetError& e) {
        error = e.what();
    }
    return changeset;
}

} // namespace

// With OMBIX_FUZZ_SEEDS set, writes a few encoded random changesets into that
// directory as the first inputs.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* dir = std::getenv("OMBIX_FUZZ_SEEDS");
    if (!dir)
        return 0;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        test::RandomChangesets random(seed);
        std::ofstream(std::string(dir) + "/seed-" + std::to_string(seed), std::ios::binary)
            << test::encode(random.make(seed * 2));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string whole_error;
    const sync::Changeset whole = parse(bytes, size + 1, whole_error);
    std::string blocks_error;
    const sync::Changeset blocks = parse(bytes, size == 0 ? 1 : 1 + data[0] % 5, blocks_error);
    check(whole_error == blocks_error, "blocks end otherwise than the whole input");
    if (!whole_error.empty())
        return 0;
    check(test::changeset_difference(whole, blocks).empty(), "blocks parse to another changeset");

    std::string again_error;
    const sync::Changeset again = parse(test::encode(whole), 1 << 20, again_error);
    check(again_error.empty(), "a parsed changeset does not read back");
    check(test::changeset_difference(whole, again).empty(), "a parsed changeset reads back otherwise");
    return 0;
}
