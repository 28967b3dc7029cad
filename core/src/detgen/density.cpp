/*
 * Checks postfix density programs, plans which noise results they can share, and prices their
 * evaluation. Density::compile is the way in: it walks the operations while counting stack depth,
 * asks plan_memo for the sharing plan, and passes both to the constructor, which adds up cost per
 * sample and per column. work later scales those sums to a grid. Scratch keeps sample buffers
 * between uses.
 */
#include "detgen/density.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "base/num.hpp"
#include "detgen/fp.hpp"

namespace ostrel_core::detgen::density {
namespace {

// The key by which plan_memo compares noise operations, bit for bit.
struct Identity {
  std::uint8_t kind;  // 1 Noise, 2 Contour, 3 Noise2
  std::uint32_t octaves;
  std::uint8_t shaping;
  std::uint32_t frequency, lacunarity, gain;
  std::uint32_t fifth;  // amplitude, or the contour's signed flag
  std::uint64_t stream;
  std::uint32_t sx, sy, sz;  // stretch; 0 for Contour and Noise2
  friend bool operator==(const Identity&, const Identity&) = default;
};

// Floats are stored as their bits, so 0.0 and -0.0 count as different. That can only cost a second
// computation, while treating unequal inputs as equal would share a wrong result.
Identity identity(std::uint8_t kind, const noise::NoiseOptions& o, std::uint32_t fifth, std::uint64_t stream,
                  std::array<float, 3> stretch) {
  return {kind,
          o.octaves,
          static_cast<std::uint8_t>(o.shaping),
          fp::bits(o.frequency),
          fp::bits(o.lacunarity),
          fp::bits(o.gain),
          fifth,
          stream,
          fp::bits(stretch[0]),
          fp::bits(stretch[1]),
          fp::bits(stretch[2])};
}

// Operations without an identity get nullopt, which keeps them out of the memo.
std::optional<Identity> identity_of(const Op& op) {
  if (const auto* n = std::get_if<Op::Noise>(&op.v)) {
    return identity(1, n->options, fp::bits(n->amplitude), n->stream, n->stretch);
  }
  if (const auto* c = std::get_if<Op::Contour>(&op.v)) {
    return identity(2, c->options, c->is_signed ? 1u : 0u, c->stream, {0.0f, 0.0f, 0.0f});
  }
  if (const auto* n2 = std::get_if<Op::Noise2>(&op.v)) {
    return identity(3, n2->options, fp::bits(n2->amplitude), n2->stream, {0.0f, 0.0f, 0.0f});
  }
  return std::nullopt;
}

// The tags are compared first because the std::get below needs both operations to hold the same
// alternative.
bool same_op(const Op& a, const Op& b) {
  if (a.tag() != b.tag()) return false;
  if (const auto id = identity_of(a)) return id == identity_of(b);
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v);
        if constexpr (std::is_same_v<T, Op::Const>) {
          return fp::bits(x.value) == fp::bits(y.value);
        } else if constexpr (std::is_same_v<T, Op::Coord>) {
          return x.axis == y.axis;
        } else if constexpr (std::is_same_v<T, Op::MapLookup>) {
          // Compares the pointers, so two snapshots with equal samples still count as different
          // maps.
          return x.map == y.map;
        } else if constexpr (std::is_same_v<T, Op::Clamp>) {
          return fp::bits(x.low) == fp::bits(y.low) && fp::bits(x.high) == fp::bits(y.high);
        } else {
          return true;  // the operators: the tag is all they hold
        }
      },
      a.v);
}

DensityError not_finite(std::string_view what) {
  DensityError e{DensityErrorKind::NotFinite};
  e.what = what;
  return e;
}

// The first value of the operation that is infinite or NaN, in the order the checks name them.
std::optional<DensityError> check_finite(const Op& op) {
  auto bad = [](float v) { return !std::isfinite(v); };
  if (const auto* c = std::get_if<Op::Const>(&op.v)) {
    if (bad(c->value)) return not_finite("a constant");
  } else if (const auto* n = std::get_if<Op::Noise>(&op.v)) {
    if (bad(n->amplitude)) return not_finite("a noise amplitude");
    if (bad(n->options.frequency)) return not_finite("a noise frequency");
    if (bad(n->options.lacunarity)) return not_finite("a noise lacunarity");
    if (bad(n->options.gain)) return not_finite("a noise gain");
    for (float s : n->stretch) {
      if (bad(s)) return not_finite("a noise stretch");
    }
  } else if (const auto* n2 = std::get_if<Op::Noise2>(&op.v)) {
    if (bad(n2->amplitude)) return not_finite("a noise amplitude");
    if (bad(n2->options.frequency)) return not_finite("a noise frequency");
    if (bad(n2->options.lacunarity)) return not_finite("a noise lacunarity");
    if (bad(n2->options.gain)) return not_finite("a noise gain");
  } else if (const auto* cl = std::get_if<Op::Clamp>(&op.v)) {
    if (bad(cl->low) || bad(cl->high)) return not_finite("a clamp bound");
  }
  return std::nullopt;
}

}  // namespace

std::string DensityError::message() const {
  switch (kind) {
    case DensityErrorKind::TooManyOps:
      return fmt::format("a density program may hold at most {} operations, not {}", kMaxOps, count);
    case DensityErrorKind::TooManyBuffers:
      return fmt::format("a density program may use at most {} buffers at once, not {}", kMaxBuffers, count);
    case DensityErrorKind::StackUnderflow:
      return fmt::format("operation {} wanted {} values and the stack held {}", index, wanted, held);
    case DensityErrorKind::LeftOver:
      return fmt::format("a density program must leave exactly one value, not {}", count);
    case DensityErrorKind::Empty:
      return "a density program must have at least one operation";
    case DensityErrorKind::NotFinite:
      return fmt::format("a density program may not contain {}, which is not a finite number", what);
    case DensityErrorKind::BadStretch:
      return fmt::format("a noise stretch must be greater than zero, not {}", num::format_number(stretch));
    case DensityErrorKind::Size:
      return size.message();
  }
  return "density error";
}

// The range starts inverted, at +infinity and -infinity, so the first number sets both ends; a map
// without samples keeps it inverted. `snapshot` must not be null, and it is moved only after the
// loop has read it.
Op map_lookup(std::shared_ptr<const map::Map> snapshot) {
  Op::MapLookup m;
  m.low = std::numeric_limits<float>::infinity();
  m.high = -m.low;
  for (float v : snapshot->samples) {
    m.low = fp::min_num(m.low, v);
    m.high = fp::max_num(m.high, v);
    m.holds_nan = m.holds_nan || std::isnan(v);
  }
  m.map = std::move(snapshot);
  return Op(std::move(m));
}

// Marks the first of several identical noise operations Store and the later ones Reuse, while one
// that occurs once keeps the default step. For noises A, B, A the steps are Store in slot 0,
// default, Reuse of slot 0, and one slot is needed.
MemoPlan plan_memo(std::span<const Op> ops) {
  MemoPlan plan;
  plan.steps.assign(ops.size(), Memo{});
  std::vector<std::optional<Identity>> ids;
  ids.reserve(ops.size());
  for (const Op& op : ops) ids.push_back(identity_of(op));
  std::vector<Identity> slots;
  for (std::size_t j = 0; j < ops.size(); ++j) {
    if (!ids[j]) continue;
    // Kept fields are looked up first, so a third occurrence reuses the slot and doesn't open a
    // second one.
    const auto kept = std::find(slots.begin(), slots.end(), *ids[j]);
    if (kept != slots.end()) {
      plan.steps[j] = {MemoKind::Reuse, static_cast<std::size_t>(kept - slots.begin())};
      continue;
    }
    const bool used_later = std::any_of(ids.begin() + static_cast<std::ptrdiff_t>(j) + 1, ids.end(),
                                        [&](const std::optional<Identity>& id) { return id == ids[j]; });
    if (used_later) {
      // The slot number is the list's size before the push, so slots run from 0 without gaps.
      plan.steps[j] = {MemoKind::Store, slots.size()};
      slots.push_back(*ids[j]);
    }
  }
  plan.slots = slots.size();
  return plan;
}

// The list grows but does not shrink, and buffers past `count` are left alone. resize zeroes only
// added elements, so earlier values can remain and a caller must write before it reads. The
// returned span is good until the list next grows.
std::span<std::vector<float>> Scratch::grow_list(std::vector<std::vector<float>>& list, std::size_t count,
                                                 std::size_t n) {
  while (list.size() < count) list.emplace_back(n, 0.0f);
  for (std::size_t i = 0; i < count; ++i) list[i].resize(n, 0.0f);
  return std::span(list.data(), count);
}

std::span<std::vector<float>> Scratch::grow(std::size_t count, std::size_t n) {
  return grow_list(stack_, count, n);
}

namespace {

// A sum that would overflow stays at the maximum, so a huge grid cannot wrap round to a small
// cost. The test subtracts from the maximum because adding first could itself wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}
// The check on `a` also guards the division.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}
// Zero octaves are priced as one, and counts above the limit as the limit.
std::uint64_t octave_work(const noise::NoiseOptions& o) {
  return std::uint64_t{std::clamp<std::uint32_t>(o.octaves, 1, noise::kMaxOctaves)} * kNoiseOctaveWork;
}

}  // namespace

Density::Density(std::vector<Op> ops, MemoPlan plan, std::size_t depth)
    : ops_(std::move(ops)), plan_(std::move(plan)), depth_(depth) {
  // Every operation writes each sample once; a noise field computed (not taken from the memo)
  // adds its octaves, at each sample or, for the ground plane, at each column (a contour reads
  // five planes).
  for (std::size_t k = 0; k < ops_.size(); ++k) {
    per_sample_ += 1;
    // Bounds costs are added before the test for Reuse, so a repeated noise pays for its bounds
    // each time even when its samples come from the memo.
    bounds_work_ += kOpStartWork;
    std::visit(
        [&](const auto& alt) {
          using T = std::decay_t<decltype(alt)>;
          if constexpr (std::is_same_v<T, Op::Noise> || std::is_same_v<T, Op::Noise2>) {
            // Dividing by kNoiseOctaveWork turns the work back into the clamped octave count.
            bounds_work_ += octave_work(alt.options) / kNoiseOctaveWork * kBoundsOctaveWork;
          } else if constexpr (std::is_same_v<T, Op::MapLookup>) {
            bounds_work_ += kBoundsMapWork;
          }
        },
        ops_[k].v);
    // A reused field costs only the one write per sample added above.
    if (plan_.steps[k].kind == MemoKind::Reuse) continue;
    std::visit(
        [&](const auto& alt) {
          using T = std::decay_t<decltype(alt)>;
          if constexpr (std::is_same_v<T, Op::Noise>) {
            per_sample_ += octave_work(alt.options);
          } else if constexpr (std::is_same_v<T, Op::Noise2>) {
            per_column_ += octave_work(alt.options) + 1;
          } else if constexpr (std::is_same_v<T, Op::Contour>) {
            per_column_ += 5 * octave_work(alt.options) + 8;
          } else if constexpr (std::is_same_v<T, Op::MapLookup>) {
            per_column_ += 2;
          }
        },
        ops_[k].v);
  }
}

// Rows are priced in whole groups of four samples: nx = 18 counts as 20, so an 18 x 18 x 18 grid
// has 6480 samples and 360 columns. An empty grid still costs the start of each operation.
std::uint64_t Density::work(const noise::Grid3& grid) const {
  const std::uint64_t samples =
      saturating_mul(saturating_mul((std::uint64_t{grid.nx} + 3) / 4 * 4, grid.ny), grid.nz);
  const std::uint64_t columns = saturating_mul((std::uint64_t{grid.nx} + 3) / 4 * 4, grid.nz);
  return saturating_add(
      saturating_add(saturating_mul(samples, per_sample_), saturating_mul(columns, per_column_)),
      ops_.size() * kOpStartWork);
}

// Comparing the operations is enough, since compile derives the plan, the depth and the costs from
// them.
bool Density::same_program(const Density& other) const {
  return std::equal(ops_.begin(), ops_.end(), other.ops_.begin(), other.ops_.end(), same_op);
}

// Returns the first problem found, so the order of the checks decides which error is reported.
// Size is checked before the walk, which also limits plan_memo's nested searches.
std::expected<Density, DensityError> Density::compile(std::vector<Op> ops) {
  if (ops.empty()) return std::unexpected(DensityError{DensityErrorKind::Empty});
  if (ops.size() > kMaxOps) {
    DensityError e{DensityErrorKind::TooManyOps};
    e.count = ops.size();
    return std::unexpected(e);
  }
  std::size_t d = 0;
  std::size_t peak = 0;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const Op& op = ops[k];
    if (auto e = check_finite(op)) return std::unexpected(*e);
    const std::size_t want = op.pops();
    // Must come before the subtraction below: `d` is unsigned and would wrap.
    if (d < want) {
      DensityError e{DensityErrorKind::StackUnderflow};
      e.index = k;
      e.wanted = want;
      e.held = d;
      return std::unexpected(e);
    }
    // An operation takes its operands and leaves one value. For constant, coordinate, subtract,
    // noise, add, the depth goes 1, 2, 1, 2, 1, so the peak is 2 and one value remains.
    d = d - want + 1;
    if (const auto* n = std::get_if<Op::Noise>(&op.v)) {
      for (float s : n->stretch) {
        // Rejects zero and negative stretches; infinite and NaN ones were refused by check_finite.
        if (!(s > 0.0f)) {
          DensityError e{DensityErrorKind::BadStretch};
          e.stretch = s;
          return std::unexpected(e);
        }
      }
    }
    peak = std::max(peak, d);
  }
  if (d != 1) {
    DensityError e{DensityErrorKind::LeftOver};
    e.count = d;
    return std::unexpected(e);
  }
  // Tested after the walk, so `count` gives the whole program's peak and not the depth at which
  // the limit was first passed.
  if (peak > kMaxBuffers) {
    DensityError e{DensityErrorKind::TooManyBuffers};
    e.count = peak;
    return std::unexpected(e);
  }
  // The plan has to be made while `ops` still holds the program, before it is moved into the
  // result.
  MemoPlan plan = plan_memo(ops);
  return Density(std::move(ops), std::move(plan), peak);
}

}  // namespace ostrel_core::detgen::density
