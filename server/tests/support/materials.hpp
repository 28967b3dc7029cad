#pragma once
// Material ids the test worlds here share: 2 "test:stone" and 3 "test:dirt".

#include "world/material.hpp"

namespace ostrel_server::test {

inline constexpr ostrel_core::material::MaterialId kStone = 2;
inline constexpr ostrel_core::material::MaterialId kDirt = 3;

}  // namespace ostrel_server::test
