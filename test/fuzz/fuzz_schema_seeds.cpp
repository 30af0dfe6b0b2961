// Writes the seed corpus of fuzz_schema into the directory given: the schema
// bytes of its image as written, with a column of a subtable's schema retyped
// as a link and as a link list, and with the subspecs node claiming millions
// of elements of width 0.

#include "core/column/spec.hpp"
#include "test/support/damage_test_util.hpp"

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace ombix;

namespace {

// The input that turns the image's schema bytes into those of `image`.
std::string schema_bytes(const test_damage::SchemaImage& s, const std::string& image)
{
    return image.substr(s.begin, s.end - s.begin);
}

size_t element(const std::string& image, size_t node, size_t ndx)
{
    return size_t(Array::get_from_header(image.data() + node, ndx));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: fuzz_schema_seeds DIR\n";
        return 2;
    }
    const test_damage::SchemaImage s = test_damage::make_schema_image();
    uint64_t top;
    std::memcpy(&top, s.image.data() + s.image.size() - 16, sizeof top);
    const size_t spec = element(s.image, element(s.image, element(s.image, size_t(top), top_slot::tables), 1),
                                table_slot::spec);
    const size_t subspecs = element(s.image, spec, spec_slot::subspecs);
    // The schema of column 13, after the subspecs of columns 8, 9 and 10.
    const size_t nested = element(s.image, subspecs, 3);
    const size_t types = element(s.image, nested, spec_slot::types);
    if (element(s.image, types, 0) != size_t(col_type_Table)) {
        std::cerr << "fuzz_schema_seeds: no column of subtables where expected\n";
        return 1;
    }

    std::vector<std::string> seeds = {schema_bytes(s, s.image)};
    // Column 0 of the subtables of column 13 retyped; a type takes 4 or 8 bits.
    for (ColumnType type : {col_type_Link, col_type_LinkList}) {
        std::string image = s.image;
        const size_t width = NodeHeader::get_width(image.data() + types);
        char& byte = image[types + NodeHeader::header_size];
        byte = width == 4 ? char((byte & 0xf0) | type) : char(type);
        seeds.push_back(schema_bytes(s, image));
    }
    {
        std::string image = s.image;
        NodeHeader::set_width(&image[subspecs], 0);
        NodeHeader::set_size(&image[subspecs], NodeHeader::max_size);
        seeds.push_back(schema_bytes(s, image));
    }
    int n = 0;
    for (const std::string& seed : seeds)
        std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(n++), std::ios::binary) << seed;
    return 0;
}
