#include "store/ostrel/database.h"

#include <fmt/format.h>

#include "base/debug_quote.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/result.h"
#include "store/ostrel/log_targets.h"

namespace quelm::ostrel {

KeyspaceResult<Keyspace> create_new_keyspace(uint64_t id, const Database& db, std::string name,
                                             CreateOptions options) {
  log_debug(kKeyspaceTarget, fmt::format("Creating keyspace {}->{}", debug_quote(name), id));
  const DatabaseInner& state = db.inner();
  const SupervisorInner& sup = *state.supervisor;
  const std::string folder = keyspace_folder(state.config.path, id);
  QUELM_TRY(create_dirs(folder, *sup.file_ops, 0777));
  store::lsm::Config base = QUELM_TRY(store::lsm::Config::create(folder, sup.seqno, sup.visible_seqno));
  base.use_cache(state.config.cache).use_descriptor_table(state.config.descriptor_table);
  base.seqno_gate = sup.seqno_gate;
  base.file_ops = sup.file_ops;
  store::AnyTree tree = QUELM_TRY(store::lsm::open_tree(apply_to_base_config(std::move(base), options)));
  return Keyspace(std::make_shared<KeyspaceInner>(id, std::move(name), std::move(options), std::move(tree),
                                                  state.supervisor, state.poison, state.stats,
                                                  state.active_thread_counter, state.worker_pool->sender,
                                                  state.locked_file));
}


KeyspaceResult<Keyspace> Database::keyspace(std::string_view name) const {
  const DatabaseInner& state = *inner_;
  KeyspaceMap& map = *state.supervisor->keyspace_map;
  std::unique_lock hold(map.mu);
  const std::string key(name);
  if (const Keyspace* found = map.find(key)) return *found;
  const uint64_t id = QUELM_TRY(state.keyspace_id_counter.next());
  CreateOptions options;
  if (const auto& hook = state.config.compaction_filter_factories) {
    if (auto factory = (*hook)(name)) options.compaction_filter_factory = std::move(factory);
  }
  Keyspace keyspace = QUELM_TRY(create_new_keyspace(id, *this, key, std::move(options)));
  QUELM_TRY(state.meta_keyspace.create_keyspace(id, key, keyspace, std::move(hold)));
  return keyspace;
}

}  // namespace quelm::ostrel
