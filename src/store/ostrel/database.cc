#include "store/ostrel/database.h"

#include "base/result.h"

namespace quelm::ostrel {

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
