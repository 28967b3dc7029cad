#pragma once
// Edits: the scripts' block writer. It only queues: each write goes into the player hub's edit
// queue by block name, and the next tick applies it and wakes the fluid there. A write into a
// chunk the world holds as damaged is refused at once (false, logged through the chunk's limit).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "hub/edit_queue.hpp"
#include "script/vm.hpp"
#include "world/coords.hpp"
#include "world/damaged.hpp"
#include "world/material.hpp"

namespace ostrel_server::fluid {

class Edits final : public ostrel_core::script::vm::WorldEdit {
 public:
  // `blocks`: every registered block name with its material.
  // `damaged`: the world's damaged chunks; none refuses nothing.
  Edits(std::shared_ptr<plans::EditQueue> hub,
        std::map<std::string, ostrel_core::material::MaterialId, std::less<>> blocks,
        std::shared_ptr<world::DamagedChunks> damaged = nullptr)
      : hub_(std::move(hub)), blocks_(std::move(blocks)), damaged_(std::move(damaged)) {}

  // Each answers whether the hub queued the write; a name nothing registered queues nothing, nor
  // does a write into a chunk held as damaged. "engine:air" is material 0 whatever `blocks` holds.
  bool set_block(std::string_view domain, ostrel_core::coords::BlockPos pos, std::string_view block) override;
  bool set_partial(std::string_view domain, ostrel_core::coords::BlockPos pos, std::string_view block,
                   std::uint32_t mask) override;
  bool merge_partial(std::string_view domain, ostrel_core::coords::BlockPos pos, std::string_view block,
                     std::uint32_t mask) override;

 private:
  std::optional<ostrel_core::material::MaterialId> material_of(std::string_view block) const;
  // True (and logged) when the block's chunk is held as damaged.
  bool refused(std::string_view domain, ostrel_core::coords::BlockPos pos);

  std::shared_ptr<plans::EditQueue> hub_;  // the player hub, shared with the whole server
  const std::map<std::string, ostrel_core::material::MaterialId, std::less<>> blocks_;
  const std::shared_ptr<world::DamagedChunks> damaged_;  // the world's; may be null
};

}  // namespace ostrel_server::fluid
