/*
 * Builds a plan entry by entry, reads it back and checks it. set stores each material name once in
 * palette and packs the position into a single index, which unpacked splits again. damage tests
 * the indices and palette references of a plan that was not built here; unpacked relies on them
 * and tests nothing itself.
 */
#include "building/plan.hpp"

#include <fmt/format.h>

#include <bit>

#include "world/block.hpp"

namespace ostrel_core::plan {

std::string Unsaved::message() const {
  switch (kind) {
    case Kind::TooMany:
      return fmt::format("mod `{}`: plans are full ({} plans of {})", mod_id, have, quota);
    case Kind::TooBig:
      return fmt::format("mod `{}`: plans are full ({} bytes of {})", mod_id, have, quota);
    case Kind::Failed:
      break;
  }
  return "not saved";
}

std::string PlanError::message() const {
  switch (kind) {
    case PlanErrorKind::TooBig:
      return "too big";
    case PlanErrorKind::TooManyBlocks:
      return "too many blocks";
    case PlanErrorKind::OutOfBounds:
      // The text is deliberately coarse; the position and extents remain available in the error's
      // fields.
      return "refused";
    case PlanErrorKind::PaletteFull:
      return "refused";
    case PlanErrorKind::NoWorld:
      return "no world";
    case PlanErrorKind::NotLoaded:
      return "not loaded";
  }
  return "refused";
}

std::expected<void, PlanError> Plan::set(std::uint16_t x, std::uint16_t y, std::uint16_t z,
                                         std::string_view name, std::uint32_t mask) {
  if (x >= w || y >= h || z >= d) {
    return std::unexpected(
        PlanError{.kind = PlanErrorKind::OutOfBounds, .x = x, .y = y, .z = z, .w = w, .h = h, .d = d});
  }
  // Higher bits go before the zero test, so a mask made only of them adds neither an entry nor a
  // name.
  mask &= block::kOccupancyFull;
  if (mask == 0) return {};
  // Both limits are tested before anything is appended, so a refused call leaves the plan
  // unchanged.
  if (cells.size() >= kMaxCells) return std::unexpected(PlanError{.kind = PlanErrorKind::TooManyBlocks});
  std::size_t entry = 0;
  while (entry < palette.size() && palette[entry] != name) ++entry;
  if (entry == palette.size()) {
    // With at most 65,536 names the largest entry number is 65,535, which just fits the 16-bit
    // field.
    if (palette.size() >= kMaxPalette) return std::unexpected(PlanError{.kind = PlanErrorKind::PaletteFull});
    palette.emplace_back(name);
  }
  const std::uint32_t index = x + std::uint32_t{w} * (y + std::uint32_t{h} * z);
  cells.push_back({index, static_cast<std::uint16_t>(entry), mask});
  return {};
}

std::map<std::string, std::uint32_t> Plan::tally() const {
  std::map<std::string, std::uint32_t> out;
  for (const auto& c : cells) {
    if (c.palette >= palette.size()) continue;
    auto& total = out[palette[c.palette]];
    // Summed in 64 bits so that passing the 32-bit limit is noticed and capped instead of
    // wrapping.
    const std::uint64_t sum = std::uint64_t{total} + block::mask_cells(c.mask);
    total = sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
  }
  return out;
}

PlanCell Plan::unpacked(std::size_t i) const {
  const PlanEntry& e = cells[i];
  const std::uint32_t wh = std::uint32_t{w} * h;
  // Example: w 4, h 3, index 21: x = 21 % 4 = 1, y = 5 % 3 = 2, z = 21 / 12 = 1.
  return {static_cast<std::uint16_t>(e.index % w), static_cast<std::uint16_t>(e.index / w % h),
          static_cast<std::uint16_t>(e.index / wh), e.palette, e.mask};
}

std::optional<std::string> Plan::damage() const {
  if (w > kMaxExtent || h > kMaxExtent || d > kMaxExtent) {
    return fmt::format("extents {} x {} x {} pass {}", w, h, d, kMaxExtent);
  }
  if (cells.size() > kMaxCells) return fmt::format("{} cell entries pass {}", cells.size(), kMaxCells);
  if (palette.size() > kMaxPalette) return fmt::format("{} names pass {}", palette.size(), kMaxPalette);
  // The extents were checked first, so this is at most 64 * 64 * 64 = 262,144 and cannot overflow.
  const std::uint32_t volume = std::uint32_t{w} * h * d;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // A zero extent makes the volume 0 and any entry fails here, so a plan that passes with
    // entries has the non-zero w and h that unpacked divides by.
    if (cells[i].index >= volume) {
      return fmt::format("entry {} lies at index {}, outside a box of {} blocks", i, cells[i].index, volume);
    }
    if (cells[i].palette >= palette.size()) {
      return fmt::format("entry {} names palette entry {} of {}", i, cells[i].palette, palette.size());
    }
  }
  return std::nullopt;
}

}  // namespace ostrel_core::plan
