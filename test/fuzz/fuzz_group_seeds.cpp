// Writes the seed corpus of fuzz_group into the directory given: small valid
// images holding every column type, empty, one leaf and several leaves.

#include "test/support/damage_test_util.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: fuzz_group_seeds DIR\n";
        return 2;
    }
    int n = 0;
    for (size_t rows : {0, 1, 7, 1500}) {
        for (bool long_strings : {false, true}) {
            const std::string image = ombix::test_damage::make_seed(rows, long_strings);
            std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(n++), std::ios::binary) << image;
        }
    }
    return 0;
}
