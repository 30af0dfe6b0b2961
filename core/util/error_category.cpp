#include "core/util/error_category.hpp"

#include <cerrno>
#include <cstring>

namespace ombix {
namespace util {

namespace {

// strerror_r comes in two shapes: the XSI one returns a status and fills the
// buffer, the GNU one returns the text (which may live elsewhere).
[[maybe_unused]] std::string strerror_text(int result, const char* buffer)
{
    if (result == 0 || result == EINVAL || result == ERANGE)
        return buffer;
    return "Unknown error";
}

[[maybe_unused]] std::string strerror_text(const char* result, const char*)
{
    return result ? result : "Unknown error";
}

class SystemCategory final : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "ombix.basic_system";
    }

    std::string message(int value) const override
    {
        // One spare byte after the buffer keeps the text terminated even when it was cut.
        char buffer[256 + 1];
        buffer[0] = '\0';
        auto result = ::strerror_r(value, buffer, 256);
        buffer[256] = '\0';
        return strerror_text(result, buffer);
    }
};

class MiscCategory final : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "quarnel.misc";
    }

    std::string message(int value) const override
    {
        if (value == misc_unknown_error)
            return "Unknown error";
        return {};
    }
};

const SystemCategory g_system_category;
const MiscCategory g_misc_category;

} // anonymous namespace

const std::error_category& system_category() noexcept
{
    return g_system_category;
}

const std::error_category& misc_category() noexcept
{
    return g_misc_category;
}

} // namespace util
} // namespace ombix
