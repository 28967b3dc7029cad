/*
 * Turns a script's block write into a seed or merge on the hub's queue. The three writes run the
 * same chain: name to material, damaged-chunk check, queue. The && between them stops at the first
 * failure, so the caller gets the same false for an unknown name, a refused chunk and a full or
 * refusing queue.
 */
#include "fluid/edits.hpp"

#include "base/log.hpp"

namespace ostrel_server::fluid {
namespace {

constexpr std::string_view kEditsTarget = "ostrel_server::fluid";
namespace seed = transport::endpoint::seed;

bool queued(plans::Queued answer) { return answer == plans::Queued::Queued; }

}  // namespace

// Callers test the optional, not the number in it: air is material 0, a valid answer that would
// read as false if tested itself.
std::optional<ostrel_core::material::MaterialId> Edits::material_of(std::string_view block) const {
  // Air is the engine's, not a mod's: no registration lists it, yet writing it clears a block.
  if (block == ostrel_core::material::kAirName) return ostrel_core::material::kAir;
  auto it = blocks_.find(block);
  if (it != blocks_.end()) return it->second;
  OSTREL_DEBUG(kEditsTarget, "a mod asked to place a block nothing registered",
               ostrel_core::log::text("block", block));
  return std::nullopt;
}

bool Edits::refused(std::string_view domain, ostrel_core::coords::BlockPos pos) {
  return damaged_ && damaged_->refuse(domain, pos.chunk(), "a mod's block write was refused");
}

bool Edits::set_block(std::string_view domain, ostrel_core::coords::BlockPos pos, std::string_view block) {
  const auto m = material_of(block);
  // The name is checked first, so an unknown block does not also log a refused write.
  return m && !refused(domain, pos) && queued(hub_->queue_seed(domain, seed::Whole{*m, pos}));
}

bool Edits::set_partial(std::string_view domain, ostrel_core::coords::BlockPos pos, std::string_view block,
                        std::uint32_t mask) {
  const auto m = material_of(block);
  return m && !refused(domain, pos) && queued(hub_->queue_seed(domain, seed::Masked{*m, pos, mask}));
}

bool Edits::merge_partial(std::string_view domain, ostrel_core::coords::BlockPos pos, std::string_view block,
                          std::uint32_t mask) {
  const auto m = material_of(block);
  return m && !refused(domain, pos) && queued(hub_->queue_merge(domain, pos, *m, mask));
}

}  // namespace ostrel_server::fluid
