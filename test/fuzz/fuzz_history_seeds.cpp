// Writes the seed corpus of fuzz_history into the directory given: the bytes
// that hold its record together as written, and with a piece's ref in the
// list of pieces naming the list itself and the history's root.

#include "test/support/history_damage_util.hpp"
#include "test/support/fork_test_util.hpp"

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

using namespace ombix;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: fuzz_history_seeds DIR\n";
        return 2;
    }
    const std::string dir = test::make_temp_dir("ombix_history_seeds_");
    const test_history_damage::RecordImage r = test_history_damage::make_record_image(dir + "/db.ombix", 4000);
    util::remove_dir_recursive(dir);
    if (r.piece_lists.size() != 1) {
        std::cerr << "fuzz_history_seeds: the record is not in pieces\n";
        return 1;
    }
    auto input = [&](const std::string& image) {
        std::string bytes;
        for (size_t p : r.structure)
            bytes += image[p];
        return bytes;
    };
    const size_t list = r.piece_lists[0];
    const size_t width = NodeHeader::get_width(test_history_damage::node(r.image, list));
    int n = 0;
    auto write = [&](const std::string& image) {
        std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(n++), std::ios::binary) << input(image);
    };
    write(r.image);
    for (uint64_t target : {uint64_t(list), uint64_t(r.history_root)}) {
        std::string image = r.image;
        std::memcpy(&image[list + NodeHeader::header_size + width / 8], &target, width / 8);
        write(image);
    }
    return 0;
}
