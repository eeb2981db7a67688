/*
 * Reads nodes chunk by chunk and decides which of them a scan may show. The constructor parses the
 * entity text once, open turns the result into a starting state without reading anything, and next
 * serves chunk_, calling fetch_chunk when it runs out. fetch_chunk takes ids from next_ids and
 * loads their nodes, and entity_admits then tests each row by name and by hidden_record.
 * PhysicalVectorSearch calls hidden_record too, so a change to that rule affects both operators.
 */
#include "query/scan_operator.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/id128.h"
#include "base/utf8.h"

namespace quelm::query {

namespace {

// A name as IQL writes one before "#": a letter or "_", then letters, digits, "_" and ".".
bool is_entity_name(std::string_view s) {
  if (s.empty() || !(is_ascii_letter(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '.'; });
}

bool quarantined(const UnifiedNode& row) {
  // A missing field and a stored 0 both mean not quarantined.
  const auto at = get_u64_field(row.fields, record_field::kQuarantinedAtMs);
  return at && *at >= 1;
}

char identifier_char(char c) { return c == '/' || c == '-' ? '_' : c; }

// namespace_identifier(ns) == entity, without building the identifier: scans test every row.
bool identifier_equals(std::string_view ns, std::string_view entity) {
  // Tests the mapped first character, so "-x" reads "_x" and needs no prefix, while "1abc" does.
  // This must stay in step with namespace_identifier.
  const bool prefixed = ns.empty() || !(identifier_char(ns[0]) == '_' || is_ascii_letter(ns[0]));
  // The length check comes first because the later steps rely on it: entity[0] must exist when a
  // prefix is expected, and std::equal reads as many characters of entity as ns has.
  if (entity.size() != ns.size() + (prefixed ? 1 : 0)) return false;
  if (prefixed && entity[0] != '_') return false;
  return std::equal(ns.begin(), ns.end(), entity.begin() + (prefixed ? 1 : 0),
                    [](char n, char e) { return identifier_char(n) == e; });
}

}  // namespace

bool hidden_record(const UnifiedNode& row, HideRule rule, ClockMs now) {
  if (!is_memory_record_node(row)) return false;
  // None for a record that has expired or is not live: the record reads never show those.
  if (!memory_record_from_node_inner(row, /*check_expiry=*/true, now)) return true;
  // Only live records get this far; quarantine hides them from listings but not from an id lookup.
  return rule == HideRule::Listing && quarantined(row);
}

std::string namespace_identifier(std::string_view ns) {
  std::string out(ns);
  std::transform(out.begin(), out.end(), out.begin(), identifier_char);
  if (out.empty() || !(out[0] == '_' || is_ascii_letter(out[0]))) out.insert(out.begin(), '_');
  return out;
}

EntityTarget parse_entity_target(std::string_view entity) {
  const size_t hash = entity.find('#');
  if (hash == std::string_view::npos) {
    return {entity == "*" ? EntityTarget::Kind::All : EntityTarget::Kind::Named, 0};
  }
  std::string_view digits = entity.substr(hash + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Both halves must be valid: "Node#+42" gives id 42, while "1x#42" gives Nothing because a name
  // cannot start with a digit.
  const auto id = is_entity_name(entity.substr(0, hash)) ? u128_from_string(digits) : std::nullopt;
  if (!id) return {EntityTarget::Kind::Nothing, 0};
  return {EntityTarget::Kind::Id, *id};
}

// Members are initialised in the order the class declares them, so entity_ must stay ahead of
// target_, and ctx_ ahead of the two shares, which read from it.
PhysicalScan::PhysicalScan(std::string entity, ExecContext ctx)
    : entity_(std::move(entity)),
      target_(parse_entity_target(entity_)),
      ctx_(std::move(ctx)),
      ids_share_(ctx_.budget),
      chunk_share_(ctx_.budget) {}

Status PhysicalScan::open() {
  QUELM_TRY(close());
  switch (target_.kind) {
    case EntityTarget::Kind::Nothing:
      keys_done_ = true;
      return ok();
    case EntityTarget::Kind::Id:
      // With keys_done_ set as well, next fetches this one id and then ends without reading the
      // partition's keys.
      pending_id_ = target_.id;
      keys_done_ = true;
      return ok();
    case EntityTarget::Kind::All:
    case EntityTarget::Kind::Named:
      keys_done_ = false;
      return ok();
  }
  return ok();
}

// The ids of the next chunk: the entity's one id, else the node keys of the partition's next
// pages (a page of other keys alone leads on to the next).
Result<std::vector<NodeId>> PhysicalScan::next_ids() {
  std::vector<NodeId> ids;
  if (pending_id_) {
    ids.push_back(*pending_id_);
    pending_id_.reset();
    return ids;
  }
  // Loops until some id is found, so an empty result means the partition has been read to its end.
  while (ids.empty() && !keys_done_) {
    const std::vector<std::string> keys =
        QUELM_TRY(ctx_.source->scan_keys_after(BackendPartition::Default, last_key_, kScanChunk));
    // A short page is the last one: 2500 keys come as 1024, 1024 and 452, while exactly 1024 keys
    // take a second, empty page to find the end.
    keys_done_ = keys.size() < kScanChunk;
    // Advances past keys that are skipped below too; otherwise a page without node keys would be
    // read again and again.
    if (!keys.empty()) last_key_ = keys.back();
    for (const std::string& key : keys) {
      // Node keys are recognised by length alone, which also guarantees enough bytes for the
      // conversion below.
      if (key.size() != sizeof(NodeId)) continue;
      ids.push_back(u128_from_le_bytes(reinterpret_cast<const uint8_t*>(key.data())));
    }
  }
  return ids;
}

Status PhysicalScan::fetch_chunk() {
  chunk_.clear();
  cursor_ = 0;
  chunk_share_.reset();
  ids_share_.reset();
  const std::vector<NodeId> ids = QUELM_TRY(next_ids());
  QUELM_TRY(ids_share_.add(ids.size() * sizeof(NodeId)));
  QUELM_TRY(chunk_share_.add(ids.size() * kMinRowBytes));
  if (!ids.empty()) chunk_ = QUELM_TRY(ctx_.source->get_many(ids));
  uint64_t bytes = 0;
  for (const UnifiedNode& row : chunk_) bytes += row_bytes(row);
  // Drops the minimum charge first, so that the real size replaces it and is not added on top.
  chunk_share_.reset();
  return chunk_share_.add(bytes);
}

bool entity_admits(const EntityTarget& target, std::string_view entity, const UnifiedNode& row, ClockMs now) {
  if (target.kind == EntityTarget::Kind::Named) {
    const FieldValue* type = row.get_field("type");
    const std::string* type_text = type ? type->get_if<FieldKind::String>() : nullptr;
    if (!(type_text && *type_text == entity)) {
      const FieldValue* ns = row.get_field(record_field::kNamespace);
      const std::string* ns_text = ns ? ns->get_if<FieldKind::String>() : nullptr;
      if (!(ns_text && identifier_equals(*ns_text, entity))) return false;
    }
  }
  // An id lookup skips the name test above, so the name before "#" is not compared with the row.
  const HideRule rule = target.kind == EntityTarget::Kind::Id ? HideRule::Lookup : HideRule::Listing;
  return !hidden_record(row, rule, now);
}

RowResult PhysicalScan::next() {
  for (;;) {
    if (cursor_ == chunk_.size()) {
      if (!pending_id_ && keys_done_) return std::nullopt;
      QUELM_TRY(fetch_chunk());
      // Goes back to the test rather than serving a row, since the new chunk may be empty, for
      // instance when its nodes are no longer stored.
      continue;
    }
    UnifiedNode& row = chunk_[cursor_++];
    if (!entity_admits(target_, entity_, row, ctx_.now)) continue;
    return std::optional<UnifiedNode>(std::move(row));  // each buffered row is served once
  }
}

Status PhysicalScan::close() {
  pending_id_.reset();
  last_key_.clear();
  // Makes next on a closed scan report the end at once.
  keys_done_ = true;
  chunk_.clear();
  chunk_.shrink_to_fit();
  cursor_ = 0;
  ids_share_.reset();
  chunk_share_.reset();
  return ok();
}

std::string PhysicalScan::describe() const { return fmt::format("Scan[{}]", entity_); }

}  // namespace quelm::query
