#pragma once

// Maps a backend kind to the factory that builds it. A registry is an ordinary value built for
// one engine open; there is no process-wide registry. Not shared between threads.

#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/file_io.h"
#include "base/result.h"
#include "model/config.h"
#include "storage/backend/storage_backend.h"

namespace quelm {

// "rocksdb", "ostrel", "in-memory": the kind as messages name it.
std::string_view backend_display(BackendKind kind);

// A plain function: database directory, configuration and the file layer the engine was
// opened with (every file of a persistent backend goes through it) to a shared backend. A
// writable one may wait for StorageBackend::begin_writing before it changes its files.
using BackendFactory = Result<std::shared_ptr<StorageBackend>> (*)(const std::filesystem::path& dir,
                                                                   const Config& config,
                                                                   const std::shared_ptr<FileOps>& file_ops);

// Always refuses: the rocksdb kind is named but never built in.
Result<std::shared_ptr<StorageBackend>> rocksdb_factory(const std::filesystem::path& dir, const Config& config,
                                                        const std::shared_ptr<FileOps>& file_ops);
// A new, empty in-memory backend; never fails.
Result<std::shared_ptr<StorageBackend>> in_memory_factory(const std::filesystem::path& dir, const Config& config,
                                                          const std::shared_ptr<FileOps>& file_ops);

class BackendRegistry {
 public:
  // rocksdb and in-memory factories, plus the persistent store's when one is given (the
  // keyspace store lives above this library and hands its factory in).
  static BackendRegistry default_registry(BackendFactory ostrel_factory = nullptr);

  // Replaces the factory already registered for the kind, if any.
  void register_factory(BackendKind kind, BackendFactory factory);

  // The factory's result unchanged, or a Validation error when the kind has no factory.
  Result<std::shared_ptr<StorageBackend>> create(BackendKind kind, const std::filesystem::path& dir,
                                                 const Config& config,
                                                 const std::shared_ptr<FileOps>& file_ops) const;

 private:
  std::unordered_map<BackendKind, BackendFactory> factories_;
};

}  // namespace quelm
