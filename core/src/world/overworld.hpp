// The domain every world has from the start, and which every chunk written before domains
// existed belongs to. Here, below the domain registry, so that records naming a domain can
// default to it without the registry.
#pragma once

#include <string_view>

namespace ostrel_core::domain {

inline constexpr std::string_view kOverworld = "overworld";

}  // namespace ostrel_core::domain
