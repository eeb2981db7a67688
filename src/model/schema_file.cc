/*
 * Reads, checks, writes and creates the fixed-size version header of a database directory. The
 * three functions at the end differ in how they treat a missing file: create it, refuse it, or
 * report none. All of them go through read_checked(), which parses with read_from() and then
 * applies check_version(), so a header found on disk is returned only after both have passed. The
 * StorageHeader methods report a SchemaError, which the helpers pass on as the error of a Result.
 */
#include "model/schema_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/codec.h"

namespace quelm {
namespace {

SchemaError invalid(std::string text) { return SchemaError{SchemaError::InvalidHeader{std::move(text)}}; }

std::string os_text(int err) { return IoError::from_errno(err).description; }

// Decimal bytes for the bad-magic message; the expected magic shows as [81, 77, 68, 66, 118, 48,
// 48, 49].
std::string byte_list(const uint8_t* bytes, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
  return out + "]";
}

// The text of the failing call's errno, as every schema-file message shows it (a write that
// took nothing reads as EIO).
std::string os_text(const IoError& e) { return os_text(e.code != 0 ? e.code : EIO); }

Result<std::optional<StorageHeader>> read_checked(const std::filesystem::path& path, FileOps& ops) {
  auto read = StorageHeader::read_from(path, ops);
  if (!read) return fail(read.error());
  // A missing file is a success holding an empty optional, which lets callers tell it from a file
  // that could not be read.
  if (!*read) return std::optional<StorageHeader>();
  if (auto c = (*read)->check_version(); !c) return fail(c.error());
  return *read;
}

// `created` is set to true or left alone, never set to false, so a caller that passes it must
// initialise it.
Result<StorageHeader> load_checked(const std::filesystem::path& db_dir, bool create_missing, FileOps& ops,
                                   bool* created) {
  const std::filesystem::path path = db_dir / kSchemaFileName;
  const std::optional<StorageHeader> read = QUELM_TRY(read_checked(path, ops));
  if (read) return *read;
  if (!create_missing) return fail(err::Schema{"no schema file found; database may be uninitialised or corrupt"});
  const StorageHeader fresh;
  // The false leaves the directory unsynced, so the new name may not yet survive a crash;
  // `created` is set only after this write succeeds.
  if (auto w = fresh.write_to(path, ops, false); !w) return fail(w.error());
  if (created != nullptr) *created = true;
  return fresh;
}

}  // namespace

std::array<uint8_t, kSchemaFileSize> StorageHeader::encode() const {
  // Zero-initialised, so bytes 20 to 71 need no write of their own: the magic takes 0 to 7 and the
  // three integers 8 to 19.
  std::array<uint8_t, kSchemaFileSize> out{};
  std::memcpy(out.data(), kSchemaMagic.data(), kSchemaMagic.size());
  encode_fixed32(out.data() + 8, version);
  encode_fixed32(out.data() + 12, reserved);
  encode_fixed32(out.data() + 16, min_version);
  return out;
}

tl::expected<void, SchemaError> StorageHeader::write_to(const std::filesystem::path& path, FileOps& ops,
                                                        bool sync_dir) const {
  const auto bytes = encode();
  ReplaceOptions options;
  options.sync_dir = sync_dir;
  auto replaced = replace_atomically(path, bytes, options, ops);
  if (replaced) return {};
  const ReplaceError& e = replaced.error();
  switch (e.step) {
    case ReplaceStep::CreateTemp: return tl::unexpected(invalid("cannot create schema file: " + os_text(e.error)));
    case ReplaceStep::Write: return tl::unexpected(invalid("cannot write schema file: " + os_text(e.error)));
    case ReplaceStep::SyncTemp: return tl::unexpected(invalid("cannot sync schema file: " + os_text(e.error)));
    case ReplaceStep::Rename: return tl::unexpected(invalid("cannot replace schema file: " + os_text(e.error)));
    // By this step the rename has been done, so the new header can already be in place although an
    // error is returned.
    case ReplaceStep::SyncDir: break;
  }
  // The directory's own text: its open or its sync failed.
  return tl::unexpected(invalid("cannot sync schema file directory: " + e.error.description));
}

tl::expected<std::optional<StorageHeader>, SchemaError> StorageHeader::read_from(const std::filesystem::path& path,
                                                                                FileOps& ops) {
  auto fd = open_fd(path, O_RDONLY, 0, ops);
  if (!fd) {
    if (is_not_found(fd.error())) return std::optional<StorageHeader>();
    return tl::unexpected(invalid("cannot open schema file: " + os_text(fd.error())));
  }
  std::array<uint8_t, kSchemaFileSize> buf{};
  auto n = read_full_at(fd->get(), buf.data(), buf.size(), 0, {}, ops);
  if (!n) return tl::unexpected(invalid("cannot read schema file: " + os_text(n.error())));
  // Only a short file is refused; a longer one passes, as nothing after the first 72 bytes is
  // read.
  if (*n < kSchemaFileSize) {
    return tl::unexpected(invalid("schema file truncated: read " + std::to_string(*n) + " bytes, expected " +
                                  std::to_string(kSchemaFileSize)));
  }
  // Tested before the integers are decoded, so a file of another format is reported as bad magic
  // and not as an odd version.
  if (std::memcmp(buf.data(), kSchemaMagic.data(), kSchemaMagic.size()) != 0) {
    return tl::unexpected(invalid("bad magic bytes: " + byte_list(buf.data(), 8) + ", expected " +
                                  byte_list(reinterpret_cast<const uint8_t*>(kSchemaMagic.data()), 8)));
  }
  StorageHeader h;
  h.version = decode_fixed32(buf.data() + 8);
  h.reserved = decode_fixed32(buf.data() + 12);
  h.min_version = decode_fixed32(buf.data() + 16);
  return std::optional<StorageHeader>(h);
}

// GCC 12 follows the move of the error's variant into its string alternative, which these
// errors never hold, and reports it as maybe uninitialised.
#pragma GCC diagnostic push
#ifndef __clang__  // clang has no such warning and would report the unknown name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
tl::expected<void, SchemaError> StorageHeader::check_version() const {
  // The order decides which error is given: version 5 with minimum 6 is TooOld, although 5 is also
  // above the maximum of 2. Version 3 with minimum 1 is TooNew, and version 1 with minimum 1
  // passes.
  if (version < min_version) return tl::unexpected(SchemaError{SchemaError::TooOld{version, min_version}});
  if (version > kMaxSchemaVersion) return tl::unexpected(SchemaError{SchemaError::TooNew{version, kMaxSchemaVersion}});
  return {};
}
#pragma GCC diagnostic pop

Result<StorageHeader> load_or_create_schema(const std::filesystem::path& db_dir, FileOps& ops, bool* created) {
  return load_checked(db_dir, true, ops, created);
}

Result<StorageHeader> check_schema_compatibility(const std::filesystem::path& db_dir, FileOps& ops) {
  return load_checked(db_dir, false, ops, nullptr);
}

Result<std::optional<StorageHeader>> read_schema_if_present(const std::filesystem::path& db_dir, FileOps& ops) {
  return read_checked(db_dir / kSchemaFileName, ops);
}

}  // namespace quelm
