/*
 * Keeps one map entry per name, which the two Registration constructors fill in either order, one
 * with the target and one with the seeds.
 */
#include <map>
#include <string>

#include "fuzz_target.h"

namespace quelm::fuzz {
namespace {

std::map<std::string, RegisteredTarget, std::less<>>& registry() {
  // Built on the first call, so registrations made during other files' static initialisation find
  // it ready.
  static std::map<std::string, RegisteredTarget, std::less<>> targets;
  return targets;
}

}  // namespace

Registration::Registration(const char* name, TargetFn fn) { registry()[name].target = fn; }
Registration::Registration(const char* name, SeedFn fn) { registry()[name].seeds = fn; }

const RegisteredTarget* find_target(std::string_view name) {
  // A name with seeds but no target also gives null.
  auto it = registry().find(name);
  return it == registry().end() || it->second.target == nullptr ? nullptr : &it->second;
}

std::vector<std::string_view> target_names() {
  std::vector<std::string_view> names;
  for (const auto& [name, entry] : registry()) names.push_back(name);
  return names;
}

}  // namespace quelm::fuzz
