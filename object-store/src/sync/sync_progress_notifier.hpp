#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_PROGRESS_NOTIFIER_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_PROGRESS_NOTIFIER_HPP

// The progress callbacks of one session. A streaming callback hears every
// report for as long as it is registered; a non-streaming one hears reports
// until the work outstanding when it was registered is done, and is then
// removed. Callbacks are called without the notifier's mutex held, so they may
// register or remove callbacks; one removed while its report is being made may
// still receive that report.
//
// Once ended (the session went as far as it will), the notifier drops its
// callbacks and keeps none registered later, until it is resumed: a callback
// that is never to be called again must not keep its owner waiting for it.
// Its mutex is taken last (the session may hold its own): no callback is called
// under it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ombix {

enum class ProgressDirection : int32_t { Upload = 0, Download = 1 };

namespace _impl {

class SyncProgressNotifier {
public:
    using Callback = std::function<void(uint64_t transferred, uint64_t transferable)>;

    /// A token of 1 or more; 0 when a non-streaming callback was already done
    /// by the latest report (it got that report once and is not kept), or when
    /// the notifier has ended (it is dropped uncalled). After a first report
    /// the callback is called at once, on the calling thread.
    uint64_t register_callback(Callback, ProgressDirection, bool is_streaming);
    /// A non-streaming callback that hears nothing until `release(token)`:
    /// for download work that only a check still to come can measure (a
    /// session that stands by knows only what the holder last recorded). The
    /// token, or 0 when the notifier has ended (the callback is dropped).
    uint64_t register_held_callback(Callback, ProgressDirection);
    /// The held callback hears reports from now on, the latest one at once
    /// (on the calling thread): the work it waits for is what that report
    /// shows outstanding. Unknown tokens change nothing.
    void release(uint64_t token);
    /// Unknown tokens (0 included) change nothing.
    void unregister_callback(uint64_t token);
    /// The latest local commit version; a non-streaming upload callback waits
    /// for a report that covers the version current at its registration.
    void set_local_version(uint64_t);
    /// Drops every callback and refuses later ones until `resume`. The
    /// dropped callbacks are handed back, for the caller to destroy once it
    /// holds no lock of its own.
    [[nodiscard]] std::vector<Callback> end();
    /// Keeps callbacks registered from now on.
    void resume();
    /// A report of the sync client; ignored while the progress version is 0
    /// (nothing heard from the server yet).
    void update(uint64_t downloaded, uint64_t downloadable, uint64_t uploaded, uint64_t uploadable,
                uint64_t progress_version, uint64_t snapshot_version);

private:
    struct Progress {
        uint64_t uploadable;
        uint64_t downloadable;
        uint64_t uploaded;
        uint64_t downloaded;
        uint64_t snapshot_version;
    };

    // A report made under the mutex and delivered after it is released.
    struct Invocation {
        Callback callback;
        uint64_t transferred;
        uint64_t transferable;
    };

    struct NotifierPackage {
        Callback notifier;
        std::optional<uint64_t> captured_transferable;
        uint64_t snapshot_version;
        bool is_streaming;
        bool is_download;
        bool is_held = false;

        /// None when there is nothing to report yet; `is_expired` tells
        /// whether this report is the callback's last.
        std::optional<Invocation> create_invocation(const Progress&, bool& is_expired);
    };

    std::mutex m_mutex;
    uint64_t m_progress_notifier_token = 1;
    uint64_t m_local_transaction_version = 0;
    bool m_ended = false;
    std::optional<Progress> m_current_progress;
    std::unordered_map<uint64_t, NotifierPackage> m_packages;
};

} // namespace _impl
} // namespace ombix

#endif
