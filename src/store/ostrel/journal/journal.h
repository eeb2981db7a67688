// Journal: the store's one write-ahead journal, shared by every keyspace. Its Writer sits
// behind a mutex; every append, persist and rotation holds it, and writers draw their
// sequence numbers under it, so batches lie in the journal in sequence-number order.
//
// If a thread leaves the lock by an exception (an allocation failure while encoding, say),
// the lock is poisoned: the writer may hold half a batch, and every later operation that
// needs the lock fails with Poisoned.
//
// Thread-safe. Lock order: the journal's mutex, then the journal manager's lock.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/ostrel/error.h"
#include "store/ostrel/journal/manager.h"
#include "store/ostrel/journal/reader.h"
#include "store/ostrel/journal/writer.h"

namespace quelm::ostrel::journal {

// The active journal is sealed once more than this many bytes are written to it (below the
// 64 MiB preallocation, so appends normally never grow the file).
inline constexpr uint64_t kRotationThreshold = 64'000'000;

// Whether a rotation may seal the active journal while a sealed one is still listed. A flush
// of a memtable rotates whatever is listed; the rotation a write asks for waits until none is
// (journal/rotation.h), so that those rotations never outrun the flushes that let them go.
enum class WhileSealedListed { kRotate, kWait };

class Journal {
 public:
  // Creates a journal with a fresh file at `path`, creating its folder. A file left there by
  // a crash during creation (it holds no complete batch) is replaced; one that holds a batch
  // is refused with Io (AlreadyExists).
  static KeyspaceResult<std::shared_ptr<Journal>> create_new(const std::string& path,
                                                             std::shared_ptr<FileOps> ops);
  // Continues in an existing writer (reopening after recovery).
  static std::shared_ptr<Journal> from_writer(Writer writer);

  explicit Journal(Writer writer) : writer_(std::move(writer)) {}
  // Syncs everything in full; a failure is only logged.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The journal's compression for values (the database's configured type and threshold).
  KeyspaceStatus with_compression(store::CompressionType type, size_t threshold);

  KeyspaceResult<std::string> path() const;
  KeyspaceStatus persist(PersistMode mode);
  // A batch reader over the active file, which cuts its torn tail.
  KeyspaceResult<JournalBatchReader> get_reader() const;
  // The active path, or "<failed to read path>" when the lock is poisoned.
  std::string debug() const;

  // Runs `fn(Writer&)` holding the lock, returning its result; Poisoned if the lock is.
  template <class F>
  auto with_writer(F&& fn) -> KeyspaceResult<std::invoke_result_t<F, Writer&>>;

  // A worker's step before a flush: writes the buffered bytes; if more than 64,000,000 bytes
  // of batches are in the active file, seals it (synced in full), continues in the file whose id
  // is one more, which begins with a head naming where the sealed one ends (written before the
  // new file's own sync), appends a seal marker to the sealed one once the new file is durably
  // in the folder (one data sync), and lists the sealed one with the watermarks of `keyspaces`,
  // its head naming the oldest journal listed (or the sealed one). Then, while the sealed
  // journals total at least `max_journaling_size` bytes, asks the keyspaces that hold back
  // the oldest one to rotate. Returns whether a rotation happened. A next file left behind
  // by a failed rotation holds no batch and is replaced, so one failure does not block every
  // later rotation.
  KeyspaceResult<bool> maybe_rotate(SharedJournalManager& manager, std::span<const KeyspaceRef> keyspaces,
                                    uint64_t max_journaling_size);
  // The same, with the watermarks of the sealed journal taken from `watermarks`, called with
  // the journal's lock and the manager's held, so that no keyspace can write to the journal
  // between the count and the seal (the workers' rotation takes the keyspace map there).
  using WatermarkSource = std::function<std::vector<EvictionWatermark>()>;
  // `rotation_threshold` replaces the 64,000,000 bytes (the database's configuration may
  // lower it). The journal a close keeps (JournalManager::keep) is never rotated, nor, with
  // kWait, one while a sealed journal is still listed.
  KeyspaceResult<bool> maybe_rotate_with(SharedJournalManager& manager, const WatermarkSource& watermarks,
                                         uint64_t max_journaling_size, uint64_t rotation_threshold = kRotationThreshold,
                                         WhileSealedListed while_listed = WhileSealedListed::kRotate);

  // Deletes the sealed journals whose writes are all in tables, oldest first (the manager's
  // maintenance), holding the journal's lock and then the manager's, so that no rotation comes
  // between. Before the first deletion the active file's head is made to say durably which
  // journal is the oldest still needed (the oldest that stays, or the active one), so that
  // recovery can tell a journal deleted by the store from one lost; that costs one data sync
  // when the id moves, and none otherwise. An active file without a head (the store's first
  // journal, or one from before heads were written) says nothing, and the journals go as
  // before, unless a failed rotation left a next file whose head would then name a journal
  // deleted: then they wait for the next rotation. Poisoned when the lock is.
  KeyspaceStatus release_flushed(SharedJournalManager& manager);

 private:
  class Lock;
  KeyspaceStatus rotate(Writer& writer, SharedJournalManager& manager, const WatermarkSource& watermarks,
                        uint64_t max_journaling_size);

  mutable std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  Writer writer_;          // guarded by mu_
};

// Holds the journal's mutex; marks it poisoned when left by an exception.
class Journal::Lock {
 public:
  explicit Lock(const Journal& j) : j_(const_cast<Journal&>(j)), guard_(j.mu_), exceptions_(std::uncaught_exceptions()) {}
  ~Lock() {
    if (std::uncaught_exceptions() > exceptions_) j_.poisoned_ = true;
  }
  bool poisoned() const { return j_.poisoned_; }
  Writer& writer() { return j_.writer_; }

 private:
  Journal& j_;
  std::lock_guard<std::mutex> guard_;
  int exceptions_;
};

template <class F>
auto Journal::with_writer(F&& fn) -> KeyspaceResult<std::invoke_result_t<F, Writer&>> {
  Lock lock(*this);
  if (lock.poisoned()) return ostrel::fail(Error(err::Poisoned{}));
  if constexpr (std::is_void_v<std::invoke_result_t<F, Writer&>>) {
    fn(lock.writer());
    return {};
  } else {
    return fn(lock.writer());
  }
}

// Journal-size control: when the sealed journals total at least `max_journaling_size` bytes,
// asks every keyspace that holds back the oldest one (no table yet, or tables below its
// watermark) to rotate its memtable, so that a flush lets that journal go. Whether every ask
// was offered: a request the workers' full channel dropped is asked again
// (SharedJournalManager::release_dropped), for no later write may come to ask it.
bool ask_to_release_oldest(const JournalManager& manager, uint64_t max_journaling_size);
// Asks again what ask_to_release_oldest last had dropped, if anything: the workers call it after
// each message, so the last message of a burst finds room in the channel the burst had filled.
void ask_again_to_release_oldest(SharedJournalManager& shared, uint64_t max_journaling_size);

// Whether the journal file at `path` may hold a batch: it does, or it cannot be read as
// batches. Io when it cannot be opened. Nothing is changed.
KeyspaceResult<bool> may_hold_batch(const std::string& path, const std::shared_ptr<FileOps>& ops);

// The journal's file name for an id: "<id>.jnl".
std::string journal_file_name(uint64_t id);
// The id of the journal at `path`; JournalRecovery(InvalidFileName) when its name is none.
KeyspaceResult<uint64_t> journal_id_of(const std::string& path);
// The id of a journal file name, or none when it is not the name journal_file_name gives: a
// decimal number without sign or leading zero (at most 2^64 - 1) and ".jnl". Nothing else in a
// store folder is a journal: "+5.jnl", "05.jnl", "x.jnl", "5.JNL" and "5.jnl.corrupt" are left
// alone (the store writes none of them).
std::optional<uint64_t> parse_journal_id(std::string_view file_name);

// The outcome of journal recovery: the active journal, the sealed journals (oldest first) and
// whether the active one was newly created.
struct RecoveryResult {
  std::shared_ptr<Journal> active;
  std::vector<std::pair<uint64_t, std::string>> sealed;
  bool was_active_created = false;

  // RecoveryResult { active: <path>, sealed: [(1, "<path>")], was_active_created: false }
  std::string debug() const;
};

}  // namespace quelm::ostrel::journal
