#ifndef OMBIX_SHELL_NATIVE_MODULE_HPP
#define OMBIX_SHELL_NATIVE_MODULE_HPP

// A native module of the headless host, and the registry each module joins at
// start-up. Every new bridge makes one instance of every registered module and
// hands itself to it.

#include "js/jsc/jsc_forward.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ombix {
namespace shell {

class Bridge;

class NativeModule {
public:
    /// A method JavaScript calls as `modules.<name>.<method>(...)`, on the
    /// JavaScript thread; it returns nothing and reports failure by throwing.
    using ExportedMethod = std::function<void(JSContextRef, size_t argc, const JSValueRef argv[])>;

    virtual ~NativeModule() = default;
    virtual std::string name() const = 0;
    /// Called on the host's main thread when a bridge is made.
    virtual void set_bridge(const std::shared_ptr<Bridge>& bridge) = 0;
    virtual void invalidate() {}
    virtual std::map<std::string, ExportedMethod> exported_methods()
    {
        return {};
    }
};

class ModuleRegistry {
public:
    using Factory = std::function<std::shared_ptr<NativeModule>()>;

    static ModuleRegistry& shared();

    /// A second registration of a name replaces the first.
    void add(const std::string& name, Factory factory);
    /// One new instance of every registered module, in name order.
    std::vector<std::shared_ptr<NativeModule>> make_modules() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Factory> m_factories;
};

} // namespace shell
} // namespace ombix

#endif
