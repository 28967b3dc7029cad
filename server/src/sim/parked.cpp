/*
 * Adds up the parked lists on each call, keeping no counter.
 */
#include "sim/parked.hpp"

namespace ostrel_server::handle {

std::size_t Parked::waiting_requests() const {
  std::size_t n = 0;
  for (const auto& [key, list] : requests) n += list.size();
  return n;
}

}  // namespace ostrel_server::handle
