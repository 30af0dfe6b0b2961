/*
 * Checks that an image written through the stream writer in three pieces can be attached by
 * SlabAlloc as a database, and that a ref returned while writing reads the same node afterwards.
 */
#include "core/alloc/alloc_slab.hpp"
#include "core/alloc/node_header.hpp"
#include "core/group/output_stream.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace ombix;

// A streaming image written through the stream writer is a valid database
// image: header, nodes at their refs with the checksum word, footer.
TEST(OutputStream, WritesAStreamingImage)
{
    std::ostringstream out;
    _impl::OutputStream stream(out);
    char header[24];
    SlabAlloc::fill_streaming_header(header, 9);
    stream.write(header, sizeof header);

    char node[16] = {};
    NodeHeader::set_capacity(node, 128);
    NodeHeader::set_width(node, 8);
    NodeHeader::set_size(node, 3);
    node[8] = 1, node[9] = 2, node[10] = 3;
    const NodeRef ref = stream.write_array(node, 16, NodeHeader::checksum_word);
    EXPECT_EQ(ref, 24u);
    EXPECT_EQ(stream.get_pos(), 40u);
    SlabAlloc::StreamingFooter footer{ref, SlabAlloc::footer_magic_cookie};
    stream.write(reinterpret_cast<const char*>(&footer), sizeof footer);

    // The 24 header bytes, 16 node bytes and 16 footer bytes make 56. The node's first four bytes
    // hold the checksum word in the image, so only the twelve after them match the original.
    const std::string image = out.str();
    ASSERT_EQ(image.size(), 56u);
    EXPECT_EQ(image.substr(24, 4), "AAAA");
    EXPECT_EQ(image.substr(28, 12), std::string(node + 4, 12));
    SlabAlloc a;
    EXPECT_EQ(a.attach_buffer(image.data(), image.size()), 24u);
    EXPECT_EQ(a.translate(24)[10], 3);
}
