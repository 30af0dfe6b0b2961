#ifndef OMBIX_ROW_INDEX_HPP
#define OMBIX_ROW_INDEX_HPP

#include <cstddef>

namespace ombix {

/// The value of a link operand: the row a link reaches, the null link (no
/// row), or a detached row (one that no longer exists).
class RowIndex {
public:
    static constexpr size_t npos = size_t(-1);
    struct DetachedTag {
    };

    /// The null link.
    constexpr RowIndex() noexcept = default;
    constexpr explicit RowIndex(size_t row) noexcept
        : m_row(row)
    {
    }
    constexpr RowIndex(DetachedTag) noexcept
        : m_attached(false)
    {
    }

    constexpr bool is_null() const noexcept { return m_attached && m_row == npos; }
    constexpr bool is_attached() const noexcept { return m_attached; }
    constexpr size_t get_row() const noexcept { return m_row; }

    friend constexpr bool operator==(RowIndex a, RowIndex b) noexcept
    {
        return a.m_row == b.m_row && a.m_attached == b.m_attached;
    }
    friend constexpr bool operator!=(RowIndex a, RowIndex b) noexcept { return !(a == b); }

private:
    size_t m_row = npos;
    bool m_attached = true;
};

} // namespace ombix

#endif
