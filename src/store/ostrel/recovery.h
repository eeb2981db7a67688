// Recovery of an existing store folder, in the order Database::open runs it on the opening
// thread, before any worker starts:
//   recover_keyspaces           reopens every keyspace folder named in the meta keyspace, with
//                               the options stored there, lists the folders it does not name,
//                               and sets the id counter past them all;
//   restore_counters            raises the sequence-number counters past every tree's;
//   read_journal_chain          (before the keyspaces) checks that no journal id between the
//                               oldest and the newest is missing, and reads the heads that say
//                               where each sealed journal ended;
//   recover_sealed_memtables    replays each sealed journal into sealed memtables (or drops
//                               what the tables already hold), refuses one that ends short
//                               of where the next journal's head says, and lists it with the
//                               journal manager;
//   recover_active_journal      replays the newest journal into the active memtables, checks
//                               that the journals reach every write the tables hold, and only
//                               then says where its torn tail begins.
// Recovery itself changes no file: it reads into memory. What a writer then changes (the
// unnamed folders deleted, the trees' leftovers removed, the torn tail cut) waits for
// Database::begin_writing, so that an open refused after the recovery, by the store or by its
// caller, leaves the folder as it found it.
//
// A keyspace folder the meta keyspace does not name is an interrupted creation (its folder made,
// its entries never written) and is deleted, but only when it holds no table and no blob file.
// A named folder opens even without a tree pointer (`current`): a tree writes its first version
// at its first flush, so a keyspace that never flushed has none, and its writes are all in the
// journals the replay applies. A folder with data that the meta keyspace does not name, or with
// data and no pointer, a name that is not a keyspace id, or a symbolic link is a corrupt store:
// the open fails naming it, and nothing is deleted.
//
// A read-only open (Config::read_only) replays the same journals into memory and never does
// those writes: an unnamed folder is left where it is, and the newest journal's torn tail is
// skipped, not cut.
//
// Not thread-safe: one opening thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "store/ostrel/database.h"
#include "store/ostrel/error.h"
#include "store/ostrel/journal/entry.h"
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

// Returns the keyspace folders the meta keyspace does not name (interrupted creations, which
// hold no table and no blob file), for a writer to delete.
KeyspaceResult<std::vector<std::string>> recover_keyspaces(const Database& db);
// After the keyspaces are open: the sequence-number counter and the visible one lie past every
// tree's highest sequence number, the meta keyspace's included.
void restore_counters(const Database& db);
// What the replay found in the journals, oldest first. Every write to a keyspace of the map
// passes through a journal before its memtable, and a memtable reaches a table only after the
// journal is durable through it (make_journal_durable_for_table); a journal goes only once its
// writes all lie in tables. So the journals found must hold every write a table holds from their
// first batch on, and journal 0, which no rotation ever sealed away, every write since the store
// was made. A journal that ends below a table's writes was cut, emptied or lost; replaying it
// would not only drop the other keyspaces' share of the lost batches but put older values in
// memtables, which reads prefer to tables, over the newer values the tables hold.
struct JournalSpan {
  std::optional<uint64_t> first_journal;  // the id of the oldest journal found, none without one
  // Where each sealed journal ended when it was sealed, by its id, as the head of the journal
  // after it says (journals made before heads were written say nothing), with that journal's
  // path.
  std::map<uint64_t, std::pair<journal::Entry::Head, std::string>> sealed_ends;
  // The newest journal: its head (none without one) and the sequence number of its last whole
  // batch, for the writer that continues it.
  std::optional<journal::Entry::Head> active_head;
  std::optional<uint64_t> active_last_seqno;
  std::optional<uint64_t> first_seqno;    // of the first whole batch read
  std::optional<uint64_t> last_seqno;     // of the last whole batch read
  std::string end_path;                   // the journal read last
  uint64_t end_offset = 0;                // where its whole batches end
  // Notes the whole batch of `seqno` that starts at `offset` of the journal at `path`. Every
  // batch takes a sequence number above those of the batches written before it, and the
  // journals are read in the order they were written; the Start marker that holds the number
  // is not under the batch's checksum, so a number at or below the one before it is damage
  // (replayed, its writes would lose to older ones): a corrupt store naming the journal.
  KeyspaceStatus note_batch(const std::string& path, uint64_t offset, uint64_t seqno);
};

// Before any replay, over every journal of the folder (ids ascending, the newest last): the
// journals between the oldest and the newest are all there (rotation numbers them one after
// another and the store deletes them oldest first), a journal's head names the journal's own
// id, and no journal is missing from the oldest one the heads say is still needed on (the
// largest such id of any head: the active journal's head names it durably before an older
// journal is deleted). The newest journal lost is named before that: one that holds no head
// and no batch beside a sealed journal before it (or where journals were let go), or the one
// after a newest journal that ends sealed, whose head, rewritten before journals went, was
// lost with it (a sealed journal's head may still name journals let go since). Notes in
// `span` where each journal's successor says it ended. A corrupt store naming the journal
// otherwise; Io when a journal cannot be read. Changes no file.
KeyspaceStatus read_journal_chain(const std::vector<std::pair<uint64_t, std::string>>& journals,
                                  const std::shared_ptr<FileOps>& ops, JournalSpan& span);

// Replays the sealed journals, oldest first; a sealed journal whose whole batches do not reach
// where the journal after it says it ended (cut, emptied, or another file in its place) is a
// corrupt store naming it.
KeyspaceStatus recover_sealed_memtables(const Database& db, const std::vector<std::pair<uint64_t, std::string>>& sealed,
                                        JournalSpan& span);
// Replays the newest journal and then refuses a store whose tables hold a write the journals
// lost (check_journals_reach_tables): a corrupt store naming the journal and the keyspace,
// with the newest journal left as it was; or, where a tree's journal mark names a journal newer
// than it, naming the keyspace and the journals as older than its tables (check_journal_marks). Changes no file: returns where the bytes after the
// last whole batch begin (a torn tail, or unwritten preallocated space), none when the file
// ends there, for a writer to cut (journal::cut_journal_at) before it appends.
KeyspaceResult<std::optional<uint64_t>> recover_active_journal(const Database& db, const std::string& path,
                                                               JournalSpan& span);
// Every keyspace whose version records a journal mark (store::JournalMark) against the journals
// found (ids ascending): the mark's journal must be among them. A journal goes only after every
// tree's mark names a journal that stays (Tree::raise_journal_mark), so a mark below the oldest
// journal is a tree from an older moment than the journals (or journals deleted), and one above
// the newest a tree from a newer moment (or journals lost): a corrupt store naming the
// keyspace, its version file and the journal. Trees without a mark (version files written
// before marks were) are not checked. Changes no file.
KeyspaceStatus check_journal_marks(const Database& db, const std::vector<std::pair<uint64_t, std::string>>& journals);

// The check alone, for a store whose journals are all gone (a new empty one is made only after
// it): Io InvalidData "corrupt store: ..." when a keyspace's tables hold a write from the
// span's reach that its batches do not.
KeyspaceStatus check_journals_reach_tables(const Database& db, const JournalSpan& span);

}  // namespace quelm::ostrel
