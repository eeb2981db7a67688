#include "store/lsm/leveled_strategy.h"

#include <bit>
#include <string_view>

namespace quelm::store::leveled {

namespace {
Bytes key(std::string_view name) { return Bytes(name.begin(), name.end()); }
}  // namespace

StrategyConfig Strategy::get_config() const {
  // The count is one byte: a policy longer than 255 entries is stored cut to 255.
  const size_t count = level_ratio_policy_.size() < 255 ? level_ratio_policy_.size() : 255;
  Bytes ratios{uint8_t(count)};
  for (size_t i = 0; i < count; ++i) put_fixed32(ratios, std::bit_cast<uint32_t>(level_ratio_policy_[i]));
  Bytes target;
  put_fixed64(target, target_size_);
  StrategyConfig config;
  config.emplace_back(key("leveled_l0_threshold"), Bytes{l0_threshold_});
  config.emplace_back(key("leveled_target_size"), std::move(target));
  config.emplace_back(key("leveled_level_ratio_policy"), std::move(ratios));
  return config;
}

}  // namespace quelm::store::leveled
