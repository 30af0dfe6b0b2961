#ifndef OMBIX_OBJECT_STORE_COLLECTION_CHANGE_SET_HPP
#define OMBIX_OBJECT_STORE_COLLECTION_CHANGE_SET_HPP

#include "object-store/src/index_range_set.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace ombix {

/// How a collection changed between two versions. Old positions: `deletions`
/// (including every move's source) and `modifications`. New positions:
/// `insertions` (including every move's destination), `new_modifications`
/// (the same rows as `modifications`, never an inserted one) and
/// `column_modifications`, whose element c holds the rows whose column c
/// changed; columns past its length have no changes.
struct CollectionChangeSet {
    struct Move {
        uint64_t from;
        uint64_t to;
        bool operator==(const Move& o) const noexcept
        {
            return from == o.from && to == o.to;
        }
    };

    IndexRangeSet deletions;
    IndexRangeSet insertions;
    IndexRangeSet modifications;
    IndexRangeSet new_modifications;
    std::vector<Move> moves;
    std::vector<IndexRangeSet> column_modifications;

    /// True when nothing but per-column sets (or nothing at all) is recorded.
    bool empty() const noexcept
    {
        return deletions.empty() && insertions.empty() && modifications.empty() && new_modifications.empty() &&
               moves.empty();
    }
};

/// A change callback of the binding: called before and after the handle
/// advances, or once with the error of a notifier that failed. Copies share
/// one callback object.
class CollectionChangeCallback {
public:
    class Base {
    public:
        virtual void before(const CollectionChangeSet& changes) = 0;
        virtual void after(const CollectionChangeSet& changes) = 0;
        virtual void error(std::exception_ptr error) = 0;

    protected:
        ~Base() = default;
    };
    /// Wraps a callable taking (change set, exception pointer).
    template <class F>
    class Impl final : public Base {
    public:
        explicit Impl(F f)
            : m_f(std::move(f))
        {
        }
        void before(const CollectionChangeSet&) override {}
        void after(const CollectionChangeSet& changes) override
        {
            m_f(changes, nullptr);
        }
        void error(std::exception_ptr error) override
        {
            m_f(CollectionChangeSet{}, std::move(error));
        }

    private:
        F m_f;
    };

    CollectionChangeCallback() = default;
    explicit CollectionChangeCallback(std::shared_ptr<Base> impl) noexcept
        : m_impl(std::move(impl))
    {
    }
    template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, CollectionChangeCallback>::value &&
                                                 !std::is_convertible<F, std::shared_ptr<Base>>::value>>
    CollectionChangeCallback(F f)
        : m_impl(std::make_shared<Impl<F>>(std::move(f)))
    {
    }

    void before(const CollectionChangeSet& changes)
    {
        m_impl->before(changes);
    }
    void after(const CollectionChangeSet& changes)
    {
        m_impl->after(changes);
    }
    void error(std::exception_ptr error)
    {
        m_impl->error(std::move(error));
    }
    explicit operator bool() const noexcept
    {
        return bool(m_impl);
    }

private:
    std::shared_ptr<Base> m_impl;
};

} // namespace ombix

#endif
