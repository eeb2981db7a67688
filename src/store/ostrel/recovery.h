// Recovery of an existing store folder, in the order Database::open runs it on the opening
// thread, before any worker starts:
//   recover_keyspaces           reopens every keyspace folder named in the meta keyspace, with
//                               the options stored there, and sets the id counter past them;
//   restore_counters            raises the sequence-number counters past every tree's;
//   recover_sealed_memtables    replays each sealed journal into sealed memtables (or drops
//                               what the tables already hold) and lists it with the journal
//                               manager;
//   recover_active_journal      replays the newest journal into the active memtables;
//   remove_unfinished_keyspaces deletes the folders of interrupted keyspace creations.
//
// A keyspace folder is deleted only when it holds no table and no blob file: an interrupted
// creation (its meta entries never written, or its tree never initialised). A folder with data
// that the meta keyspace does not name, a name that is not a keyspace id, or a symbolic link
// is a corrupt store: the open fails naming it, and nothing is deleted. A named folder without
// a tree pointer goes only after the replay: a journal that writes to it shows a lost pointer
// (a keyspace takes writes only once created), and the replay fails naming the folder.
//
// Not thread-safe: one opening thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

// The folders the meta keyspace names that hold no tree pointer and no data, by keyspace id.
struct UnfinishedKeyspaces {
  std::map<uint64_t, std::string> folders;
};

KeyspaceResult<UnfinishedKeyspaces> recover_keyspaces(const Database& db);
// After the keyspaces are open: the sequence-number counter and the visible one lie past every
// tree's highest sequence number, the meta keyspace's included.
void restore_counters(const Database& db);
KeyspaceStatus recover_sealed_memtables(const Database& db, const std::vector<std::pair<uint64_t, std::string>>& sealed,
                                        const UnfinishedKeyspaces& unfinished);
KeyspaceStatus recover_active_journal(const Database& db, const std::string& path,
                                      const UnfinishedKeyspaces& unfinished);
KeyspaceStatus remove_unfinished_keyspaces(const Database& db, const UnfinishedKeyspaces& unfinished);

}  // namespace quelm::ostrel
