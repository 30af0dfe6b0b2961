#ifndef OMBIX_SYNC_CHANGESET_PARSER_HPP
#define OMBIX_SYNC_CHANGESET_PARSER_HPP

// The changeset reader: checks everything it reads (integers that do not fit,
// unknown codes and types, ids no earlier record bound, oversized strings,
// input that ends early) and stops at the first fault with BadChangesetError.
// Whether indices, objects and containers make sense is the applier's concern.

#include "core/impl/input_stream.hpp"
#include "core/util/buffer.hpp"
#include "core/util/string_data.hpp"
#include "sync/changeset.hpp"
#include "sync/instructions.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombix {
namespace sync {

/// A changeset that does not fit: malformed bytes, or (from the applier) an
/// instruction the group refuses. The text is one fixed message naming the
/// fault, followed by what it concerns where that helps (an object, a key).
class BadChangesetError : public std::exception {
public:
    explicit BadChangesetError(const char* message) noexcept
        : m_message(message)
    {
    }
    explicit BadChangesetError(std::string message)
        : m_text(std::make_shared<const std::string>(std::move(message)))
        , m_message(m_text->c_str())
    {
    }
    const char* what() const noexcept override
    {
        return m_message;
    }

private:
    // Shared, so that copying the error cannot throw.
    std::shared_ptr<const std::string> m_text;
    const char* m_message;
};

/// Reads one changeset from `input` into `handler`, for one call of `parse`.
/// Byte strings are handed over as views into the input's blocks (or into a
/// spill buffer when one crosses a block boundary), good only during the call.
class ChangesetParser {
public:
    ChangesetParser(_impl::NoCopyInputStream& input, InstructionHandler& handler) noexcept
        : m_input(input)
        , m_handler(handler)
    {
    }

    /// Throws BadChangesetError at the first fault; what the handler received
    /// until then stays with it.
    void parse();

    /// The longest string a changeset may hold (binary values have no limit).
    static constexpr uint64_t max_string_size = 0xffffef;

private:
    _impl::NoCopyInputStream& m_input;
    InstructionHandler& m_handler;
    const char* m_begin = nullptr;
    const char* m_end = nullptr;
    util::StringBuffer m_spill;
    std::vector<uint32_t> m_defined_ids; // sorted
    bool m_dense_ids = true;             // m_defined_ids holds 0, 1, ..., size - 1

    bool next_block();
    template <class T>
    T read_int();
    template <class T>
    T read_long_int();
    bool read_flag();
    InternString read_id();
    ObjectID read_object();
    StringData read_bytes(uint64_t size);
    StringBufferRange read_string(bool limited);
    void read_payload(Payload&);
    void parse_record();
};

/// Parses all of `input` into `changeset`: one new slot per instruction, every
/// intern-string record in its intern table, every string's bytes in its
/// string buffer. The four numbers are left to the caller. On
/// BadChangesetError the changeset keeps what was added before the fault.
void parse_changeset(_impl::NoCopyInputStream& input, Changeset& changeset);

} // namespace sync
} // namespace ombix

#endif
