#ifndef OMBIX_OBJECT_STORE_IMPL_RESULTS_OBSERVER_HPP
#define OMBIX_OBJECT_STORE_IMPL_RESULTS_OBSERVER_HPP

namespace ombix {

class TableView;

namespace _impl {

/// What a results notifier tells the result set it keeps up to date. The
/// notifier calls both under its handle mutex, so the result set never sees
/// them race with its own move or destruction.
class ResultsObserver {
public:
    /// Listener thread: whether the result set still wants new rows (it read
    /// the last ones it was given, or has never been given any).
    virtual bool wants_updates() const noexcept = 0;
    /// The result set's thread, at delivery: the rows of the latest run.
    virtual void receive_table_view(TableView&& view) = 0;
    /// The result set's thread, as its handle closes: the rows it holds will
    /// never be read again.
    virtual void handle_closed() noexcept = 0;

protected:
    ~ResultsObserver() = default;
};

} // namespace _impl
} // namespace ombix

#endif
