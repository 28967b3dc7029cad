/*
 * Keeps a light layer per chunk up to date when a chunk loads or a block changes. Both paths open
 * a Lit on the chunk concerned, fill a queue with blocks to spread from and hand it to the flood.
 * A load starts from darkness and gathers light from the surrounding shell, emitters and open sky,
 * then cuts the sky below; an edit takes away light that dropped, then refills from the
 * neighbours. A Lit holds its chunk's layer outside layers_, so its scope must end before compact
 * or another Lit looks for that layer.
 */
#include "light/lighting.hpp"

#include <algorithm>
#include <limits>

#include "light/propagate.hpp"
#include "world/solid_chunks.hpp"

namespace ostrel_server::light {
namespace {

namespace propagate = ostrel_core::light::propagate;
using ostrel_core::block::Kind;
using propagate::Channel;
using propagate::FloodQueue;
using propagate::Region;

constexpr std::int64_t kMinBlock = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMaxBlock = std::numeric_limits<std::int32_t>::max();
constexpr std::uint8_t kUpFace = propagate::face_bit(propagate::kUp);
constexpr std::uint8_t kDownFace = propagate::face_bit(propagate::kDown);
constexpr std::uint16_t kSky = 0xF000;

BlockPos origin_of(ChunkPos c) { return c.block({0, 0, 0}); }
BlockPos far_corner_of(ChunkPos c) { return c.block({15, 15, 15}); }

// Visits the blocks of [lo, hi] on each axis, clipped to the i32 range.
template <class F>
void clipped(std::int64_t x0, std::int64_t y0, std::int64_t z0, std::int64_t x1, std::int64_t y1,
             std::int64_t z1, F&& f) {
  x0 = std::max(x0, kMinBlock);
  y0 = std::max(y0, kMinBlock);
  z0 = std::max(z0, kMinBlock);
  x1 = std::min(x1, kMaxBlock);
  y1 = std::min(y1, kMaxBlock);
  z1 = std::min(z1, kMaxBlock);
  // A slab wholly past the edge ends up inverted and is skipped. For a chunk at x = -2147483648
  // the slab at x - 1 has x0 raised to -2147483648 while x1 stays at -2147483649. The 64-bit
  // parameters keep that subtraction from overflowing.
  if (x0 > x1 || y0 > y1 || z0 > z1) return;
  auto b = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
  Region{{b(x0), b(y0), b(z0)}, {b(x1), b(y1), b(z1)}}.blocks(f);
}

// The 1,736 blocks of the one-block shell around a chunk: two x slabs, two y slabs (corners
// and edges included), two z slabs, each block once.
template <class F>
void shell(ChunkPos c, F&& f) {
  const BlockPos o = origin_of(c);
  const std::int64_t x = o.x, y = o.y, z = o.z;
  // The x slabs give 2 * 256 blocks, the y slabs 2 * 324 and the z slabs 2 * 288, 1,736 in all.
  // Only the y slabs reach out on both other axes, so no edge or corner comes twice.
  for (std::int64_t sx : {x - 1, x + 16}) clipped(sx, y, z, sx, y + 15, z + 15, f);
  for (std::int64_t sy : {y - 1, y + 16}) clipped(x - 1, sy, z - 1, x + 16, sy, z + 16, f);
  for (std::int64_t sz : {z - 1, z + 16}) clipped(x - 1, y, sz, x + 16, y + 15, sz, f);
}

// Emitters in the six chunks that share a face with `c`, on the slab touching it, light c's
// blocks beside them again: a closed lamp never floods, so pushing it would not reach c.
void seed_bordering_emitters(Lit& lit, ChunkPos c, propagate::FloodQueue& queue) {
  const BlockPos o = origin_of(c);
  const std::int64_t x = o.x, y = o.y, z = o.z;
  auto slab = [&](ChunkPos n, std::int64_t x0, std::int64_t y0, std::int64_t z0, std::int64_t x1,
                  std::int64_t y1, std::int64_t z1) {
    // The palette-level answer of may_emit spares the 256 emission lookups of a slab whose chunk
    // gives off nothing.
    if (!n.addressable() || !lit.may_emit(n)) return;
    clipped(x0, y0, z0, x1, y1, z1, [&](BlockPos b) {
      if (lit.emission(b) != 0) propagate::seed_emission(lit, b, queue);
    });
  };
  slab({c.x - 1, c.y, c.z}, x - 1, y, z, x - 1, y + 15, z + 15);
  slab({c.x + 1, c.y, c.z}, x + 16, y, z, x + 16, y + 15, z + 15);
  slab({c.x, c.y - 1, c.z}, x, y - 1, z, x + 15, y - 1, z + 15);
  slab({c.x, c.y + 1, c.z}, x, y + 16, z, x + 15, y + 16, z + 15);
  slab({c.x, c.y, c.z - 1}, x, y, z - 1, x + 15, y + 15, z - 1);
  slab({c.x, c.y, c.z + 1}, x, y, z + 16, x + 15, y + 15, z + 16);
}

}  // namespace

std::uint16_t Lighting::at(BlockPos pos) const {
  if (layers_.empty()) return 0;
  const LightLayer* l = layer(pos.chunk());
  if (!l) return 0;
  const auto local = pos.local();
  return l->get(local.x, local.y, local.z);
}

const LightLayer* Lighting::layer(ChunkPos pos) const {
  auto it = layers_.find(pos);
  return it == layers_.end() ? nullptr : &it->second;
}

void Lighting::compact(const Touched& chunks) {
  for (const ChunkPos& c : chunks) {
    auto it = layers_.find(c);
    // A touched chunk may have no layer, and a uniform one has nothing left to gain.
    if (it == layers_.end() || it->second.is_uniform()) continue;
    const auto values = it->second.values();
    if (std::all_of(values.begin(), values.end(), [&](std::uint16_t v) { return v == values[0]; })) {
      it->second = LightLayer::uniform(values[0]);
    }
  }
}

bool Lighting::solid_dark(const ostrel_core::chunk::Chunk* chunk) const {
  if (!chunk || chunk->live_count() != 1) return false;
  for (const auto& e : chunk->palette()) {
    // A slot with no references is a leftover that no block uses. The first slot in use decides,
    // since live_count has already shown there is only one.
    if (e.refs == 0) continue;
    return e.kind() == Kind::Whole && e.material() != ostrel_core::material::kAir &&
           !tables_->passes_of(e.material()) && tables_->emission_of(e.material()) == 0;
  }
  return false;
}

Touched Lighting::chunk_loaded_with_fluid(ChunkPos c, const Resident& solid, const Glowing& fluid) {
  // Makes sure the layer exists before Lit takes it out, because relit_layer is dereferenced
  // below. The chunk itself is always in the answer, even if its light ends up as it was.
  layers_.try_emplace(c);
  Touched touched{c};
  if (!c.addressable()) return touched;
  if (solid_dark(solid.resident(c))) {
    ++skipped_solid_;
    layers_[c] = LightLayer();  // dark, also when it held light before
    // No flood runs for this chunk, but it still blocks the sky, so the row beneath must be cut
    // here too.
    roof_over_below(c, solid, touched, fluid);
    compact(touched);
    return touched;
  }
  {
    // Caching the faces pays off here because the whole chunk is visited. The enclosing block ends
    // the Lit, which returns the layer to layers_ in time for roof_over_below to read this chunk's
    // light.
    Lit lit(layers_, *tables_, c, solid, fluid, touched);
    lit.cache_relit_faces();
    FloodQueue queue;
    *lit.relit_layer() = LightLayer();  // every block back to 0
    // Light already standing around the chunk flows in from these blocks. A neighbour without a
    // layer reads 0 and is left out.
    shell(c, [&](BlockPos p) {
      if (lit.light(p) != 0) queue.push_back(p);
    });
    seed_bordering_emitters(lit, c, queue);
    const Region inside{origin_of(c), far_corner_of(c)};
    if (lit.may_emit(c)) inside.blocks([&](BlockPos p) { propagate::seed_emission(lit, p, queue); });
    // Open sky: only the top row can lack a block above, and only when the chunk above is away.
    const BlockPos top = far_corner_of(c);
    // One corner answers for the whole row, as the blocks above it all share one chunk. The test
    // is whether faces gives a value at all, so a closed block above with bits 0 still counts as
    // present and rules out open sky.
    if (lit.relit_chunk() &&
        !propagate::neighbour(top, propagate::kUp).and_then([&](BlockPos up) { return lit.faces(up); })) {
      Region{{origin_of(c).x, top.y, origin_of(c).z}, top}.blocks([&](BlockPos p) {
        const auto f = lit.faces(p);
        if (!f || !(*f & kUpFace)) return;
        // Sets the top four bits, the sky level, to 15 and keeps the other channels: 0x0120
        // becomes 0xF120.
        lit.set_light(p, static_cast<std::uint16_t>(lit.light(p) | kSky));
        queue.push_back(p);
      });
    }
    propagate::flood(lit, queue);
  }
  roof_over_below(c, solid, touched, fluid);
  compact(touched);
  return touched;
}

void Lighting::roof_over_below(ChunkPos c, const Resident& solid, Touched& touched, const Glowing& fluid) {
  if (layers_.empty() || !c.addressable() || !ChunkPos{c.x, c.y - 1, c.z}.addressable()) return;
  const ChunkPos b{c.x, c.y - 1, c.z};
  if (!layers_.contains(b)) return;  // nothing below to darken
  // This Lit is for the chunk below, and the chunk above is now read through the map. Faces are
  // not cached, as the loop looks at just two rows of 256 blocks.
  Lit lit(layers_, *tables_, b, solid, fluid, touched);
  FloodQueue queue;
  const BlockPos o = origin_of(c);
  for (std::int32_t dz = 0; dz < 16; ++dz) {
    for (std::int32_t dx = 0; dx < 16; ++dx) {
      const BlockPos a{o.x + dx, o.y - 1, o.z + dz};  // top block of the chunk below
      const BlockPos above{o.x + dx, o.y, o.z + dz};  // bottom block of this chunk
      const std::uint16_t la = lit.light(a);
      // Only full sky light can have fallen straight from above. Lower levels are dealt with by
      // the removal that starts at a full one.
      if (propagate::level_of(la, Channel::Sky) < 15) continue;
      const auto fa = lit.faces(a);
      const bool a_up = fa && (*fa & kUpFace);
      const auto fb = lit.faces(above);
      // With a resident chunk above, level 15 survives only if both touching faces are open, the
      // block above also has 15 and this block does not dim. With none above, open sky remains and
      // the block's own up face decides.
      const bool stays = fb ? (*fb & kDownFace) && a_up &&
                                  propagate::level_of(lit.light(above), Channel::Sky) == 15 &&
                                  lit.falloff(a) == 0
                            : a_up;
      if (stays) continue;
      // Clears the sky bits first, as remove is told the old level, 15, separately. For example
      // 0xF030 becomes 0x0030.
      lit.set_light(a, static_cast<std::uint16_t>(la & ~kSky));
      propagate::remove(lit, a, Channel::Sky, 15, queue);
      // The blocks around the cut one are queued so that light still standing there can flow back
      // in at its proper level.
      queue.push_back(above);
      for (unsigned i = 0; i < 6; ++i) {
        const auto n = propagate::neighbour(a, i);
        if (n && propagate::open_toward(lit, *n, i)) queue.push_back(*n);
      }
    }
  }
  // Later removals may have darkened blocks queued earlier, and a block at 0 has nothing to
  // spread.
  std::erase_if(queue, [&](BlockPos p) { return lit.light(p) == 0; });
  propagate::flood(lit, queue);
}

Touched Lighting::edited_with_fluid(BlockPos p, const Resident& solid, const Glowing& fluid) {
  Touched touched;
  {
    Lit lit(layers_, *tables_, p.chunk(), solid, fluid, touched);
    FloodQueue queue;
    // The old value has to be read before set_light overwrites it, since the removal below
    // compares the two.
    const std::uint16_t old = lit.light(p);
    std::uint16_t now = lit.emission(p);
    const auto up = propagate::neighbour(p, propagate::kUp);
    const auto own = lit.faces(p);
    // Sky is given directly only where no resident block lies above. Elsewhere it has to come back
    // from the neighbours through the flood.
    if ((!up || !lit.faces(*up)) && own && (*own & kUpFace)) now |= kSky;
    lit.set_light(p, now);
    for (Channel ch : propagate::kChannels) {
      const auto was = propagate::level_of(old, ch);
      // Each channel is judged alone. If a lamp is replaced by a dark block, its colour levels
      // drop and are withdrawn, while a channel that rose or stayed level needs no removal.
      if (propagate::level_of(now, ch) < was) propagate::remove(lit, p, ch, was, queue);
    }
    for (unsigned i = 0; i < 6; ++i) {
      const auto m = propagate::neighbour(p, i);
      if (!m) continue;
      if (propagate::open_toward(lit, *m, i)) {
        // Neighbours are queued even if nothing was removed: a block just dug out starts at its
        // own emission and needs their light.
        queue.push_back(*m);
      } else if (lit.emission(*m) != 0) {
        propagate::seed_emission(lit, *m, queue);  // a closed lamp beside p lights it now it is open
      }
    }
    if (now != 0) propagate::seed_emission(lit, p, queue);
    if (lit.light(p) != 0) queue.push_back(p);
    propagate::flood(lit, queue);
  }
  // Runs after the Lit has ended, otherwise the edited chunk's layer would be missing from layers_
  // and stay unpacked.
  compact(touched);
  return touched;
}

// The world overloads, for the tick.
Touched Lighting::chunk_loaded_with_fluid(std::string_view domain, const world::World& world, ChunkPos pos,
                                          const Glowing& fluid) {
  // The temporary view lives until the call returns, which is as long as the Lit inside refers to
  // it.
  return chunk_loaded_with_fluid(pos, world::SolidChunks(world, domain), fluid);
}

Touched Lighting::edited_with_fluid(std::string_view domain, const world::World& world, BlockPos pos,
                                    const Glowing& fluid) {
  return edited_with_fluid(pos, world::SolidChunks(world, domain), fluid);
}

}  // namespace ostrel_server::light
