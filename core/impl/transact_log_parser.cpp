/*
 * Decodes the operands of a transaction log from a stream that delivers its bytes in chunks. The
 * readers share one range of unread bytes; when it runs dry the next chunk is fetched, and input
 * that ends inside an operand throws BadTransactLog. Integers go through one variable-length
 * decoder, while floats, strings and binary values are raw bytes, copied or borrowed from the
 * chunk. The instruction templates in the header call these readers in the order the operands lie
 * in the log, so a reader must consume exactly its own bytes.
 */
#include "core/impl/transact_log_parser.hpp"

#include <algorithm>
#include <cstring>

namespace ombix {
namespace _impl {

namespace {

// Floats and doubles travel as little-endian IEEE bytes whatever the host.
uint64_t read_le(const char* bytes, size_t size) noexcept
{
    // The first byte lands in bits 0 to 7, so the bytes 00 00 80 3F give 0x3F800000, the float
    // 1.0. At most eight bytes fit in the result.
    uint64_t bits = 0;
    for (size_t i = 0; i < size; ++i)
        bits |= uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return bits;
}

} // namespace


// TransactLogParser

const char* TransactLogParser::BadTransactLog::what() const noexcept
{
    return "Bad transaction log";
}

TransactLogParser::TransactLogParser()
    : m_input_buffer(new char[input_buffer_size])
{
}

TransactLogParser::~TransactLogParser() noexcept = default;

void TransactLogParser::parser_error()
{
    throw BadTransactLog();
}

bool TransactLogParser::next_input_buffer()
{
    // An empty chunk is skipped rather than trusted, so a stream that breaks
    // its contract cannot make the parser read past a chunk's end.
    const char* begin;
    const char* end;
    while (m_input->next_block(begin, end)) {
        if (begin != end) {
            m_input_begin = begin;
            m_input_end = end;
            return true;
        }
    }
    m_input_begin = m_input_end = nullptr;
    return false;
}

// Bit 7 of a byte says that another byte follows; such a byte carries seven value bits, lowest
// group first. The last byte carries six value bits and, in bit 6, the negative mark. 0xC8 0x01
// gives 72 + (1 << 7) = 200, and 0xE4 0x00 gives 100, which needs a second byte because a last
// byte holds at most 63. The mark is not applied to the result; that is left to the caller.
uint64_t TransactLogParser::read_int_bits(unsigned max_bytes, uint64_t max, bool& negative)
{
    uint64_t value = 0;
    if (size_t(m_input_end - m_input_begin) >= max_bytes) {
        // The whole integer lies in this chunk: no end-of-chunk checks per byte.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(m_input_begin);
        for (unsigned i = 0;; ++i) {
            unsigned char byte = p[i];
            unsigned shift = 7 * i;
            if (byte & 0x80) {
                // Keeps i below max_bytes, so p[i] stays inside the bytes counted above.
                check(i + 1 < max_bytes);
                value |= uint64_t(byte & 0x7F) << shift;
                continue;
            }
            uint64_t part = byte & 0x3F;
            // Testing the last group alone is enough because each max passed in has the form 2^n -
            // 1 and the earlier groups fit below it. For int32_t the fifth byte has shift 28, so
            // its part may be at most 7.
            check(part <= (max >> shift));
            m_input_begin += i + 1;
            negative = (byte & 0x40) != 0;
            return value | (part << shift);
        }
    }
    // Fewer than max_bytes bytes are left, so the integer may cross into the next chunk. This loop
    // must accept and reject the same encodings as the one above, or the result would depend on
    // where the log was cut.
    for (unsigned i = 0;; ++i) {
        unsigned char byte = read_byte();
        unsigned shift = 7 * i;
        if (byte & 0x80) {
            // A continuation byte where the type allows no more bytes.
            check(i + 1 < max_bytes);
            value |= uint64_t(byte & 0x7F) << shift;
            continue;
        }
        uint64_t part = byte & 0x3F;
        check(part <= (max >> shift));
        value |= part << shift;
        negative = (byte & 0x40) != 0;
        return value;
    }
}

size_t TransactLogParser::read_uint_slow()
{
    bool negative;
    uint64_t value = read_int_bits(10, std::numeric_limits<uint64_t>::max(), negative);
    if (negative) {
        // A marked magnitude stands for ~value, so the byte 0x41 decodes to 2^64 - 2. Magnitude 0
        // would give the largest uint64_t and is rejected.
        check(value != 0);
        value = ~value;
    }
    return size_t(value);
}

int64_t TransactLogParser::read_int64_slow()
{
    bool negative;
    uint64_t value = read_int_bits(10, uint64_t(std::numeric_limits<int64_t>::max()), negative);
    // The complement maps magnitudes 0 to 2^63 - 1 onto -1 to -2^63, so the lowest int64_t is
    // reached without overflow.
    return negative ? ~int64_t(value) : int64_t(value);
}

int32_t TransactLogParser::read_int32_slow()
{
    bool negative;
    uint64_t value = read_int_bits(5, uint64_t(std::numeric_limits<int32_t>::max()), negative);
    return negative ? ~int32_t(value) : int32_t(value);
}

bool TransactLogParser::read_bool()
{
    // Read as a signed 8-bit integer; any non-zero value is true.
    bool negative;
    uint64_t value = read_int_bits(2, uint64_t(std::numeric_limits<int8_t>::max()), negative);
    // The byte 0x40 has magnitude 0 but stands for -1, so the mark has to count as non-zero too.
    return negative || value != 0;
}

void TransactLogParser::read_bytes(char* dst, size_t size)
{
    while (size > 0) {
        if (m_input_begin == m_input_end && !next_input_buffer())
            parser_error();
        size_t n = std::min(size, size_t(m_input_end - m_input_begin));
        std::memcpy(dst, m_input_begin, n);
        m_input_begin += n;
        dst += n;
        size -= n;
    }
}

float TransactLogParser::read_float()
{
    char bytes[sizeof(float)];
    read_bytes(bytes, sizeof bytes);
    uint32_t bits = uint32_t(read_le(bytes, sizeof bytes));
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double TransactLogParser::read_double()
{
    char bytes[sizeof(double)];
    read_bytes(bytes, sizeof bytes);
    uint64_t bits = read_le(bytes, sizeof bytes);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A payload that fits is returned without a copy; size 0 takes this path even at the end of a
// chunk. Otherwise the pieces are gathered: with 3 bytes left and a size of 10, the first round
// appends 3 and later rounds the other 7.
const char* TransactLogParser::read_payload(size_t size)
{
    size_t available = size_t(m_input_end - m_input_begin);
    if (size <= available) {
        const char* data = m_input_begin;
        m_input_begin += size;
        return data;
    }
    // The buffer grows with the bytes that actually arrive, not with the
    // declared size, so a corrupt length ends at the end of the input with
    // BadTransactLog instead of in a huge allocation.
    m_string_buffer.clear();
    for (;;) {
        size_t n = std::min(size - m_string_buffer.size(), available);
        m_string_buffer.append(m_input_begin, n);
        m_input_begin += n;
        if (m_string_buffer.size() == size)
            return m_string_buffer.data();
        if (!next_input_buffer())
            parser_error();
        available = size_t(m_input_end - m_input_begin);
    }
}

StringData TransactLogParser::read_string()
{
    size_t size = read_uint();
    // Tested before any payload byte is read; binary values have no such limit here.
    check(size <= 0xFFFFEF);
    return StringData(read_payload(size), size);
}

BinaryData TransactLogParser::read_binary()
{
    size_t size = read_uint();
    return BinaryData(read_payload(size), size);
}

Mixed TransactLogParser::read_mixed()
{
    // The type code decides which operands follow; a subtable has none. Link, link list and nested
    // Mixed codes have no case and end in parser_error.
    switch (read_int32()) {
        case type_Int:
            return Mixed(read_int64());
        case type_Bool:
            return Mixed(read_bool());
        case type_String:
            return Mixed(read_string());
        case type_Binary:
            return Mixed(read_binary());
        case type_Table:
            return Mixed(Mixed::SubtableTag());
        case type_OldDateTime:
            return Mixed(Mixed::OldDateTimeTag(), read_int64());
        case type_Timestamp: {
            // Two reads need two statements, since the evaluation order of constructor arguments
            // is unspecified.
            int64_t seconds = read_int64();
            int32_t nanoseconds = read_int32();
            return Mixed(Timestamp(seconds, nanoseconds));
        }
        case type_Float:
            return Mixed(read_float());
        case type_Double:
            return Mixed(read_double());
    }
    parser_error();
}

void TransactLogParser::read_path_entries(size_t n)
{
    if (n > m_path_size) {
        // Grows by at least half, so 8 entries become 12 when 9 are wanted. Old entries are
        // dropped, not copied, because the loop below refills all n.
        size_t new_size = std::max(n, m_path_size + m_path_size / 2);
        m_path.reset(new size_t[new_size]);
        m_path_size = new_size;
    }
    for (size_t i = 0; i < n; ++i)
        m_path[i] = read_uint();
}

DataType TransactLogParser::read_column_type(bool link)
{
    // Kept as a plain integer until the switch has accepted it; the cast to DataType comes last.
    int32_t type = read_int32();
    switch (type) {
        case type_Int:
        case type_Bool:
        case type_String:
        case type_Binary:
        case type_Table:
        case type_Mixed:
        case type_OldDateTime:
        case type_Timestamp:
        case type_Float:
        case type_Double:
            check(!link);
            break;
        case type_Link:
        case type_LinkList:
            check(link);
            break;
        default:
            parser_error();
    }
    return DataType(type);
}

} // namespace _impl
} // namespace ombix
