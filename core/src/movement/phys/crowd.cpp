#include "movement/phys/crowd.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>

#include "base/num.hpp"

namespace ostrel_core::phys::crowd {

namespace {

constexpr float kSameSpot = 1.1920929e-7f;  // 2^-23: closer than this, bodies share a spot

// A body far outside any chunk, or of an absurd width, is compared with every other one; the
// grid only holds bodies whose float offsets stay within a fraction of a cell of the truth.
constexpr float kGridLocal = 1.0e6f;   // cells
constexpr float kGridWidth = 4096.0f;  // cells
// Slack added to the widest reach so that rounding can never hide a pair in a far bucket.
constexpr float kGridSlack = 1.0f;  // cells

// (chunk_b - chunk_a) * 48 in cells, formed in 64 bits and rounded once.
float chunk_offset(std::int32_t b, std::int32_t a) {
  return static_cast<float>((static_cast<std::int64_t>(b) - a) * coords::kSubNodesPerChunkAxis);
}

struct PairPush {
  bool acts = false;
  float nx = 0.0f;
  float nz = 0.0f;
  float s = 0.0f;
};

// The push between i and j, i < j, measured in i's frame; `acts` is false for a skipped pair.
PairPush measure(const Occupant& i, const Occupant& j) {
  if (!i.pushable && !j.pushable) return {};
  if (i.domain != j.domain) return {};
  const float dx = j.local[0] + chunk_offset(j.chunk.x, i.chunk.x) - i.local[0];
  const float dz = j.local[2] + chunk_offset(j.chunk.z, i.chunk.z) - i.local[2];
  const float yj = j.local[1] + chunk_offset(j.chunk.y, i.chunk.y);
  const float r = (j.width + i.width) * 0.5f * 0.9f;
  // A body with a position that is not a number, or of endless width, would push every other
  // body of the domain (or push by NaN): such a pair is passed over.
  if (std::isnan(dx) || std::isnan(dz) || !std::isfinite(r)) return {};
  if (std::fabs(dz) >= r && std::fabs(dx) >= r) return {};
  float d = std::sqrt(dx * dx + dz * dz);
  const bool heights = yj < i.local[1] + i.height && i.local[1] < yj + j.height;
  PairPush p;
  if (d > kSameSpot) {
    if (!(d < r && heights)) return {};
    p.nx = dx / d;
    p.nz = dz / d;
  } else {
    if (!(r > 0.0f && heights)) return {};
    p.nx = 1.0f;
    p.nz = 0.0f;
    d = 0.0f;
  }
  p.s = std::min((r - d) / r * kPairPush, kPairPush);
  p.acts = true;
  return p;
}

bool on_grid(const Occupant& o) {
  return std::fabs(o.local[0]) <= kGridLocal && std::fabs(o.local[2]) <= kGridLocal &&
         std::fabs(o.width) <= kGridWidth;  // false for NaN as well
}

struct Cell {
  std::uint32_t domain;
  std::int64_t x;
  std::int64_t z;
  std::size_t index;
  friend bool operator<(const Cell& a, const Cell& b) {
    return std::tie(a.domain, a.x, a.z, a.index) < std::tie(b.domain, b.x, b.z, b.index);
  }
};

double world_cells(std::int32_t chunk, float local) {
  return static_cast<double>(chunk) * coords::kSubNodesPerChunkAxis + local;
}

std::int64_t bucket(double world, double size) { return num::saturate_floor<std::int64_t>(world / size); }

void cap(Vec3& push) {
  const float len = std::sqrt(push[0] * push[0] + push[2] * push[2]);
  if (len > kMaxPush) {
    const float f = kMaxPush / len;
    push[0] *= f;
    push[2] *= f;
  }
}

}  // namespace

std::vector<Vec3> separate(std::span<const Occupant> occupants) {
  const std::size_t n = occupants.size();
  std::vector<Vec3> pushes(n, Vec3{0.0f, 0.0f, 0.0f});
  if (n < 2) return pushes;

  // Buckets no narrower than the widest reach, so a pair that can touch lies in adjacent ones.
  float widest = 0.0f;
  for (const Occupant& o : occupants) {
    if (on_grid(o)) widest = std::max(widest, o.width);
  }
  const double size = static_cast<double>(widest) * 0.9 + kGridSlack;
  // Where each body on the grid stands, in cells from the origin; NaN off the grid. Two bodies
  // this far apart or more never touch, by the reasoning that sizes the buckets.
  constexpr double kNowhere = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::array<double, 2>> at(n, {kNowhere, kNowhere});
  const double reach2 = size * size;
  std::vector<Cell> cells;
  std::vector<std::size_t> off_grid;
  cells.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Occupant& o = occupants[k];
    if (on_grid(o)) {
      at[k] = {world_cells(o.chunk.x, o.local[0]), world_cells(o.chunk.z, o.local[2])};
      cells.push_back({o.domain, bucket(at[k][0], size), bucket(at[k][1], size), k});
    } else {
      off_grid.push_back(k);
    }
  }
  std::sort(cells.begin(), cells.end());

  // Each bucket's partners on the grid, ascending: the occupants of the 3 x 3 buckets around it.
  // Every body off the grid is everyone's partner besides (kept once, not in every list).
  constexpr std::size_t kEveryone = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> partners;
  std::vector<std::size_t> from(n + 1, 0);  // per bucket, where its partners begin
  std::vector<std::size_t> bucket_of(n, kEveryone);
  std::size_t buckets = 0;
  // The buckets are met in ascending order, so the first cell of each row around them only moves
  // forward: one cursor a row.
  std::array<std::vector<Cell>::const_iterator, 3> row{cells.cbegin(), cells.cbegin(), cells.cbegin()};
  for (auto run = cells.begin(); run != cells.end();) {
    auto run_end = run;
    while (run_end != cells.end() && run_end->domain == run->domain && run_end->x == run->x &&
           run_end->z == run->z) {
      bucket_of[run_end->index] = buckets;
      ++run_end;
    }
    const std::size_t begin = partners.size();
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      const Cell low{run->domain, run->x + dx, run->z - 1, 0};
      auto& it = row[static_cast<std::size_t>(dx + 1)];
      while (it != cells.cend() && *it < low) ++it;
      for (auto cell = it;
           cell != cells.cend() && cell->domain == low.domain && cell->x == low.x && cell->z <= run->z + 1;
           ++cell) {
        partners.push_back(cell->index);
      }
    }
    std::sort(partners.begin() + static_cast<std::ptrdiff_t>(begin), partners.end());
    from[++buckets] = partners.size();
    run = run_end;
  }

  // Every pair (k, p), k < p, measured once in k's frame, k ascending and p ascending: each body's
  // sum gets its terms in the order of the plain pair scan. A pair surely out of reach is passed
  // over unmeasured (a comparison with NaN is false: a body off the grid is always measured).
  auto pair = [&](std::size_t k, std::size_t p) {
    const double ax = at[p][0] - at[k][0];
    const double az = at[p][1] - at[k][1];
    if (ax * ax + az * az >= reach2) return;
    const Occupant& a = occupants[k];
    const Occupant& b = occupants[p];
    const PairPush m = measure(a, b);
    if (!m.acts) return;
    if (a.pushable) {
      pushes[k][0] -= m.nx * m.s;
      pushes[k][2] -= m.nz * m.s;
    }
    if (b.pushable) {
      pushes[p][0] += m.nx * m.s;
      pushes[p][2] += m.nz * m.s;
    }
  };
  for (std::size_t k = 0; k + 1 < n; ++k) {
    if (bucket_of[k] == kEveryone) {
      for (std::size_t p = k + 1; p < n; ++p) pair(k, p);
      continue;
    }
    // The bucket's partners after k and those off the grid after k, merged in ascending order.
    const auto last = partners.begin() + static_cast<std::ptrdiff_t>(from[bucket_of[k] + 1]);
    auto on_grid_it =
        std::upper_bound(partners.begin() + static_cast<std::ptrdiff_t>(from[bucket_of[k]]), last, k);
    auto off_grid_it = std::upper_bound(off_grid.begin(), off_grid.end(), k);
    while (on_grid_it != last || off_grid_it != off_grid.end()) {
      if (off_grid_it == off_grid.end() || (on_grid_it != last && *on_grid_it < *off_grid_it)) {
        pair(k, *on_grid_it++);
      } else {
        pair(k, *off_grid_it++);
      }
    }
  }
  for (Vec3& push : pushes) cap(push);
  return pushes;
}

}  // namespace ostrel_core::phys::crowd
