// The store folder as recovery meets it: the version file's bytes, the names of entries in
// the folder and in `keyspaces`, and the option records a keyspace is rebuilt from. Every
// input gives an open database or a store error, never a crash.
//
// Input: a byte L (0..7) and L version bytes; then names separated by 0x00 up to a 0x01 byte,
// each made a file in the folder and a folder in `keyspaces`; then (name 0x00 value 0x00)
// pairs, the option records handed to the options' rebuild.
#include <map>
#include <string>

#include "fuzz_target.h"
#include "store/ostrel/database.h"
#include "store/ostrel/recovery.h"
#include "store/ostrel/store_folder.h"

namespace quelm::fuzz::store_folder_fuzz {
namespace {

using namespace quelm::ostrel;

// A name that stays one entry of its folder.
bool usable_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && name.size() < 200;
}

void fuzz_options(std::string_view rest) {
  std::map<std::string, Bytes, std::less<>> records;
  while (!rest.empty()) {
    const size_t name_end = std::min(rest.find('\0'), rest.size());
    const std::string name(rest.substr(0, name_end));
    rest.remove_prefix(std::min(name_end + 1, rest.size()));
    const size_t value_end = std::min(rest.find('\0'), rest.size());
    const std::string_view value = rest.substr(0, value_end);
    rest.remove_prefix(std::min(value_end + 1, rest.size()));
    records[name] = Bytes(value.begin(), value.end());
  }
  (void)options_from_kvs([&](std::string_view option) -> KeyspaceResult<std::optional<Bytes>> {
    auto it = records.find(option);
    if (it == records.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

QUELM_FUZZ_TARGET(store_folder) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return;
  const size_t version_len = std::min<size_t>(uint8_t(in[0]) % 8, in.size() - 1);
  const std::string version(in.substr(1, version_len));
  in.remove_prefix(1 + version_len);
  const size_t names_end = std::min(in.find('\x01'), in.size());
  std::string_view names = in.substr(0, names_end);
  fuzz_options(in.substr(std::min(names_end + 1, in.size())));
  (void)check_version_bytes(version, "version");

  clear_scratch_dir();
  const std::filesystem::path folder = scratch_dir() / "store";
  {
    ostrel::Config config = ostrel::Config::create(folder.string(), FileOps::system()).value();
    config.worker_threads = 1;
    auto db = Database::open(config);
    QUELM_FUZZ_CHECK(db.has_value());
    QUELM_FUZZ_CHECK(db->keyspace("a").has_value());
  }
  (void)write_scratch_file("store/version", reinterpret_cast<const uint8_t*>(version.data()), version.size());
  while (!names.empty()) {
    const size_t end = std::min(names.find('\0'), names.size());
    const std::string name(names.substr(0, end));
    names.remove_prefix(std::min(end + 1, names.size()));
    if (!usable_name(name)) continue;
    (void)write_scratch_file("store/" + name, nullptr, 0);
    (void)create_dirs(folder / "keyspaces" / name, *FileOps::system());
  }
  ostrel::Config config = ostrel::Config::create(folder.string(), FileOps::system()).value();
  config.worker_threads = 1;
  auto db = Database::open(config);
  if (db) QUELM_FUZZ_CHECK(db->keyspace("a").has_value());
}

QUELM_FUZZ_SEEDS(store_folder) {
  const auto seed = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  return {
      seed(std::string("\x04OSV\x03", 5)),
      seed(std::string("\x07OSV\x03xyz", 8)),
      seed(std::string("\x04OSV\x02", 5)),
      seed(std::string("\x02OS", 3)),
      seed(std::string("\x04OSV\x03x.jnl\0" "5.JNL\0" "+7.jnl\0" "12abc\0" "9\x01", 33)),
      seed(std::string("\x04OSV\x03\x01" "compaction_strategy\0FifoCompaction\0fifo_limit\0abc\0", 52)),
  };
}

}  // namespace quelm::fuzz::store_folder_fuzz
