#pragma once
// The chunk a block edit falls in, by which the hub sends edits only to players that hold it.

#include "proto/records/edit.hpp"
#include "world/coords.hpp"

namespace ostrel_server::transport::endpoint {

// A sub-node position's coordinates floor-divided by 48, a block position's by 16.
ostrel_core::coords::ChunkPos chunk_of(const ostrel_core::proto::Edit& edit);

}  // namespace ostrel_server::transport::endpoint
