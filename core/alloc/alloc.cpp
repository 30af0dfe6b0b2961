#include "core/alloc/alloc.hpp"

#include "core/alloc/alloc_slab.hpp"
#include "core/exceptions.hpp"

#include <cstdlib>
#include <new>

namespace ombix {

namespace {
// Constant-initialised, so it exists before any other static initialiser runs,
// and never destroyed, so nodes may still be released during program exit.
union DefaultAllocatorStorage {
    constexpr DefaultAllocatorStorage() noexcept : m_alloc() {}
    ~DefaultAllocatorStorage() {}
    DefaultAllocator m_alloc;
};
DefaultAllocatorStorage g_default_alloc;
} // namespace

void Allocator::report_damage(const std::string& what) const
{
    const std::string& path = note_damage();
    throw InvalidDatabase("Damaged Ombix file: " + what, path);
}

const std::string& Allocator::note_damage() const noexcept
{
    static const std::string no_path;
    return no_path;
}

void Allocator::throw_not_writable()
{
    throw LogicError(LogicError::wrong_transact_state);
}

Allocator& Allocator::default_instance() noexcept
{
    return g_default_alloc.m_alloc;
}

NodeHandle DefaultAllocator::allocate(size_t size)
{
    void* p = std::malloc(size);
    if (!p)
        throw std::bad_alloc();
    return {static_cast<char*>(p), NodeRef(reinterpret_cast<uintptr_t>(p))};
}

NodeHandle DefaultAllocator::reallocate(NodeRef, const char* addr, size_t, size_t new_size)
{
    // realloc leaves the old block untouched when it fails.
    void* p = std::realloc(const_cast<char*>(addr), new_size);
    if (!p)
        throw std::bad_alloc();
    return {static_cast<char*>(p), NodeRef(reinterpret_cast<uintptr_t>(p))};
}

void DefaultAllocator::free(NodeRef, const char* addr) noexcept
{
    std::free(const_cast<char*>(addr));
}

} // namespace ombix
