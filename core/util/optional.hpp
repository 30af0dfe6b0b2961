/*
 * Holds a value that may be absent by wrapping a std::optional, which keeps both the value and the
 * flag. Checked reads go through one private test that throws, while the dereference operators
 * skip it, so a caller of those tests for a value first. The comparison operators are free
 * templates built on the public interface, and they settle emptiness before they dereference.
 */
#ifndef OMBIX_UTIL_OPTIONAL_HPP
#define OMBIX_UTIL_OPTIONAL_HPP

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace ombix {
namespace util {

/// Thrown when an empty `Optional` is read.
class BadOptionalAccess : public std::logic_error {
public:
    BadOptionalAccess()
        : std::logic_error("bad optional access")
    {
    }
};

using None = std::nullopt_t;
inline constexpr None none = std::nullopt;

/// An optional value. Unlike std::optional, reading an empty one through
/// `value()` throws `BadOptionalAccess`, a logic error.
template <class T>
class Optional {
public:
    using value_type = T;

    constexpr Optional() noexcept = default;
    constexpr Optional(None) noexcept {}

    // None is excluded so that it means empty even where T could be made from it:
    // Optional<Optional<int>>(none) is empty itself and does not hold an empty inner one.
    // Excluding Optional leaves copies and moves to the implicit constructors.
    template <class U = T,
              std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Optional> &&
                                   !std::is_same_v<std::decay_t<U>, None>,
                               int> = 0>
    constexpr Optional(U&& value)
        : m_value(std::forward<U>(value))
    {
    }

    // Emptiness carries over: an empty source leaves this one empty, and no T is made.
    template <class U, std::enable_if_t<!std::is_same_v<T, U> && std::is_constructible_v<T, const U&>, int> = 0>
    Optional(const Optional<U>& other)
    {
        if (other)
            m_value.emplace(*other);
    }

    Optional& operator=(None) noexcept
    {
        m_value.reset();
        return *this;
    }

    constexpr bool has_value() const noexcept
    {
        return m_value.has_value();
    }
    constexpr explicit operator bool() const noexcept
    {
        return m_value.has_value();
    }

    T& value() &
    {
        check();
        return *m_value;
    }
    const T& value() const&
    {
        check();
        return *m_value;
    }
    // The reference points into this optional, so it must not outlive it. Moving from it leaves
    // has_value() true, with a moved-from value inside.
    T&& value() &&
    {
        check();
        return std::move(*m_value);
    }

    template <class U>
    T value_or(U&& fallback) const&
    {
        // The fallback is converted to T only when there is no value, though the caller has
        // evaluated its argument either way.
        return m_value ? *m_value : T(std::forward<U>(fallback));
    }

    /// Unchecked access: the optional must hold a value.
    T& operator*() & noexcept
    {
        return *m_value;
    }
    const T& operator*() const& noexcept
    {
        return *m_value;
    }
    T* operator->() noexcept
    {
        return &*m_value;
    }
    const T* operator->() const noexcept
    {
        return &*m_value;
    }

    // A value already held is destroyed first; if T's constructor then throws, the optional is
    // left empty.
    template <class... Args>
    T& emplace(Args&&... args)
    {
        return m_value.emplace(std::forward<Args>(args)...);
    }
    void reset() noexcept
    {
        m_value.reset();
    }

private:
    std::optional<T> m_value;

    void check() const
    {
        if (!m_value)
            throw BadOptionalAccess();
    }
};

template <class T, class U>
bool operator==(const Optional<T>& a, const Optional<U>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    // Both sides agree on emptiness here, so testing a alone protects both dereferences; two empty
    // ones are equal.
    return !a || *a == *b;
}
template <class T, class U>
bool operator!=(const Optional<T>& a, const Optional<U>& b)
{
    return !(a == b);
}
/// An empty optional orders before every value.
template <class T, class U>
bool operator<(const Optional<T>& a, const Optional<U>& b)
{
    // Nothing orders before empty, not even another empty one, which keeps the ordering strict.
    if (!b)
        return false;
    return !a || *a < *b;
}

// More specialized than the overloads for a plain value below, so none tests for emptiness and is
// not compared with the held value.
template <class T>
bool operator==(const Optional<T>& a, None) noexcept
{
    return !a;
}
template <class T>
bool operator!=(const Optional<T>& a, None) noexcept
{
    return bool(a);
}
template <class T>
bool operator==(None, const Optional<T>& a) noexcept
{
    return !a;
}
template <class T>
bool operator!=(None, const Optional<T>& a) noexcept
{
    return bool(a);
}

// An empty optional equals no plain value: an empty Optional<int> compared with 0 gives false, and
// != gives true.
template <class T, class U>
bool operator==(const Optional<T>& a, const U& b)
{
    return a && *a == b;
}
template <class T, class U>
bool operator!=(const Optional<T>& a, const U& b)
{
    return !(a == b);
}
template <class T, class U>
bool operator==(const U& b, const Optional<T>& a)
{
    return a && *a == b;
}
template <class T, class U>
bool operator!=(const U& b, const Optional<T>& a)
{
    return !(a == b);
}

} // namespace util
} // namespace ombix

#endif
