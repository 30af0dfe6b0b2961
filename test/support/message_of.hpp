#ifndef OMBIX_TEST_MESSAGE_OF_HPP
#define OMBIX_TEST_MESSAGE_OF_HPP

#include <exception>
#include <functional>
#include <string>

namespace ombix::test {

/// The text of the `E` that `f` throws; "other exception: " and the text for
/// an exception of another kind, "no exception" when it returns.
template <class E>
std::string message_of(const std::function<void()>& f)
{
    try {
        f();
    }
    catch (const E& e) {
        return e.what();
    }
    catch (...) {
        // Rethrown rather than a second handler, which E = std::exception would
        // leave unreachable; anything that is no std::exception goes on out.
        try {
            throw;
        }
        catch (const std::exception& e) {
            return std::string("other exception: ") + e.what();
        }
    }
    return "no exception";
}

} // namespace ombix::test

#endif
