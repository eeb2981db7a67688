#pragma once

// The log targets of the handle's query-language and graph members, one definition each.

#include <string_view>

namespace quelm::api {

inline constexpr std::string_view kExecutorTarget = "quelmdb::executor";
inline constexpr std::string_view kGraphApiTarget = "quelmdb::sdk::api::graph";
inline constexpr std::string_view kGraphTarget = "quelmdb::sdk::graph";
inline constexpr std::string_view kGdsTarget = "quelmdb::sdk::gds";

}  // namespace quelm::api
