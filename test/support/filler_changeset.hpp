#ifndef OMBIX_TEST_SUPPORT_FILLER_CHANGESET_HPP
#define OMBIX_TEST_SUPPORT_FILLER_CHANGESET_HPP

// Well-formed changesets of a chosen size that change nothing, for tests of
// how changesets travel (batches, sizes, compression) rather than what they do.

#include "sync/changeset_encoder.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace ombix::test {

/// A changeset of exactly `size` bytes (at least 3): intern-string records,
/// the last one's text `text` cut or repeated to fit.
inline std::string filler_changeset(size_t size, const std::string& text)
{
    if (size < 3 || text.empty())
        throw std::invalid_argument("filler_changeset: too small");
    // A record is its code, its id and the text's size (1 to 4 bytes) before
    // the text. Where no single record has the size (the text's size taking
    // one byte more just there), an empty text's record (3 bytes) goes first.
    for (size_t empty_records = 0; empty_records <= 1; ++empty_records) {
        for (size_t header = 3 + 3 * empty_records; header <= 6 + 3 * empty_records && header <= size; ++header) {
            std::string body;
            body.reserve(size - header);
            while (body.size() < size - header)
                body.append(text, 0, std::min(text.size(), size - header - body.size()));
            sync::ChangesetEncoder encoder;
            if (empty_records)
                encoder.intern_string(StringData("", 0));
            encoder.intern_string(StringData(body.data(), body.size()));
            if (encoder.size() == size)
                return std::string(encoder.data(), encoder.size());
        }
    }
    throw std::invalid_argument("filler_changeset: no record of that size");
}

inline std::string filler_changeset(size_t size, char fill = 'x')
{
    return filler_changeset(size, std::string(1, fill));
}

} // namespace ombix::test

#endif
