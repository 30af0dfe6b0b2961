#include "object-store/src/util/event_loop_dispatcher.hpp"

#include <algorithm>

namespace ombix {
namespace util {
namespace _impl {

namespace {

// The dispatchers a thread made; its end tells each one still alive.
struct OwnedDispatchers {
    std::vector<std::weak_ptr<DispatcherStateBase>> states;

    ~OwnedDispatchers()
    {
        for (const auto& weak : states) {
            if (auto state = weak.lock())
                state->owner_thread_ended();
        }
    }
};

thread_local OwnedDispatchers t_owned;

} // namespace

void register_dispatcher_state(const std::shared_ptr<DispatcherStateBase>& state)
{
    auto& states = t_owned.states;
    // Pruned when the list doubles, so a thread that makes many short-lived
    // dispatchers keeps a list as long as those alive, amortised.
    if (states.size() >= 16 && states.size() == states.capacity())
        states.erase(std::remove_if(states.begin(), states.end(), [](const auto& w) { return w.expired(); }),
                     states.end());
    states.push_back(state);
}

} // namespace _impl
} // namespace util
} // namespace ombix
