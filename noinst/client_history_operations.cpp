#include "noinst/client_history_impl.hpp"

#include <stdexcept>

namespace ombix {
namespace sync {

namespace {

[[noreturn]] void not_built(const char* what)
{
    throw std::logic_error(std::string(what) + ": not built yet");
}

} // namespace

void HistoryImpl::get_status(version_type&, SaltedFileIdent&, SyncProgress&)
{
    not_built("get_status");
}

HistoryImpl::version_type HistoryImpl::set_client_file_ident(SaltedFileIdent)
{
    not_built("set_client_file_ident");
}

HistoryImpl::version_type HistoryImpl::set_sync_progress(const SyncProgress&)
{
    not_built("set_sync_progress");
}

std::vector<UploadChangeset> HistoryImpl::find_uploadable_changesets(version_type&, version_type)
{
    not_built("find_uploadable_changesets");
}

bool HistoryImpl::integrate_server_changesets(const SyncProgress&, const RemoteChangeset*, size_t, IntegrationError&,
                                              version_type&, util::Logger*, SyncTransactReporter*)
{
    not_built("integrate_server_changesets");
}

void HistoryImpl::get_upload_download_bytes(uint64_t&, uint64_t&, uint64_t&, uint64_t&, uint64_t&)
{
    not_built("get_upload_download_bytes");
}

std::pair<uint64_t, uint64_t> HistoryImpl::get_cooked_status()
{
    not_built("get_cooked_status");
}

HistoryImpl::version_type HistoryImpl::set_cooked_progress(uint64_t, uint64_t)
{
    not_built("set_cooked_progress");
}

uint64_t HistoryImpl::get_num_cooked_changesets()
{
    not_built("get_num_cooked_changesets");
}

void HistoryImpl::get_cooked_changeset(uint64_t, util::StringBuffer&)
{
    not_built("get_cooked_changeset");
}

uint64_t HistoryImpl::find_history_entry(uint64_t, uint64_t, HistoryEntry&) const
{
    not_built("find_history_entry");
}

ChunkedBinaryValue HistoryImpl::get_reciprocal_transform(uint64_t) const
{
    not_built("get_reciprocal_transform");
}

void HistoryImpl::set_reciprocal_transform(uint64_t, BinaryData)
{
    not_built("set_reciprocal_transform");
}

} // namespace sync
} // namespace ombix
