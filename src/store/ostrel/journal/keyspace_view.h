// JournalKeyspace: what the journal needs of a keyspace to decide when a sealed journal may
// go (its memtable and table sequence numbers) and to make it let go (a memtable rotation).
// The keyspace handle implements it; tests fake it.
//
// Implementations must be thread-safe: rotation and maintenance call them on workers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quelm::ostrel {

class JournalKeyspace {
 public:
  virtual ~JournalKeyspace() = default;
  virtual const std::string& name() const = 0;
  virtual bool is_deleted() const = 0;
  // The highest sequence number in the keyspace's active and sealed memtables; none when
  // they are all empty.
  virtual std::optional<uint64_t> highest_memtable_seqno() const = 0;
  // The highest sequence number in the keyspace's tables; none when it has no table.
  virtual std::optional<uint64_t> highest_persisted_seqno() const = 0;
  // The highest sequence number up to which the keyspace's writes have reached its tables, even
  // when a compaction has dropped them since (a deleted key's last versions at the last level);
  // none when unknown. The tables' highest unless the keyspace knows better.
  virtual std::optional<uint64_t> highest_flushed_seqno() const { return highest_persisted_seqno(); }
  // Asks the keyspace to seal its active memtable (so that a flush lets journals go): whether
  // the request was offered (false: dropped, to be asked again).
  virtual bool request_rotation() = 0;
};

using KeyspaceRef = std::shared_ptr<JournalKeyspace>;

}  // namespace quelm::ostrel
