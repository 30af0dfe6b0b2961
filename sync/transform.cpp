/*
 * Rewrites received changesets against the local ones made since each was produced, and turns a
 * received record into a parsed changeset. The received changesets are taken in runs that share
 * the local version last seen; for each run the later local changesets are looked up in the
 * history, parsed into a cache and handed to one merge. The cache lives through all runs of a
 * call, so a later run meets the local changesets as earlier merges left them. What the merges
 * reached is encoded and stored last.
 */
#include "sync/transform.hpp"

#include "core/impl/chunked_binary_input_stream.hpp"
#include "core/util/buffer.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/changeset_parser.hpp"
#include "sync/merge.hpp"

#include <map>
#include <memory>
#include <vector>

namespace ombix {
namespace sync {

namespace {

// Parses a whole value, chunk by chunk, through the input stream the parser
// takes.
class ChunkedValueStream : public _impl::NoCopyInputStream {
public:
    explicit ChunkedValueStream(ChunkedBinaryValue value) noexcept
        : m_value(value)
    {
    }
    // Empty chunks are skipped, so true comes with at least one byte; false means the value is
    // used up and leaves `begin` and `end` as they were.
    bool next_block(const char*& begin, const char*& end) override
    {
        BinaryData chunk;
        while (m_value.next_chunk(chunk)) {
            if (chunk.size() != 0) {
                begin = chunk.data();
                end = begin + chunk.size();
                return true;
            }
        }
        return false;
    }

private:
    ChunkedBinaryValue m_value;
};

class TransformerImpl : public Transformer {
public:
    void transform_remote_changesets(TransformHistory& history, uint64_t local_file_ident,
                                     uint64_t current_local_version, Changeset* changesets, size_t count,
                                     Reporter* reporter) override
    {
        // Whatever happens, no parsed or rewritten local changeset outlives the call.
        struct ClearCache {
            std::map<uint64_t, Cached>& cache;
            // Runs on an exception too. The cache is a member, so half-rewritten changesets left
            // in it would be taken by the next call for the stored ones.
            ~ClearCache()
            {
                cache.clear();
            }
        } clear_cache{m_cache};

        std::vector<Changeset*> locals;
        size_t begin = 0;
        while (begin < count) {
            const uint64_t seen = changesets[begin].last_integrated_remote_version;
            size_t end = begin + 1;
            // Only neighbours are joined, which keeps the order received: seen versions 5, 5, 7
            // make two runs, but 5, 7, 5 make three.
            while (end < count && changesets[end].last_integrated_remote_version == seen)
                ++end;

            locals.clear();
            HistoryEntry entry;
            uint64_t version = seen;
            // Each version found is where the next search begins, exclusive: with seen 5, current
            // 9 and local entries at 6 and 8, this yields 6, 8, then 0.
            while ((version = history.find_history_entry(version, current_local_version, entry)) != 0)
                locals.push_back(&get_reciprocal_transform(history, version, entry, local_file_ident));
            if (!locals.empty()) {
                Merge merge(locals.data(), locals.size(), reporter);
                for (size_t i = begin; i < end; ++i)
                    merge.merge_changeset(changesets[i]);
                // The mark is only ever set, so a later run that does not reach the changeset
                // cannot lose an earlier rewrite.
                for (const Changeset* reached : merge.reached_locals())
                    m_cache[reached->version].reached = true;
            }
            begin = end;
        }
        flush_reciprocal_transform_cache(history);
    }

private:
    struct Cached {
        std::unique_ptr<Changeset> changeset;
        /// By the walk of a merge: only then may it have been rewritten.
        bool reached = false;
    };
    std::map<uint64_t, Cached> m_cache;
    util::StringBuffer m_encode_buffer;

    Changeset& get_reciprocal_transform(TransformHistory& history, uint64_t version, const HistoryEntry& entry,
                                        uint64_t local_file_ident)
    {
        // This inserts an empty entry if there is none. The reference stays valid as the map
        // grows, and so do the changeset pointers the merge is given.
        std::unique_ptr<Changeset>& cached = m_cache[version].changeset;
        if (cached)
            return *cached;
        auto changeset = std::make_unique<Changeset>();
        ChunkedValueStream input(history.get_reciprocal_transform(version));
        parse_changeset(input, *changeset);
        changeset->version = version;
        changeset->last_integrated_remote_version = entry.remote_version;
        changeset->origin_timestamp = entry.origin_timestamp;
        changeset->origin_file_ident = entry.origin_file_ident != 0 ? entry.origin_file_ident : local_file_ident;
        // Cached only once parsed and filled in, so a parse that throws leaves no partial
        // changeset here.
        cached = std::move(changeset);
        return *cached;
    }

    // The only write to the history: after every merge of the call succeeded.
    // A local changeset no merge reached is as it was read: the history keeps
    // the form it has, unencoded.
    void flush_reciprocal_transform_cache(TransformHistory& history)
    {
        for (const auto& [version, cached] : m_cache) {
            if (!cached.reached)
                continue;
            m_encode_buffer.clear();
            encode_changeset(*cached.changeset, m_encode_buffer);
            history.set_reciprocal_transform(version, BinaryData(m_encode_buffer.data(), m_encode_buffer.size()));
        }
        m_cache.clear();
    }
};

} // namespace

std::unique_ptr<Transformer> create_transformer()
{
    return std::make_unique<TransformerImpl>();
}

void parse_remote_changeset(const RemoteChangeset& remote, Changeset& out)
{
    ChunkedValueStream input(remote.data);
    try {
        parse_changeset(input, out);
    }
    catch (const BadChangesetError& e) {
        throw TransformError(e.what());
    }
    out.version = remote.server_version;
    // This is the local version that the transform groups by and searches the history from.
    out.last_integrated_remote_version = remote.client_version;
    out.origin_timestamp = remote.origin_timestamp;
    out.origin_file_ident = remote.origin_file_ident;
}

} // namespace sync
} // namespace ombix
