#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_ERROR_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_ERROR_HPP

// An error the sync client reported for a session, as the session's error
// handler sees it.

#include <string>
#include <system_error>
#include <unordered_map>

namespace ombix {

struct SyncError {
    /// User-information keys of a client reset: the path of the reset file,
    /// and the path its backup copy gets.
    static constexpr const char* c_original_file_path_key = "ORIGINAL_FILE_PATH";
    static constexpr const char* c_recovery_file_path_key = "RECOVERY_FILE_PATH";

    std::error_code error_code;
    std::string message;
    bool is_fatal = false;
    std::unordered_map<std::string, std::string> user_info;
    /// The code is neither a protocol error nor a client error.
    bool is_unrecognized_by_client = false;

    SyncError(std::error_code code, std::string msg, bool fatal)
        : error_code(code)
        , message(std::move(msg))
        , is_fatal(fatal)
    {
    }

    /// A protocol error after which the file must be replaced by the server's:
    /// bad server or client file identifier, bad server version, diverging
    /// histories.
    bool requests_client_reset() const noexcept;
};

} // namespace ombix

#endif
