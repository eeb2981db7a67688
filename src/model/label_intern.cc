/*
 * Keeps one table in two forms: a vector that leads from an id to its text and a hash map that
 * leads from a text to its id.
 */
#include "model/label_intern.h"

namespace quelm {

uint32_t LabelIntern::intern(std::string_view label) {
  if (auto it = ids_.find(label); it != ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(label);
  ids_.emplace(std::string(label), id);
  return id;
}

void LabelIntern::restore(std::string label) {
  const auto id = static_cast<uint32_t>(names_.size());
  // emplace leaves an existing entry alone, and it copies label before the next line moves it
  // away.
  ids_.emplace(label, id);
  names_.push_back(std::move(label));
}

std::optional<uint32_t> LabelIntern::find(std::string_view label) const {
  if (auto it = ids_.find(label); it != ids_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string_view> LabelIntern::name(uint32_t id) const {
  if (id >= names_.size()) return std::nullopt;
  return names_[id];
}

}  // namespace quelm
