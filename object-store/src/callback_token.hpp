#ifndef OMBIX_OBJECT_STORE_CALLBACK_TOKEN_HPP
#define OMBIX_OBJECT_STORE_CALLBACK_TOKEN_HPP

#include <cstdint>
#include <memory>
#include <utility>

namespace ombix {

namespace _impl {
class CollectionNotifier;
/// Defined beside the notifier, so that holders of a token need not see it.
void remove_callback(CollectionNotifier& notifier, uint64_t id);
template <class Notifier>
void remove_callback(Notifier& notifier, uint64_t id)
{
    notifier.remove_callback(id);
}
} // namespace _impl

/// Keeps a change callback registered: destroying the token, or assigning
/// another token over it, removes the callback from its notifier. The token
/// holds a strong reference, so the notifier outlives the accessor that made
/// it for as long as the token exists. Move-only; a moved-from token is empty
/// and removes nothing.
///
/// Every read-and-replace of the notifier reference is atomic (the standard
/// library's shared_ptr atomics, a mutex pool keyed by the field's address);
/// the id is a plain value. The notifier type only needs
/// `remove_callback(uint64_t)`, which must ignore ids no longer registered.
template <class Notifier>
class BasicCallbackToken {
public:
    BasicCallbackToken(std::shared_ptr<Notifier> notifier, uint64_t id) noexcept
        : m_notifier(std::move(notifier)), m_id(id)
    {
    }
    ~BasicCallbackToken()
    {
        unregister();
    }

    BasicCallbackToken(BasicCallbackToken&& other) noexcept
        : m_notifier(std::atomic_exchange(&other.m_notifier, std::shared_ptr<Notifier>())), m_id(other.m_id)
    {
    }
    BasicCallbackToken& operator=(BasicCallbackToken&& other)
    {
        if (this != &other) {
            unregister();
            std::atomic_store(&m_notifier, std::atomic_exchange(&other.m_notifier, std::shared_ptr<Notifier>()));
            m_id = other.m_id;
        }
        return *this;
    }
    BasicCallbackToken(const BasicCallbackToken&) = delete;
    BasicCallbackToken& operator=(const BasicCallbackToken&) = delete;

private:
    std::shared_ptr<Notifier> m_notifier;
    uint64_t m_id;

    /// Removes the callback before the reference goes, so a notifier freed
    /// here has already forgotten the callback.
    void unregister()
    {
        if (std::shared_ptr<Notifier> notifier = std::atomic_exchange(&m_notifier, std::shared_ptr<Notifier>()))
            _impl::remove_callback(*notifier, m_id);
    }
};

/// The token that collections hand out for their change callbacks.
using CallbackToken = BasicCallbackToken<_impl::CollectionNotifier>;

} // namespace ombix

#endif
