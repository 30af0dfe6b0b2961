#ifndef OMBIX_TEST_SUPPORT_SYNC_RELAY_HPP
#define OMBIX_TEST_SUPPORT_SYNC_RELAY_HPP

// The server's side of synchronisation, played in memory for tests of client
// histories: one ordered history of every client's uploads, each upload merged
// with the entries of other clients it had not seen (through the same
// transformer as the clients', with the reciprocal transforms kept per
// client), and downloads that hand a client the entries of the others with
// the last of its own versions integrated before each.

#include "sync/changeset.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/client_history.hpp"
#include "sync/transform.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ombix::test {

class SyncRelay {
public:
    struct Entry {
        std::string changeset;
        uint64_t origin_file_ident = 0;
        uint64_t origin_timestamp = 0;
        /// Per client, its last version integrated as of this entry.
        std::map<uint64_t, uint64_t> integrated;
    };

    /// Server version v is entry v - 1.
    const std::vector<Entry>& entries() const noexcept { return m_entries; }
    uint64_t version() const noexcept { return m_entries.size(); }
    uint64_t integrated_client_version(uint64_t client) const
    {
        const auto found = m_integrated.find(client);
        return found == m_integrated.end() ? 0 : found->second;
    }

    /// Merges `client`'s uploads, in order, into the history.
    void upload(uint64_t client, const std::vector<sync::UploadChangeset>& uploads)
    {
        if (uploads.empty())
            return;
        std::vector<sync::Changeset> parsed(uploads.size());
        for (size_t i = 0; i < uploads.size(); ++i) {
            sync::RemoteChangeset remote;
            remote.server_version = uploads[i].client_version;
            remote.client_version = uploads[i].last_integrated_server_version;
            remote.data = ChunkedBinaryValue(uploads[i].changeset);
            remote.origin_timestamp = uploads[i].origin_timestamp;
            remote.origin_file_ident = client;
            sync::parse_remote_changeset(remote, parsed[i]);
        }
        View view(*this, client);
        m_transformer->transform_remote_changesets(view, 0, version(), parsed.data(), parsed.size());
        for (size_t i = 0; i < parsed.size(); ++i) {
            util::StringBuffer bytes;
            sync::encode_changeset(parsed[i], bytes);
            m_integrated[client] = uploads[i].client_version;
            m_entries.push_back({std::string(bytes.data() ? bytes.data() : "", bytes.size()), client,
                                 uploads[i].origin_timestamp, m_integrated});
        }
    }

    /// The entries after server version `after` that other clients made, as
    /// `client` receives them; their bytes live as long as the relay.
    std::vector<sync::RemoteChangeset> download(uint64_t client, uint64_t after) const
    {
        std::vector<sync::RemoteChangeset> out;
        for (uint64_t v = after + 1; v <= version(); ++v) {
            const Entry& e = m_entries[v - 1];
            if (e.origin_file_ident == client)
                continue;
            sync::RemoteChangeset& remote = out.emplace_back();
            remote.server_version = v;
            const auto integrated = e.integrated.find(client);
            remote.client_version = integrated == e.integrated.end() ? 0 : integrated->second;
            remote.data = ChunkedBinaryValue(BinaryData(e.changeset.data(), e.changeset.size()));
            remote.origin_timestamp = e.origin_timestamp;
            remote.origin_file_ident = e.origin_file_ident;
            remote.original_changeset_size = e.changeset.size();
        }
        return out;
    }

    /// The progress `client` stores with a download up to the relay's version.
    sync::SyncProgress progress_for(uint64_t client) const
    {
        sync::SyncProgress progress;
        progress.latest_server_version.version = version();
        progress.download.server_version = version();
        progress.download.last_integrated_client_version = integrated_client_version(client);
        progress.upload.client_version = integrated_client_version(client);
        return progress;
    }

private:
    std::vector<Entry> m_entries;
    std::map<uint64_t, uint64_t> m_integrated;
    std::map<uint64_t, std::map<uint64_t, std::string>> m_reciprocal;
    std::unique_ptr<sync::Transformer> m_transformer = sync::create_transformer();

    // The history as one client's upload is merged with it: the other
    // clients' entries are the ones to merge with.
    class View : public sync::TransformHistory {
    public:
        View(SyncRelay& relay, uint64_t client) noexcept
            : m_relay(relay)
            , m_client(client)
        {
        }
        uint64_t find_history_entry(uint64_t begin, uint64_t end, sync::HistoryEntry& entry) const override
        {
            for (uint64_t v = begin + 1; v <= end && v <= m_relay.version(); ++v) {
                const Entry& e = m_relay.m_entries[v - 1];
                if (e.origin_file_ident == m_client || e.changeset.empty())
                    continue;
                entry.origin_timestamp = e.origin_timestamp;
                entry.origin_file_ident = e.origin_file_ident;
                const auto integrated = e.integrated.find(m_client);
                entry.remote_version = integrated == e.integrated.end() ? 0 : integrated->second;
                entry.changeset = ChunkedBinaryValue(BinaryData(e.changeset.data(), e.changeset.size()));
                return v;
            }
            return 0;
        }
        ChunkedBinaryValue get_reciprocal_transform(uint64_t version) const override
        {
            const std::map<uint64_t, std::string>& mine = m_relay.m_reciprocal[m_client];
            const auto found = mine.find(version);
            const std::string& bytes =
                found != mine.end() ? found->second : m_relay.m_entries[version - 1].changeset;
            return ChunkedBinaryValue(BinaryData(bytes.data(), bytes.size()));
        }
        void set_reciprocal_transform(uint64_t version, BinaryData data) override
        {
            m_relay.m_reciprocal[m_client][version] = std::string(data.data() ? data.data() : "", data.size());
        }

    private:
        SyncRelay& m_relay;
        uint64_t m_client;
    };
};

/// Uploads the local changes of `history` after `cursor`, batch by batch, and
/// moves the cursor past them.
inline void upload_changes(SyncRelay& relay, sync::ClientHistory& history, uint64_t& cursor)
{
    uint64_t version;
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    history.get_status(version, ident, progress);
    while (cursor < version)
        relay.upload(ident.ident, history.find_uploadable_changesets(cursor, version));
}

/// Integrates, in one call, the relay's entries that `history` has not seen;
/// answers what the integration answers (true when there was nothing to do).
inline bool download_changes(SyncRelay& relay, sync::ClientHistory& history, util::Logger* logger = nullptr)
{
    uint64_t version;
    sync::SaltedFileIdent ident;
    sync::SyncProgress progress;
    history.get_status(version, ident, progress);
    if (progress.download.server_version == relay.version())
        return true;
    const std::vector<sync::RemoteChangeset> received = relay.download(ident.ident, progress.download.server_version);
    sync::ClientHistory::IntegrationError error;
    std::string reason;
    uint64_t new_version;
    return history.integrate_server_changesets(relay.progress_for(ident.ident), received.data(), received.size(),
                                               error, reason, new_version, logger);
}

} // namespace ombix::test

#endif
