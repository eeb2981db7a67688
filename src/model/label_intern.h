// LabelIntern: the edge-label table of one storage engine. Label texts get dense 32-bit ids
// in order of first use, starting at 0; a label never changes its id and is never removed.
// The engine keeps the table in its backend and restores it at open.
//
// Not thread-safe: the engine owns one table and calls intern() only under its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quelm {

class LabelIntern {
 public:
  // The id of `label`, assigning the next id (the number of labels so far) to a new one.
  uint32_t intern(std::string_view label);

  // Appends a stored label under the next id, even a name already known (which keeps its
  // first id for lookups): a restored table keeps every stored id.
  void restore(std::string label);

  // The id of a known label, without adding it.
  std::optional<uint32_t> find(std::string_view label) const;
  // The text of a known id.
  std::optional<std::string_view> name(uint32_t id) const;

  // names()[i] is the label whose id is i.
  const std::vector<std::string>& names() const { return names_; }
  size_t size() const { return names_.size(); }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::vector<std::string> names_;
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> ids_;
};

}  // namespace quelm
