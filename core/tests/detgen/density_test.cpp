/*
 * Checks density programs, lists of postfix operations that compile into a Density and then either
 * evaluate over a grid or give an interval for it. The cases follow that path: refusals at compile
 * time, bounds, sample values, the plan that reuses repeated noise, map lookups and the scratch
 * memory kept between calls. Bounds and samples are tested against each other, because a bound is
 * useful only if it holds the samples of its box. Many comparisons are made on the bits, where a
 * signed zero matters.
 */
#include "detgen/density.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "detgen/rng.hpp"
#include "support/alloc_count.hpp"

namespace ostrel_core::detgen::density {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Comparing bits tells -0 from +0, which == treats as equal.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// The error text is read only when compiling failed, and is printed with the test so that a bad
// program explains itself.
Density compile_ok(std::vector<Op> ops) {
  auto d = Density::compile(std::move(ops));
  EXPECT_TRUE(d) << (d ? "" : d.error().message());
  return std::move(*d);
}

// Uses a new Scratch for each call, so no result can lean on buffers an earlier evaluation left
// behind. The output is sized from the grid because a short one is refused.
std::vector<float> eval(const Density& d, const noise::Grid3& g, std::uint64_t seed = 0) {
  std::vector<float> out(noise::sample_count(g));
  Scratch scratch;
  auto r = d.evaluate_with(seed, g, out, scratch);
  EXPECT_TRUE(r);
  return out;
}

// Two calls with the same arguments give operations that are equal bit for bit, which the memo
// tests need in order to find repeats.
Op::Noise noise_op(std::uint64_t stream, float amplitude = 1.0f) {
  Op::Noise n;
  n.stream = stream;
  n.amplitude = amplitude;
  n.options = {3, 0.05f, 2.0f, 0.5f, noise::Shaping::Plain};
  return n;
}

// The samples sit at whole coordinates: chunk 3 on an axis covers 48..63, not 64. The worked
// bounds below depend on that last value.
noise::Grid3 chunk(std::int32_t cx, std::int32_t cy, std::int32_t cz) {
  return {16,
          16,
          16,
          16.0f * static_cast<float>(cx),
          16.0f * static_cast<float>(cy),
          16.0f * static_cast<float>(cz),
          1.0f};
}

// A list of n leaves reduced by n - 1 additions, whose stack peaks at `depth`.
std::vector<Op> deep(std::size_t depth) {
  // All constants are pushed before the first addition, so the stack really reaches `depth`;
  // adding after each push would never hold more than two values. deep(16) is 16 constants and 15
  // additions.
  std::vector<Op> ops;
  for (std::size_t i = 0; i < depth; ++i) ops.push_back(Op::Const{1.0f});
  for (std::size_t i = 1; i < depth; ++i) ops.push_back(Op::Add{});
  return ops;
}

// Pins which refusal is reported when a program has several faults, and both sides of each limit.
// A list of 4096 Abs passes the length limit and fails on its first operation; one more and the
// length is refused before the stack is looked at.
TEST(DensityCompile, RefusalsInOrder) {
  auto noise_with_stretch = [](float s) {
    Op::Noise n = noise_op(1);
    n.stretch = {1.0f, s, 1.0f};
    return n;
  };
  Op::Noise2 nan_gain;
  nan_gain.options.gain = kNaN;
  Op::Contour wild;
  wild.options.frequency = kInf;  // contour values are not tested
  struct Case {
    const char* name;
    std::vector<Op> ops;
    const char* text;  // nullptr: compiles
  };
  const Case cases[] = {
      {"empty", {}, "a density program must have at least one operation"},
      {"4096 ops", std::vector<Op>(4096, Op::Abs{}), "operation 0 wanted 1 values and the stack held 0"},
      {"4097 ops", std::vector<Op>(4097, Op::Abs{}),
       "a density program may hold at most 4096 operations, not 4097"},
      {"lone add", {Op::Add{}}, "operation 0 wanted 2 values and the stack held 0"},
      {"two left", {Op::Const{1}, Op::Const{2}}, "a density program must leave exactly one value, not 2"},
      {"16 deep", deep(16), nullptr},
      {"17 deep", deep(17), "a density program may use at most 16 buffers at once, not 17"},
      {"inf constant",
       {Op::Const{kInf}},
       "a density program may not contain a constant, which is not a finite number"},
      {"NaN stretch",
       {noise_with_stretch(kNaN)},
       "a density program may not contain a noise stretch, which is not a finite number"},
      {"zero stretch", {noise_with_stretch(0.0f)}, "a noise stretch must be greater than zero, not 0"},
      {"negative stretch",
       {noise_with_stretch(-1.5f)},
       "a noise stretch must be greater than zero, not -1.5"},
      {"noise2 gain",
       {nan_gain},
       "a density program may not contain a noise gain, which is not a finite number"},
      {"clamp bound",
       {Op::Const{1}, Op::Clamp{0.0f, kInf}},
       "a density program may not contain a clamp bound, which is not a finite number"},
      {"contour frequency", {wild}, nullptr},
      {"reversed clamp", {Op::Const{1}, Op::Clamp{2.0f, -2.0f}}, nullptr},
      // The first failure met wins: a bad constant before a later underflow, a final depth
      // before the buffer count, an underflow before a bad stretch later on.
      {"constant before underflow",
       {Op::Const{kNaN}, Op::Add{}},
       "a density program may not contain a constant, which is not a finite number"},
      {"depth before buffers",
       [] {
         // On its own this program needs 17 buffers. The added constant also leaves a second value
         // at the end, so both faults hold and the test fixes which one is named.
         auto d = deep(17);
         d.push_back(Op::Const{1});
         return d;
       }(),
       "a density program must leave exactly one value, not 2"},
      {"underflow before stretch",
       {Op::Mul{}, noise_with_stretch(0.0f)},
       "operation 0 wanted 2 values and the stack held 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Density::compile(c.ops);
    if (c.text == nullptr) {
      EXPECT_TRUE(d) << d.error().message();
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.text);
    }
  }
  // 4096 operations compile.
  std::vector<Op> longest{Op::Const{1}};
  // One constant and 4095 Abs reach the limit exactly; Abs replaces the top value, so the stack
  // stays one deep.
  for (int i = 1; i < 4096; ++i) longest.push_back(Op::Abs{});
  EXPECT_EQ(compile_ok(longest).len(), 4096u);
  EXPECT_EQ(compile_ok(deep(16)).depth(), 16u);
}

// The program is 64 - y, and the result is widened on each side by its largest magnitude times
// 2^-12 plus 1e-6. In chunk 3, y is 48..63 and the raw range 1..16, so the margin is 16 / 4096 +
// 1e-6 = 0.00390725 and the low end 0.9960927.
TEST(DensityBounds, WorkedExampleToTheBit) {
  const Density d = compile_ok({Op::Const{64}, Op::Coord{1}, Op::Sub{}});
  struct Case {
    std::int32_t cy;
    float low, high;
    bool solid, empty;
  };
  // Chunk 4 has raw values -15..0, so no sample is positive, yet the margin lifts the high end to
  // 0.0037. It therefore counts as neither solid nor empty: the widening may cost an evaluation
  // but cannot hide a block.
  const Case cases[] = {
      {3, 0.99609274f, 16.003908f, true, false},
      {4, -15.003663f, 0.0036631094f, false, false},
      {5, -31.00757f, -15.992431f, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cy);
    const Interval b = d.bounds(0, chunk(0, c.cy, 0));
    EXPECT_EQ(bits(b.low), bits(c.low));
    EXPECT_EQ(bits(b.high), bits(c.high));
    // A chunk is solid when the low end is above zero and empty when the high end is at or below
    // it; zero itself belongs to empty.
    EXPECT_EQ(b.low > 0.0f, c.solid);
    EXPECT_EQ(b.high <= 0.0f, c.empty);
  }
}

TEST(DensityBounds, ConstantsAndDivision) {
  const auto b1 = compile_ok({Op::Const{1}}).bounds(0, chunk(0, 0, 0));
  EXPECT_EQ(bits(b1.low), bits(0.99975485f));
  EXPECT_EQ(bits(b1.high), bits(1.0002451f));
  // The fixed 1e-6 matters here: a purely relative margin would be zero, and a constant 0 would
  // then be called empty.
  const auto b0 = compile_ok({Op::Const{0}}).bounds(0, chunk(0, 0, 0));
  EXPECT_EQ(b0.low, -1e-6f);
  EXPECT_EQ(b0.high, 1e-6f);
  EXPECT_FALSE(b0.low > 0.0f);
  EXPECT_FALSE(b0.high <= 0.0f);
  // The bound of -1 ends near -0.99975, so a margin this small does not stop a clearly negative
  // field from being called empty.
  EXPECT_TRUE(compile_ok({Op::Const{-1}}).bounds(0, chunk(0, 0, 0)).high <= 0.0f);
  // Division by a field whose bound straddles zero is unbounded.
  const auto div = compile_ok({Op::Const{1}, Op::Coord{0}, Op::Div{}}).bounds(0, chunk(0, 0, 0));
  // x runs over 0..15 in this chunk and so includes 0, which leaves no finite limit for 1 / x.
  EXPECT_EQ(div.low, -kInf);
  EXPECT_EQ(div.high, kInf);
}

TEST(DensityBounds, ClampAbsAndReversedClamp) {
  // x over chunk 0 is 0..15.
  const auto clamped = compile_ok({Op::Coord{0}, Op::Clamp{2.0f, 5.0f}}).bounds(0, chunk(0, 0, 0));
  // Each side widens by 5 * 2^-12 + 1e-6.
  EXPECT_EQ(clamped.low, 2.0f - (5.0f * 0x1p-12f + 1e-6f));
  // The margin follows the result and not the input: 5 is the largest magnitude after the clamp,
  // although x itself reaches 15.
  EXPECT_EQ(clamped.high, 5.0f + (5.0f * 0x1p-12f + 1e-6f));
  // |x - 7| over 0..15 is 0..8: the interval straddles zero.
  const auto abs = compile_ok({Op::Coord{0}, Op::Const{7}, Op::Sub{}, Op::Abs{}}).bounds(0, chunk(0, 0, 0));
  // x - 7 runs from -7 to 8. Taking the magnitudes of the two ends alone would give 7..8 and lose
  // the zero at x = 7.
  EXPECT_EQ(abs.low, 0.0f - (8.0f * 0x1p-12f + 1e-6f));
  EXPECT_EQ(abs.high, 8.0f + (8.0f * 0x1p-12f + 1e-6f));
  // 3..10 stays positive: low is the lesser magnitude.
  const auto pos = compile_ok({Op::Coord{0}, Op::Clamp{3, 10}, Op::Abs{}}).bounds(0, chunk(0, 0, 0));
  EXPECT_EQ(pos.low, 3.0f - (10.0f * 0x1p-12f + 1e-6f));
  // low > high: every sample becomes `high`, and the bound says so.
  const Density reversed = compile_ok({Op::Coord{0}, Op::Clamp{3.0f, -2.0f}});
  // A clamp raises to the low limit first and then cuts to the high one: x = 0 becomes 3 and then
  // -2, and so does x = 15.
  for (float v : eval(reversed, chunk(0, 0, 0))) ASSERT_EQ(v, -2.0f);
  const auto rb = reversed.bounds(0, chunk(0, 0, 0));
  EXPECT_LT(rb.low, -2.0f);
  EXPECT_GT(rb.high, -2.0f);
  // The raw interval is the single point -2, so its width is just the two margins, about 0.00098.
  // It is compared with a tolerance because each end is rounded by itself.
  EXPECT_NEAR(rb.high - rb.low, 2 * (2 * 0x1p-12f + 1e-6f), 1e-6);
}

TEST(DensityEvaluate, SpecialValuesThroughEveryOperation) {
  // inf = 1/0, NaN = 0/0; min and max let a NaN operand lose, abs and clamp keep NaN.
  const Op inf[] = {Op::Const{1}, Op::Const{0}, Op::Div{}};
  // Compiling refuses constants that are not finite, so infinity and NaN have to be made by
  // dividing while the program runs.
  const Op nan[] = {Op::Const{0}, Op::Const{0}, Op::Div{}};
  // Joins the operand programs in order and puts the operation last. The first part is the left
  // operand, which matters for Sub, Div and the ties of Min and Max.
  auto with = [](std::initializer_list<std::span<const Op>> parts, Op last) {
    std::vector<Op> ops;
    for (auto p : parts) ops.insert(ops.end(), p.begin(), p.end());
    ops.push_back(std::move(last));
    return ops;
  };
  const Op two[] = {Op::Const{2}};
  const Op negzero[] = {Op::Const{-0.0f}};
  const Op zero[] = {Op::Const{0.0f}};
  struct Case {
    const char* name;
    std::vector<Op> ops;
    float want;
  };
  // When two operands compare equal the left one is kept, so min(0, -0) is 0 and min(-0, 0) is -0.
  // Swapping the operands in the implementation would pass == and fail here.
  const Case cases[] = {
      {"min NaN 2", with({nan, two}, Op::Min{}), 2.0f},
      {"min 2 NaN", with({two, nan}, Op::Min{}), 2.0f},
      {"max NaN 2", with({nan, two}, Op::Max{}), 2.0f},
      {"min inf 2", with({inf, two}, Op::Min{}), 2.0f},
      {"max inf 2", with({inf, two}, Op::Max{}), kInf},
      {"min 0 -0", with({zero, negzero}, Op::Min{}), 0.0f},
      {"min -0 0", with({negzero, zero}, Op::Min{}), -0.0f},
      {"max -0 0", with({negzero, zero}, Op::Max{}), -0.0f},
      {"add NaN", with({nan, two}, Op::Add{}), kNaN},
      {"inf - inf", with({inf, inf}, Op::Sub{}), kNaN},
      {"0 * inf", with({zero, inf}, Op::Mul{}), kNaN},
      {"2 / -0", with({two, negzero}, Op::Div{}), -kInf},
      {"abs -0", with({negzero}, Op::Abs{}), 0.0f},
      {"abs NaN", with({nan}, Op::Abs{}), kNaN},
      {"clamp inf", with({inf}, Op::Clamp{-1, 1}), 1.0f},
      {"clamp NaN", with({nan}, Op::Clamp{-1, 1}), kNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = eval(compile_ok(c.ops), {2, 1, 1, 0, 0, 0, 1});
    for (float v : out) {
      // NaN equals nothing, itself included, and has many bit patterns, so it is tested by kind
      // and not by its bits.
      if (std::isnan(c.want)) {
        EXPECT_TRUE(std::isnan(v));
      } else {
        EXPECT_EQ(bits(v), bits(c.want));
      }
    }
  }
  // abs clears the sign bit of NaN too.
  const auto abs_nan = eval(compile_ok(with({nan}, Op::Abs{})), {1, 1, 1, 0, 0, 0, 1});
  // The top bit must be 0, so the magnitude has to be taken on the bits; a test such as v < 0 is
  // false for NaN and would leave its sign alone.
  EXPECT_EQ(bits(abs_nan[0]) >> 31, 0u);
}

TEST(DensityEvaluate, CoordinatesFollowTheGridOrder) {
  // The three sizes, origins and axes differ so that a swapped axis shows. The index used below is
  // (1 * 2 + 1) * 3 + 2 = 11, the last sample, where x is -1 + 2 * 0.5 = 0.
  const noise::Grid3 g{3, 2, 2, -1.0f, 10.0f, 100.0f, 0.5f};
  const auto x = eval(compile_ok({Op::Coord{0}}), g);
  const auto y = eval(compile_ok({Op::Coord{1}}), g);
  const auto z = eval(compile_ok({Op::Coord{2}}), g);
  // Index (iz * ny + iy) * nx + ix.
  EXPECT_EQ(x[(1 * 2 + 1) * 3 + 2], 0.0f);
  EXPECT_EQ(y[(1 * 2 + 1) * 3 + 2], 10.5f);
  EXPECT_EQ(z[(1 * 2 + 1) * 3 + 2], 100.5f);
  EXPECT_EQ(x[1], -0.5f);
}

TEST(DensityEvaluate, BufferOneShortIsRefusedUntouched) {
  const Density d = compile_ok({Op::Coord{0}});
  // The fill of 3 is a marker: if the size were checked only after some samples had been written,
  // the loop below would find them.
  std::vector<float> out(4095, 3.0f);
  Scratch scratch;
  const auto r = d.evaluate_with(0, chunk(0, 0, 0), out, scratch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DensityErrorKind::Size);
  EXPECT_EQ(r.error().message(), "buffer holds 4095 samples but the region needs 4096");
  for (float v : out) ASSERT_EQ(v, 3.0f);
  // No samples: success into an empty buffer, even with a vast plane.
  std::vector<float> none;
  // The ground plane nx * nz would be 2^80 columns, which does not fit in 64 bits. As ny is 0
  // there are no samples, so no such plane is needed.
  const std::size_t huge = std::size_t{1} << 40;
  EXPECT_TRUE(compile_ok({Op::Noise2{}}).evaluate_with(0, {huge, 0, huge, 0, 0, 0, 1}, none, scratch));
}

// The noise is seeded with the world seed xor the stream, and the amplitude is applied to the
// finished sum. The expected values come straight from the noise library with that seed.
TEST(DensityEvaluate, NoiseSeedAmplitudeAndStretch) {
  const noise::Grid3 g{4, 4, 4, 3.0f, -9.0f, 17.0f, 2.0f};
  Op::Noise n = noise_op(0xABCDEF, 3.0f);
  n.stretch = {2.0f, 1.0f, 4.0f};
  const auto got = eval(compile_ok({n}), g, 0x1234);
  std::vector<float> want(64);
  const float s[3] = {2.0f, 1.0f, 4.0f};
  ASSERT_TRUE(noise::fill_3d_stretched(0x1234 ^ 0xABCDEF, g, n.options, s, want));
  for (std::size_t k = 0; k < 64; ++k) EXPECT_EQ(got[k], want[k] * 3.0f) << k;
  // An amplitude within 2^-23 of 1 is not applied.
  const auto near_one = eval(compile_ok({noise_op(5, 1.0f + 0x1p-23f)}), g, 9);
  // 1 + 2^-23 is the float right after 1, so multiplying by it could change last bits. Exact
  // equality with the plain fill shows that the step is skipped.
  ASSERT_TRUE(noise::fill_3d(9 ^ 5, g, noise_op(5).options, want));
  EXPECT_EQ(near_one, want);
}

// Ground fields depend on x and z only, so each row of the grid must repeat row iy = 0 of its own
// z slice, bit for bit.
TEST(DensityEvaluate, GroundNoiseAndContourAreTheSameAtEveryY) {
  Op::Noise2 n2;
  n2.stream = 42;
  n2.options = {4, 0.03f, 2.0f, 0.5f, noise::Shaping::Plain};
  Op::Contour contour;
  contour.stream = 42;
  contour.options = n2.options;
  contour.is_signed = true;
  const noise::Grid3 g{6, 5, 4, -33.0f, 70.0f, 12.0f, 1.0f};
  for (const auto& op : {Op(n2), Op(contour)}) {
    const auto out = eval(compile_ok({op}), g, 7);
    for (std::size_t iz = 0; iz < 4; ++iz) {
      for (std::size_t iy = 1; iy < 5; ++iy) {
        for (std::size_t ix = 0; ix < 6; ++ix) {
          ASSERT_EQ(bits(out[(iz * 5 + iy) * 6 + ix]), bits(out[(iz * 5) * 6 + ix]));
        }
      }
    }
  }
  // Noise2 agrees with Noise sampled on y = 0 (amplitude 1, no stretch).
  Op::Noise n3;
  n3.stream = 42;
  n3.options = n2.options;
  // The grid has a single row at y = 0, the plane on which the 3D noise has to agree with the
  // ground noise of the same stream and options.
  const auto flat = eval(compile_ok({n2}), {6, 1, 4, -33.0f, 0.0f, 12.0f, 1.0f}, 7);
  const auto solid = eval(compile_ok({n3}), {6, 1, 4, -33.0f, 0.0f, 12.0f, 1.0f}, 7);
  EXPECT_EQ(flat, solid);
}

TEST(DensityEvaluate, ContourIsTheCappedDistanceToTheZeroLine) {
  Op::Contour c;
  c.stream = 3;
  c.options = {2, 0.01f, 2.0f, 0.5f, noise::Shaping::Plain};
  const noise::Grid3 g{32, 1, 32, -100.0f, 0.0f, 50.0f, 3.0f};
  const auto dist = eval(compile_ok({c}), g, 1);
  c.is_signed = true;
  const auto signed_dist = eval(compile_ok({c}), g, 1);
  // The same stream, options and seed give the field whose zero line the contour measures, so its
  // sign can be checked sample by sample.
  Op::Noise2 n;
  n.stream = 3;
  n.options = c.options;
  const auto field = eval(compile_ok({n}), g, 1);
  for (std::size_t k = 0; k < dist.size(); ++k) {
    ASSERT_GE(dist[k], 0.0f);
    ASSERT_LE(dist[k], 256.0f);
    // The signed form only adds the field's sign to the same distance: below zero it is negated,
    // and a field of exactly zero keeps the positive side.
    ASSERT_EQ(signed_dist[k], field[k] < 0.0f ? -dist[k] : dist[k]);
  }
}

// The first of several equal noises stores its samples in a slot and later ones read them back. A
// noise without a twin gets no slot, so nothing is kept that would not be read. Planning looks at
// the list alone, which is why lists that would not compile, such as {a, a, a}, are fine here.
TEST(DensityMemo, PlansOfThePart) {
  const Op a = noise_op(1), b = noise_op(2);
  Op::Noise2 ground_a;
  ground_a.stream = 1;
  ground_a.options = noise_op(1).options;
  auto kinds = [](const MemoPlan& p) { return p.steps; };
  using K = MemoKind;
  const MemoPlan p1 = plan_memo(std::vector<Op>{a, a, Op::Add{}});
  EXPECT_EQ(kinds(p1), (std::vector<Memo>{{K::Store, 0}, {K::Reuse, 0}, {K::None, 0}}));
  EXPECT_EQ(p1.slots, 1u);
  const MemoPlan p2 = plan_memo(std::vector<Op>{a, b, Op::Add{}, a, Op::Add{}});
  EXPECT_EQ(kinds(p2),
            (std::vector<Memo>{{K::Store, 0}, {K::None, 0}, {K::None, 0}, {K::Reuse, 0}, {K::None, 0}}));
  EXPECT_EQ(p2.slots, 1u);
  const MemoPlan p3 = plan_memo(std::vector<Op>{a, a, a});
  EXPECT_EQ(kinds(p3), (std::vector<Memo>{{K::Store, 0}, {K::Reuse, 0}, {K::Reuse, 0}}));
  EXPECT_EQ(plan_memo(std::vector<Op>{a, b}).slots, 0u);
  // A noise and a noise2 of one stream and options never share; nor do other amplitudes.
  EXPECT_EQ(plan_memo(std::vector<Op>{a, ground_a}).slots, 0u);
  EXPECT_EQ(plan_memo(std::vector<Op>{a, noise_op(1, 2.0f)}).slots, 0u);
  // Bit for bit: -0 and +0 amplitudes differ.
  EXPECT_EQ(plan_memo(std::vector<Op>{noise_op(1, 0.0f), noise_op(1, -0.0f)}).slots, 0u);
  // Two pairs get slots in order of first use.
  const MemoPlan p4 = plan_memo(std::vector<Op>{b, a, a, b});
  // `b` appears first and takes slot 0, although the pair of `a` is complete before it.
  EXPECT_EQ(kinds(p4), (std::vector<Memo>{{K::Store, 0}, {K::Store, 1}, {K::Reuse, 1}, {K::Reuse, 0}}));
}

// The stored samples must be unaffected by work done on the first buffer, or a - a would not be 0
// everywhere. Adding a value to itself is exact in floating point, so the sum can be compared with
// 2 * a without a tolerance.
TEST(DensityMemo, ReusedNoiseEqualsComputedNoise) {
  const Op a = noise_op(9, 2.0f);
  const Density twice = compile_ok({a, a, Op::Sub{}});
  EXPECT_EQ(twice.plan().slots, 1u);
  for (float v : eval(twice, chunk(1, -2, 3), 5)) ASSERT_EQ(v, 0.0f);
  const Density once = compile_ok({a, Op::Const{2}, Op::Mul{}});
  const Density sum = compile_ok({a, a, Op::Add{}});
  EXPECT_EQ(eval(sum, chunk(1, -2, 3), 5), eval(once, chunk(1, -2, 3), 5));
}

// Programs are the same when their operations match bit for bit, whichever Density holds them.
// Maps are compared by which snapshot they point to, so a copy with equal samples still counts as
// another program.
TEST(DensityMemo, SameProgramIsBitForBit) {
  auto m = std::make_shared<map::Map>(*map::Map::create(4, 1, 0, 0));
  auto copy = std::make_shared<map::Map>(*m);  // the same samples, another snapshot
  Op::Contour contour;
  contour.stream = 3;
  const std::vector<Op> base = {
      Op::Const{1.5f}, Op::Coord{1}, Op::Sub{},     noise_op(4), Op::Add{},
      contour,         Op::Max{},    map_lookup(m), Op::Min{},   Op::Clamp{-2.0f, 2.0f},
      Op::Abs{}};
  const Density d = compile_ok(base);
  EXPECT_TRUE(d.same_program(compile_ok(base)));  // compiled apart from the same operations
  struct Case {
    const char* name;
    std::size_t at;  // the operation replaced
    Op with;
  };
  Op::Contour is_signed = contour;
  is_signed.is_signed = true;
  // Each replacement takes and leaves as many values as the operation it stands in for, so the
  // changed list still compiles and only the comparison can tell the two apart.
  const Case cases[] = {
      {"-0 constant", 0, Op::Const{-0.0f}},
      {"another axis", 1, Op::Coord{0}},
      {"add for sub", 2, Op::Add{}},
      {"another stream", 3, noise_op(5)},
      {"another amplitude", 3, noise_op(4, 2.0f)},
      {"signed contour", 5, is_signed},
      {"min for max", 6, Op::Min{}},
      {"an equal map", 7, map_lookup(copy)},
      {"another bound", 9, Op::Clamp{-2.0f, 3.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Op> ops = base;
    ops[c.at] = c.with;
    const Density other = compile_ok(ops);
    // Asked both ways round, since a comparison that looks at one program's length or fields only
    // could pass in one direction.
    EXPECT_FALSE(d.same_program(other));
    EXPECT_FALSE(other.same_program(d));
  }
  // A program that is the other's start is not the same program.
  EXPECT_FALSE(d.same_program(compile_ok({Op::Const{1.5f}})));
  EXPECT_FALSE(compile_ok({Op::Const{1.5f}}).same_program(d));
}

TEST(DensityMap, LookupFloorsPositionsAndIgnoresY) {
  auto m = std::make_shared<map::Map>(*map::Map::create(4, 2, -4, 0));
  // Each sample holds its own index, so reading a wrong one changes the value.
  for (std::size_t k = 0; k < 16; ++k) m->samples[k] = static_cast<float>(k);
  const Density d = compile_ok({map_lookup(m)});
  // The x positions are -4.5, -3.5 and -2.5, which floor to -5, -4 and -3. Cutting toward zero
  // would give -4, -3 and -2 instead.
  const noise::Grid3 g{3, 2, 1, -4.5f, 50.0f, 0.0f, 1.0f};
  const auto out = eval(d, g);
  // x -4.5 floors to -5, before the map's edge: sample (0, 0).
  EXPECT_EQ(out[0], m->sample(-5, 0));
  EXPECT_EQ(out[1], m->sample(-4, 0));
  EXPECT_EQ(out[2], m->sample(-3, 0));
  // The grid has two rows of three, so k + 3 is the same column one block higher.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k], out[k + 3]);
}

// Ordinary minimum and maximum tests are false for NaN and would pass over it, giving a finite
// bound that such a sample does not obey. The map's bound therefore opens to both infinities, and
// adding 10 leaves it open.
TEST(DensityMap, NaNSampleMakesTheBoundUnbounded) {
  auto m = std::make_shared<map::Map>(*map::Map::create(8, 1, 0, 0));
  m->samples.assign(64, -5.0f);
  const Density clean = compile_ok({map_lookup(m)});
  EXPECT_TRUE(clean.bounds(0, chunk(0, 0, 0)).high <= 0.0f);  // all empty
  auto with_nan = std::make_shared<map::Map>(*m);
  // Index 60 is x = 4, z = 7 in a map 8 wide. The evaluation grid below is 8 wide and one row
  // high, so the same index finds it again.
  with_nan->samples[60] = kNaN;
  const Density dirty = compile_ok({map_lookup(with_nan), Op::Const{10}, Op::Add{}});
  const auto b = dirty.bounds(0, chunk(0, 0, 0));
  EXPECT_EQ(b.low, -kInf);
  EXPECT_EQ(b.high, kInf);
  // Evaluation gives NaN where the interpolation reads the NaN sample.
  const auto out = eval(dirty, {8, 1, 8, 0, 0, 0, 1});
  EXPECT_TRUE(std::isnan(out[60]));
}

// Every sampled value lies inside the bound of its box.
TEST(DensityBounds, HoldEverySampleOfRandomBoxes) {
  // The generator has a fixed seed, so a failing box number names the same box on the next run.
  rng::StreamRng r(0xB0B, {0, 0, 0}, "boxes");
  auto uniform = [&](float lo, float hi) { return lo + (hi - lo) * r.next_f32(); };
  // Negative, zero and larger than 1 gains are all tried in turn, as a bound on the sum of octaves
  // has to use the gain's size and not its sign.
  const float gains[] = {0.5f, -1.0f, -0.5f, 0.0f, 1.3f};
  std::size_t points = 0;
  Scratch scratch;
  // Each box adds 8 * 8 * 8 = 512 points, so the loop ends after 196 boxes.
  for (int box = 0; points < 100000; ++box) {
    Op::Noise n = noise_op(r.next_u64());
    n.options.octaves = 1 + static_cast<std::uint32_t>(r.below(6));
    n.options.gain = gains[box % 5];
    n.options.frequency = uniform(0.005f, 0.3f);
    n.options.shaping = static_cast<noise::Shaping>(r.below(3));
    // Braced values are worked out from left to right, so the draws come in a fixed order; as
    // arguments of a function call their order would be up to the compiler.
    n.stretch = {uniform(0.5f, 3.0f), uniform(0.5f, 3.0f), uniform(0.5f, 3.0f)};
    Op::Noise2 n2;
    n2.stream = r.next_u64();
    n2.options = n.options;
    n2.amplitude = uniform(-4.0f, 4.0f);
    // `n` is used twice so that the stored noise is covered too, and the y term makes the bound
    // depend on where the box lies. A NaN sample would fail both comparisons below.
    const Density d = compile_ok(
        {n, n2, Op::Mul{}, Op::Coord{1}, Op::Const{0.1f}, Op::Mul{}, Op::Sub{}, Op::Abs{}, n, Op::Max{}});
    const noise::Grid3 g{
        8, 8, 8, uniform(-5000, 5000), uniform(-300, 300), uniform(-5000, 5000), uniform(0.1f, 6.0f)};
    const auto b = d.bounds(77, g);
    std::vector<float> out(512);
    ASSERT_TRUE(d.evaluate_with(77, g, out, scratch));
    for (float v : out) {
      ASSERT_LE(b.low, v) << "box " << box;
      ASSERT_GE(b.high, v) << "box " << box;
    }
    points += out.size();
  }
}

TEST(DensityScratch, GrowKeepsValuesAndCuts) {
  Scratch s;
  auto two = s.grow(2, 10);
  ASSERT_EQ(two.size(), 2u);
  for (const auto& b : two) EXPECT_EQ(b, std::vector<float>(10, 0.0f));
  // Index 3 is the last one left after the cut to four samples, so the value must still be there.
  two[0][3] = 5.0f;
  auto one = s.grow(1, 4);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (std::vector<float>{0, 0, 0, 5}));
  // Asking for one buffer touches only the first, so the second still has its ten samples and its
  // memory.
  EXPECT_EQ(s.grow(2, 10)[1].size(), 10u);  // the second was left at ten
  EXPECT_TRUE(s.grow(0, 10).empty());
}

TEST(DensityScratch, KeptScratchAllocatesNothingAfterTheFirstEvaluation) {
  auto m = std::make_shared<map::Map>(*map::Map::create(64, 1, -32, -32));
  Op::Contour c;
  c.stream = 4;
  // The program brings together a repeated noise, ground noise, a contour and a map, so that their
  // working memory is all covered by the count.
  const Density d = compile_ok({noise_op(1), noise_op(1), Op::Add{}, Op::Noise2{}, Op::Mul{}, c, Op::Sub{},
                                map_lookup(m), Op::Max{}, Op::Coord{1}, Op::Sub{}});
  const noise::Grid3 lattice{18, 18, 18, 0, 0, 0, 1};
  std::vector<float> a(4096), b(5832);
  Scratch scratch;
  // Both sizes are run before the watch starts: 4096 samples, then 18 * 18 * 18 = 5832. From then
  // on, going back to the smaller size must keep the larger memory, or each switch in the loop
  // would allocate again.
  ASSERT_TRUE(d.evaluate_with(1, chunk(0, 0, 0), a, scratch));
  ASSERT_TRUE(d.evaluate_with(1, lattice, b, scratch));
  test::AllocationWatch watch;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(d.evaluate_with(1, chunk(i, 1, 0), a, scratch));
    ASSERT_TRUE(d.evaluate_with(1, lattice, b, scratch));
    // Bounds are asked for inside the watched part as well, so they too must manage without
    // allocating.
    EXPECT_LT(d.bounds(1, chunk(i, 0, 0)).low, d.bounds(1, chunk(i, 0, 0)).high);
  }
  EXPECT_EQ(watch.count(), 0u);
}

}  // namespace
}  // namespace ostrel_core::detgen::density
