// MetaKeyspace: keyspace 0, the tree that maps each keyspace id to its name and to one stored
// value per creation option. Entries are written once, when a keyspace is created, and read
// when the database is opened again.
//
// Keys (bytewise order; the big-endian id keeps one keyspace's keys together, by id):
//   "n" + id (u64 big-endian)          -> the name, UTF-8                  (9 bytes)
//   "c" + id (u64 big-endian) + option -> the option's value bytes         (9 + name bytes)
// A keyspace with the default options has 21 entries (17 fixed options, 3 of its leveled
// strategy, the name); key-value separation adds 6. docs/keyspace_options.md lists them.
//
// Thread-safe. create_keyspace runs with the keyspace map held exclusively by its caller;
// the reads take the tree's own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "store/common/seqno.h"
#include "store/lsm/blob_tree.h"
#include "store/ostrel/error.h"
#include "store/ostrel/keyspace_handle.h"
#include "store/ostrel/keyspace_options.h"
#include "store/ostrel/supervisor.h"

namespace quelm::ostrel {

inline constexpr uint8_t kNameKeyTag = 0x6E;    // "n"
inline constexpr uint8_t kConfigKeyTag = 0x63;  // "c"

Bytes encode_name_key(uint64_t keyspace_id);
Bytes encode_config_key(uint64_t keyspace_id, std::string_view option_name);

// Every (key, value) pair a keyspace's creation stores, sorted by key.
std::vector<std::pair<Bytes, Bytes>> keyspace_entries(uint64_t keyspace_id, std::string_view name,
                                                      const CreateOptions& options);

// The key-value separation options as stored: none when "blob" is absent; each of the five
// settings must then be present (a missing one is Io(InvalidData)). `get` reads one option.
KeyspaceResult<std::optional<KvSeparationOptions>> read_kv_separation(
    const std::function<KeyspaceResult<std::optional<Bytes>>(std::string_view)>& get);

class MetaKeyspace {
 public:
  // The tree shares the database's counters and sequence gate through its configuration.
  MetaKeyspace(std::shared_ptr<KeyspaceMap> keyspaces, store::SequenceNumberCounter seqno,
               store::SequenceNumberCounter visible_seqno, store::AnyTree tree)
      : keyspaces_(std::move(keyspaces)),
        seqno_(std::move(seqno)),
        visible_seqno_(std::move(visible_seqno)),
        tree_(std::move(tree)) {}

  // Stores the new keyspace's name and options durably, then adds it to the map. `map` is
  // the caller's exclusive hold of the keyspace map, released here in every case. On failure
  // nothing is in the map.
  KeyspaceStatus create_keyspace(uint64_t keyspace_id, const std::string& name, const Keyspace& keyspace,
                                 std::unique_lock<std::shared_mutex> map) const;

  // The name stored for `keyspace_id`, none when there is none. A name that is not UTF-8 is
  // Io(InvalidData).
  KeyspaceResult<std::optional<std::string>> resolve_id(uint64_t keyspace_id) const;
  // The id of every keyspace a name is stored for, in increasing order.
  KeyspaceResult<std::vector<uint64_t>> named_ids() const;
  // The raw value of one stored option, none when it is not stored.
  KeyspaceResult<std::optional<Bytes>> get_kv_for_config(uint64_t keyspace_id, std::string_view option_name) const;

  const store::AnyTree& tree() const { return tree_; }

 private:
  KeyspaceResult<std::optional<Bytes>> read(ByteView key) const;
  // Writes sorted pairs into the tree in one bulk ingestion: a table, durable on return.
  KeyspaceStatus ingest(const std::vector<std::pair<Bytes, Bytes>>& pairs) const;

  std::shared_ptr<KeyspaceMap> keyspaces_;
  store::SequenceNumberCounter seqno_;
  store::SequenceNumberCounter visible_seqno_;
  store::AnyTree tree_;
};

}  // namespace quelm::ostrel
