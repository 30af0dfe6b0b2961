/*
 * Keeps a process-wide table of module factories by name and builds a fresh set of modules from it
 * on request.
 */
#include "shell/native_module.hpp"

namespace ombix {
namespace shell {

ModuleRegistry& ModuleRegistry::shared()
{
    static ModuleRegistry registry;
    return registry;
}

void ModuleRegistry::add(const std::string& name, Factory factory)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_factories[name] = std::move(factory);
}

std::vector<std::shared_ptr<NativeModule>> ModuleRegistry::make_modules() const
{
    // Copied so that the factories run without the lock: one that called add would otherwise
    // deadlock on this non-recursive mutex.
    std::vector<Factory> factories;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_factories)
            factories.push_back(entry.second);
    }
    std::vector<std::shared_ptr<NativeModule>> modules;
    for (const Factory& factory : factories)
        modules.push_back(factory());
    return modules;
}

} // namespace shell
} // namespace ombix
