#pragma once
// The logger's options as installed now, for code that narrows them for a while and puts them
// back (the mod check quietens the start-up lines of the tables it builds).

#include "base/log.hpp"

namespace ostrel_core::log {

Options installed();

}  // namespace ostrel_core::log
