// Recovery of an existing store folder, in the order Database::open runs it on the opening
// thread, before any worker starts:
//   recover_keyspaces           reopens every keyspace folder named in the meta keyspace, with
//                               the options stored there, deletes the folders it does not
//                               name, and sets the id counter past them all;
//   restore_counters            raises the sequence-number counters past every tree's;
//   recover_sealed_memtables    replays each sealed journal into sealed memtables (or drops
//                               what the tables already hold) and lists it with the journal
//                               manager;
//   recover_active_journal      replays the newest journal into the active memtables.
//
// A keyspace folder the meta keyspace does not name is an interrupted creation (its folder made,
// its entries never written) and is deleted, but only when it holds no table and no blob file.
// A named folder opens even without a tree pointer (`current`): a tree writes its first version
// at its first flush, so a keyspace that never flushed has none, and its writes are all in the
// journals the replay applies. A folder with data that the meta keyspace does not name, or with
// data and no pointer, a name that is not a keyspace id, or a symbolic link is a corrupt store:
// the open fails naming it, and nothing is deleted.
//
// A read-only open (Config::read_only) replays the same journals into memory but changes no
// file: an unnamed folder is left where it is, and the newest journal's torn tail is skipped,
// not cut.
//
// Not thread-safe: one opening thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "store/ostrel/database.h"
#include "store/ostrel/error.h"
#include "store/ostrel/keyspace_options.h"

namespace quelm::ostrel {

// One stored option of a keyspace, none when it is not stored.
using OptionReader = std::function<KeyspaceResult<std::optional<Bytes>>(std::string_view option_name)>;

// A keyspace's creation options rebuilt from its stored options (level count 7, no compaction
// filter). A needed option that is missing is a corrupt store (Io InvalidData); a number too
// short for its width is Io UnexpectedEof "failed to fill whole buffer"; a strategy name other
// than "LeveledCompaction" and "FifoCompaction" is "Invalid/unsupported compaction strategy: "
// and the name quoted.
KeyspaceResult<CreateOptions> options_from_kvs(const OptionReader& read);

// The corrupt-store error: Io InvalidData "corrupt store: <what>".
Error corrupt_store(std::string what);

KeyspaceStatus recover_keyspaces(const Database& db);
// After the keyspaces are open: the sequence-number counter and the visible one lie past every
// tree's highest sequence number, the meta keyspace's included.
void restore_counters(const Database& db);
KeyspaceStatus recover_sealed_memtables(const Database& db, const std::vector<std::pair<uint64_t, std::string>>& sealed);
KeyspaceStatus recover_active_journal(const Database& db, const std::string& path);

}  // namespace quelm::ostrel
