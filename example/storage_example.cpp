// A small tour of what the storage layer can do so far.
#include "core/array.hpp"
#include "core/array_writer.hpp"
#include "core/util/terminate.hpp"

#include <iostream>
#include <vector>

namespace {

// Collects written nodes in memory, each at the position it would take in a file.
class BufferWriter : public ombix::_impl::ArrayWriterBase {
public:
    ombix::NodeRef write_array(const char* data, size_t size, uint32_t checksum) override
    {
        const ombix::NodeRef ref = m_bytes.size();
        for (int i = 0; i < 4; ++i)
            m_bytes.push_back(char(checksum >> (8 * i)));
        m_bytes.insert(m_bytes.end(), data + 4, data + size);
        return ref;
    }
    std::vector<char> m_bytes;
};

} // namespace

int main()
{
    using namespace ombix;
    std::cout << util::format("Ombix storage example: %1 of %2 layers built", {1, 15}) << "\n";

    // A node starts empty at width 0 and widens as values need more bits.
    Array leaf(Allocator::default_instance());
    leaf.create();
    for (int64_t v : {int64_t(0), int64_t(1), int64_t(3), int64_t(15), int64_t(-1), int64_t(1000), int64_t(1) << 40}) {
        leaf.insert(leaf.size(), v);
        std::cout << util::format("appended %1: %2 elements at width %3, %4 bytes", {v, leaf.size(),
                                  leaf.get_width(), leaf.get_byte_size()})
                  << "\n";
    }

    // Grow it to a thousand sorted elements and search them.
    leaf.truncate(0);
    for (int64_t i = 0; i < 1000; ++i)
        leaf.insert(leaf.size(), i * 3);
    std::cout << util::format("1000 elements at width %1; first >= 1000 at %2, %3 below 1500",
                              {leaf.get_width(), leaf.find_first_ge(1000), leaf.lower_bound(1500)})
              << "\n";

    // A parent holding the leaf and a tagged integer, written out children first.
    Array root(Allocator::default_instance());
    root.create(Array::NodeType::has_refs);
    root.insert(0, int64_t(leaf.get_ref()));
    root.insert(1, 2 * 42 + 1);
    leaf.set_parent(&root, 0);

    BufferWriter writer;
    writer.m_bytes.resize(24); // where a file header would go
    const NodeRef top = root.write_deep(writer, false);
    std::cout << util::format("wrote %1 bytes, top node at %2, starting %3", {writer.m_bytes.size(), top,
                              std::string(writer.m_bytes.data() + top, 4)})
              << "\n";
    root.destroy_tree();
}
