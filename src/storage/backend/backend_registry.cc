/*
 * Chooses and builds a storage backend by kind: default_registry fills the map, and create looks a
 * kind up and calls the function stored for it. Problems come back as error results.
 */
#include "storage/backend/backend_registry.h"

#include <fmt/format.h>

#include "storage/backend/in_memory_backend.h"

namespace quelm {

std::string_view backend_display(BackendKind kind) {
  // Without a default case, compilers that check enum switches can point out a kind added later;
  // the final return covers values outside the enum.
  switch (kind) {
    case BackendKind::RocksDb: return "rocksdb";
    case BackendKind::Ostrel: return "ostrel";
    case BackendKind::InMemory: return "in-memory";
  }
  return "unknown";
}

Result<std::shared_ptr<StorageBackend>> rocksdb_factory(const std::filesystem::path&, const Config&,
                                                        const std::shared_ptr<FileOps>&) {
  return tl::unexpected(Error::validation("backend_feature", "RocksDB backend requires the 'rocksdb' feature"));
}

Result<std::shared_ptr<StorageBackend>> in_memory_factory(const std::filesystem::path&, const Config&,
                                                          const std::shared_ptr<FileOps>&) {
  // The directory, configuration and file layer are ignored, and two calls give two unrelated
  // stores.
  return std::shared_ptr<StorageBackend>(std::make_shared<InMemoryBackend>());
}

BackendRegistry BackendRegistry::default_registry(BackendFactory ostrel_factory) {
  BackendRegistry r;
  r.register_factory(BackendKind::RocksDb, &rocksdb_factory);
  // A null factory must not be stored, since create calls what it finds unchecked; left out, the
  // kind gets the "no factory registered" error.
  if (ostrel_factory != nullptr) r.register_factory(BackendKind::Ostrel, ostrel_factory);
  r.register_factory(BackendKind::InMemory, &in_memory_factory);
  return r;
}

void BackendRegistry::register_factory(BackendKind kind, BackendFactory factory) {
  factories_[kind] = factory;
}

Result<std::shared_ptr<StorageBackend>> BackendRegistry::create(BackendKind kind, const std::filesystem::path& dir,
                                                                const Config& config,
                                                                const std::shared_ptr<FileOps>& file_ops) const {
  auto it = factories_.find(kind);
  if (it == factories_.end()) {
    return tl::unexpected(
        Error::validation("backend_kind", fmt::format("no factory registered for backend '{}'", backend_display(kind))));
  }
  return it->second(dir, config, file_ops);
}

}  // namespace quelm
