/*
 * Numbers versions by position, so appending an entry is what creates a version. Searches walk the
 * entries, while reciprocal transforms sit in a separate map that takes precedence on reads,
 * leaving the entries as they were added.
 */
#ifndef OMBIX_TEST_TRANSFORM_TEST_UTIL_HPP
#define OMBIX_TEST_TRANSFORM_TEST_UTIL_HPP

// A history of local changesets for the transformer's tests and benchmark,
// kept in memory: entries with their encoded changesets and the reciprocal
// transforms the transformer stores.

#include "sync/changeset.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/transform.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ombix::test {

class FakeTransformHistory : public sync::TransformHistory {
public:
    struct Entry {
        std::string changeset;
        uint64_t origin_timestamp = 0;
        uint64_t origin_file_ident = 0;
        uint64_t remote_version = 0;
    };
    /// Entry i produced version i + 1.
    std::vector<Entry> entries;
    std::map<uint64_t, std::string> reciprocal;
    size_t num_stores = 0;

    /// Appends a local entry holding `changeset` encoded; returns its version.
    uint64_t add_local(const sync::Changeset& changeset, uint64_t origin_timestamp, uint64_t remote_version = 0)
    {
        util::StringBuffer out;
        sync::encode_changeset(changeset, out);
        entries.push_back({std::string(out.data(), out.size()), origin_timestamp, 0, remote_version});
        return entries.size();
    }

    uint64_t find_history_entry(uint64_t begin, uint64_t end, sync::HistoryEntry& entry) const override
    {
        // `begin` is exclusive and `end` inclusive, capped at the newest version: with three
        // entries, 1 and 9 visit versions 2 and 3.
        for (uint64_t v = begin + 1; v <= end && v <= entries.size(); ++v) {
            const Entry& e = entries[v - 1];
            // add_local() always records origin 0, so a nonzero origin comes only from entries
            // pushed directly.
            if (e.origin_file_ident != 0 || e.changeset.empty())
                continue;
            entry.origin_timestamp = e.origin_timestamp;
            entry.origin_file_ident = 0;
            entry.remote_version = e.remote_version;
            entry.changeset = ChunkedBinaryValue(BinaryData(e.changeset.data(), e.changeset.size()));
            return v;
        }
        // Versions start at 1, so 0 can mean "none found"; `entry` is then untouched.
        return 0;
    }
    ChunkedBinaryValue get_reciprocal_transform(uint64_t version) const override
    {
        const auto found = reciprocal.find(version);
        // Without a stored reciprocal, the version's own changeset serves. The index is unchecked,
        // so `version` must then lie within 1 to entries.size().
        const std::string& bytes = found != reciprocal.end() ? found->second : entries[version - 1].changeset;
        return ChunkedBinaryValue(BinaryData(bytes.data(), bytes.size()));
    }
    void set_reciprocal_transform(uint64_t version, BinaryData data) override
    {
        reciprocal[version] = std::string(data.data(), data.size());
        // Counts calls, not versions: storing version 2 twice leaves one map element but adds 2
        // here.
        ++num_stores;
    }
};

} // namespace ombix::test

#endif
