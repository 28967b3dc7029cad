#pragma once
// How a server thread ended, as the orderly stop tells it. Apart from handle.hpp so that a
// thread body (the simulation's) can answer it without the server's start-up headers.

#include <cstdint>

namespace ostrel_server::handle {

enum class ThreadEnd : std::uint8_t {
  Clean,       // its work done
  Unfinished,  // it ended on its own terms with its work not done (the world not flushed and
               // closed) and has logged why; nothing broke
  Panicked,    // an exception escaped its body, or it broke and logged what broke
};

}  // namespace ostrel_server::handle
