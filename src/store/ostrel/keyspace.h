// KeyspaceInner: the state behind a Keyspace handle (keyspace_handle.h): its id, name,
// creation options and tree, and the database-wide state every keyspace shares. Keyspace
// folders are named by the id in decimal, never by the name: keyspaces/<id>.
//
// The keyspace is what the journal sees of it (JournalKeyspace): rotation and journal
// maintenance ask it for its memtable and table sequence numbers and for a rotation.
//
// Thread-safe: the fields are set at creation and never change (`throttle` aside, which tests
// set before writing); the tree and the shared state are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "store/lsm/blob_tree.h"
#include "store/ostrel/journal/keyspace_view.h"
#include "store/ostrel/keyspace_handle.h"
#include "store/ostrel/keyspace_options.h"
#include "store/ostrel/locked_file.h"
#include "store/ostrel/snapshot_tracker.h"
#include "store/ostrel/supervisor.h"
#include "store/ostrel/worker_pool.h"

namespace quelm::ostrel {

// Level-0 runs at which writers start to slow down, and start to sleep; sealed memtables at
// which they sleep.
inline constexpr size_t kThrottleL0Runs = 20;
inline constexpr size_t kHaltL0Runs = 30;
inline constexpr size_t kHaltSealedMemtables = 4;
inline constexpr uint64_t kSpinsPerRun = 10'000;

// What write throttling counts and how it waits. Tests replace it to count the waits.
class ThrottleProbe {
 public:
  virtual ~ThrottleProbe() = default;
  virtual size_t l0_run_count(const store::AnyTree& tree) const { return tree.l0_run_count(); }
  virtual size_t sealed_memtable_count(const store::AnyTree& tree) const { return tree.tree().sealed_memtable_count(); }
  // An empty loop the optimiser keeps.
  virtual void spin(uint64_t iterations) const;
  // Resumed with the time left when a signal interrupts it.
  virtual void sleep(std::chrono::milliseconds duration) const;
};

class KeyspaceInner final : public JournalKeyspace, public std::enable_shared_from_this<KeyspaceInner> {
 public:
  KeyspaceInner(uint64_t id, std::string name, CreateOptions options, store::AnyTree tree, Supervisor supervisor,
                PoisonSignal poison, std::shared_ptr<Stats> stats,
                std::shared_ptr<std::atomic<uint64_t>> active_thread_counter, MessageSender message_sender,
                LockedFileGuard locked_file);
  // Logs the drop; the files stay.
  ~KeyspaceInner() override;

  // ---- JournalKeyspace ----
  const std::string& name() const override { return name_; }
  bool is_deleted() const override { return false; }
  std::optional<uint64_t> highest_memtable_seqno() const override { return tree_.tree().get_highest_memtable_seqno(); }
  std::optional<uint64_t> highest_persisted_seqno() const override {
    return tree_.tree().get_highest_persisted_seqno();
  }
  std::optional<uint64_t> highest_flushed_seqno() const override { return tree_.tree().get_highest_flushed_seqno(); }
  bool request_rotation() override;

  uint64_t id() const { return id_; }
  const CreateOptions& options() const { return options_; }
  const store::AnyTree& tree() const { return tree_; }
  const Supervisor& supervisor() const { return supervisor_; }
  const PoisonSignal& poison() const { return poison_; }
  const std::shared_ptr<Stats>& stats() const { return stats_; }
  const MessageSender& message_sender() const { return message_sender_; }
  const std::shared_ptr<std::atomic<uint64_t>>& active_thread_counter() const { return active_thread_counter_; }

  // Set before any write (tests); null means the tree's counts and real waits.
  void set_throttle_probe(std::shared_ptr<const ThrottleProbe> probe) { probe_ = std::move(probe); }
  const ThrottleProbe& throttle_probe() const;

 private:
  uint64_t id_;
  std::string name_;
  CreateOptions options_;
  store::AnyTree tree_;
  Supervisor supervisor_;
  PoisonSignal poison_;
  std::shared_ptr<Stats> stats_;
  std::shared_ptr<std::atomic<uint64_t>> active_thread_counter_;
  MessageSender message_sender_;
  LockedFileGuard locked_file_;  // may be null (tests); keeps the store's lock while held
  std::shared_ptr<const ThrottleProbe> probe_;
};

// The folder of keyspace `id` in the store folder `db_path`: <db_path>/keyspaces/<id>.
std::string keyspace_folder(const std::string& db_path, uint64_t id);

// A range read at a snapshot it holds until it goes. Items are (key, value) pairs or errors.
class KeyspaceIter {
 public:
  KeyspaceIter(SnapshotNonce snapshot, store::RangeIter iter)
      : snapshot_(std::move(snapshot)), iter_(std::move(iter)) {}

  std::optional<KeyspaceResult<store::KvPair>> next();
  std::optional<KeyspaceResult<store::KvPair>> next_back();

 private:
  SnapshotNonce snapshot_;  // released after the iterator
  store::RangeIter iter_;
};

}  // namespace quelm::ostrel
