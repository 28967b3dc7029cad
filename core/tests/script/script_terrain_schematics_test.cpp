// game.schematic, game.schematic_shapes and game.stamp_schematic over a fake plan stamper.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "building/plan.hpp"
#include "domain/domain.hpp"
#include "script/lua_vm/slots.hpp"
#include "script/runtime_fakes.hpp"
#include "script/terrain_lua.hpp"

namespace ostrel_core::script::lua_vm {
namespace {

using detgen::buffer::StampBlock;
using test::run;

// Filled in by entry() through text replacement. The literal braces around dx, dy, dz, material,
// mask would be read as a replacement field by fmt, so this must not be passed to fmt::format as
// it stands.
constexpr const char* kEntry =
    "error: schematic: every block is `{dx, dy, dz, material, mask}`; entry {} ({}) is missing or not an "
    "integer";

// Builds the refusal for entry k, counted from 1 as in Lua, of a block: entry(3, "dz") ends in
// "entry 3 (dz) is missing or not an integer".
std::string entry(int k, const char* name) {
  std::string t = kEntry;
  // Searching for an opening brace directly followed by a closing one skips the braces of the
  // block layout earlier in the text, which have names between them.
  t.replace(t.find("{}"), 2, std::to_string(k));
  // The first placeholder is gone by now and digits hold no braces, so the same search finds the
  // second one. Swapping the two lines would put the name where the number belongs.
  t.replace(t.find("{}"), 2, name);
  return t;
}

// Reads the block list of a schematic kept in a global of mod "m". The result is a reference into
// the handle's own schematic, so the engine and the global must outlive its use.
const std::vector<StampBlock>& blocks_of(LuaVm& vm, const char* name) {
  // Static, so the reference returned for a missing handle stays valid after the call. A missing
  // handle then shows up as a mismatch against an empty list rather than a null dereference.
  static const std::vector<StampBlock> kNone;
  const auto* h = test::handle<SchematicHandle>(vm, "m", name);
  return h == nullptr ? kNone : h->schematic->blocks;
}

// The table covers what game.schematic accepts and refuses, a fresh engine for each row; the part
// after it reads the bounds computed from an accepted list.
TEST(SchematicScript, Blocks) {
  struct Case {
    const char* name;
    const char* code;
    // Owned, because entry() returns a temporary string: a plain pointer into it would dangle once
    // the table is built.
    std::string want;
  };
  // The limits are tried at their edges. 0x7FFFFFF is bits 0 to 26, the full mask, and 0x8000000
  // is bit 27, the first one beyond. Material 65536 is one above the 16-bit range, and dz -257 is
  // one past the reach of 256. In the row with both dx and mask nil the mask is named, so the mask
  // is looked at before the offsets. A whole float such as 2.0 counts as an integer; 0.5, 4.5 and
  // NaN do not.
  const Case cases[] = {
      {"one whole block", "return game.schematic({{0, 0, 0, 5, 0x7FFFFFF}}):len()", "1"},
      {"mask 0", "return game.schematic({{0, 0, 0, 5, 0}})",
       "error: schematic: a block's mask is a 27-bit cell mask, at least one cell"},
      {"mask beyond the cells", "return game.schematic({{0, 0, 0, 5, 0x8000000}})",
       "error: schematic: a block's mask is a 27-bit cell mask, at least one cell"},
      {"mask missing before dx", "return game.schematic({{nil, 0, 0, 5}})", entry(5, "mask")},
      {"dx a text", "return game.schematic({{'a', 0, 0, 5, 1}})", entry(1, "dx")},
      {"dz missing", "return game.schematic({{0, 0, nil, 5, 1}})", entry(3, "dz")},
      {"offset beyond 32 bits", "return game.schematic({{0, 2^31, 0, 5, 1}})", entry(2, "dy")},
      {"material above 65535", "return game.schematic({{0, 0, 0, 65536, 1}})", entry(4, "material")},
      {"negative material", "return game.schematic({{0, 0, 0, -1, 1}})", entry(4, "material")},
      {"fractional offset", "return game.schematic({{0.5, 0, 0, 5, 1}})", entry(1, "dx")},
      {"fractional material", "return game.schematic({{0, 0, 0, 4.5, 1}})", entry(4, "material")},
      {"fractional mask", "return game.schematic({{0, 0, 0, 5, 1.5}})", entry(5, "mask")},
      {"NaN offset", "return game.schematic({{0, 0, 0/0, 5, 1}})", entry(3, "dz")},
      {"whole float offset", "return game.schematic({{2.0, 0, 0, 5, 1}}):len()", "1"},
      {"beyond the reach", "return game.schematic({{0, 0, 0, 1, 1}, {0, 0, -257, 1, 1}})",
       "error: schematic: block 2 lies more than 256 blocks from the root"},
      {"no blocks", "return game.schematic({})", "error: schematic: no blocks"},
      {"first entry nil", "return game.schematic({nil, {0, 0, 0, 1, 1}})", "error: schematic: no blocks"},
      {"entry not a table", "return game.schematic({5})",
       "error: schematic: bad block 1 (expected table, got integer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = test::make_engine();
    EXPECT_EQ(run(vm, "m", c.code), c.want);
  }
  auto vm = test::make_engine();
  ASSERT_EQ(run(vm, "m", "s = game.schematic({{-3, 2, 1, 4, 1}, {2, 5, -7, 4, 3}}) return s:len()"), "2");
  const auto* s = test::handle<SchematicHandle>(vm, "m", "s");
  // Reach is the largest distance from the root on the axis, whatever its sign: the dx values -3
  // and 2 give 3, the dz values 1 and -7 give 7.
  EXPECT_EQ(s->schematic->reach_x, 3);
  EXPECT_EQ(s->schematic->reach_z, 7);
  // The dy values are 2 and 5, yet the low end is 0: the vertical range takes in the root's own
  // height even when no block lies there.
  EXPECT_EQ(s->schematic->low_dy, 0);
  EXPECT_EQ(s->schematic->high_dy, 5);
  // Blocks keep the order of the Lua list, so the second entry is still at index 1.
  EXPECT_EQ(s->schematic->blocks[1], (StampBlock{2, 5, -7, 4, 3}));
}

// Covers the refusals of game.schematic_shapes and a few shapes that just pass. Shape numbers in
// the messages count from 1, as the cone in second place shows.
TEST(SchematicScript, Shapes) {
  struct Case {
    const char* name;
    const char* code;
    // Null for a row that must give a handle, whose text is compared by its prefix alone.
    const char* want;
  };
  // A block is 3 x 3 x 3 cells, with cell centres at 1/6, 1/2 and 5/6. Around the block's middle a
  // radius of 0.5 takes in the edge cells, at about 0.471, but not the 8 corners, at about 0.577:
  // 27 - 8 = 19 cells, all in one block, so the length is 1. Around a block corner the nearest
  // cell centre is about 0.289 away, so a radius of 0.1 covers nothing. In the long path row the
  // two paths span 500 blocks along x, but each stays within 256 of the root, which is what the
  // limit measures.
  const Case cases[] = {
      {"19 cells",
       "return game.schematic_shapes({{kind = 'ellipsoid', material = 3, centre = {0.5, 0.5, 0.5}, "
       "radii = {0.5, 0.5, 0.5}}}):len()",
       "1"},
      {"cover no cell",
       "return game.schematic_shapes({{kind = 'ellipsoid', material = 3, centre = {0, 0, 0}, "
       "radii = {0.1, 0.1, 0.1}}})",
       "error: schematic_shapes: the shapes cover no cell"},
      {"one-point path",
       "return game.schematic_shapes({{kind = 'path', material = 1, points = {{0, 0, 0, 1}}}})",
       "error: schematic_shapes: shape 1: a path needs two points at least"},
      {"cone",
       "return game.schematic_shapes({{kind = 'cells', material = 1, at = {0, 0, 0}, mask = 1}, "
       "{kind = 'cone', material = 1}})",
       "error: schematic_shapes: shape 2: no shape called `cone`"},
      {"no kind", "return game.schematic_shapes({{material = 1}})",
       "error: schematic_shapes: shape 1: `kind` is \"path\", \"ellipsoid\" or \"cells\""},
      {"no material", "return game.schematic_shapes({{kind = 'cells', at = {0, 0, 0}, mask = 1}})",
       "error: schematic_shapes: shape 1: `material` is a block id"},
      {"points not a list", "return game.schematic_shapes({{kind = 'path', material = 1, points = 4}})",
       "error: schematic_shapes: shape 1: `points` is a list"},
      {"three-number point",
       "return game.schematic_shapes({{kind = 'path', material = 1, points = {{0, 0, 0}, "
       "{1, 1, 1, 1}}}})",
       "error: schematic_shapes: shape 1: every point is `{x, y, z, r}`"},
      {"point element a text",
       "return game.schematic_shapes({{kind = 'path', material = 1, points = {{0, 0, 0, 'r'}, "
       "{1, 1, 1, 1}}}})",
       "error: schematic_shapes: bad field `points` (expected number, got string)"},
      {"radii of two",
       "return game.schematic_shapes({{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, "
       "radii = {1, 1}}})",
       "error: schematic_shapes: shape 1: `radii` is three numbers"},
      {"zero radius",
       "return game.schematic_shapes({{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, "
       "radii = {1, 0, 1}}})",
       "error: schematic_shapes: shape 1: every radius is above zero"},
      {"mask a text",
       "return game.schematic_shapes({{kind = 'cells', material = 1, at = {0, 0, 0}, mask = 'all'}})",
       "error: schematic_shapes: shape 1: `mask` is a 27-bit cell mask"},
      {"fractional material",
       "return game.schematic_shapes({{kind = 'cells', material = 1.5, at = {0, 0, 0}, mask = 1}})",
       "error: schematic_shapes: shape 1: `material` is a block id"},
      {"fractional mask",
       "return game.schematic_shapes({{kind = 'cells', material = 1, at = {0, 0, 0}, mask = 0.5}})",
       "error: schematic_shapes: shape 1: `mask` is a 27-bit cell mask"},
      {"fractional priority",
       "return game.schematic_shapes({{kind = 'cells', material = 1, priority = 0.5, "
       "at = {0, 0, 0}, mask = 1}})",
       "error: schematic_shapes: bad field `priority` (expected integer, got 0.5)"},
      {"priority a text",
       "return game.schematic_shapes({{kind = 'cells', material = 1, priority = 'high', "
       "at = {0, 0, 0}, mask = 1}})",
       "error: schematic_shapes: bad field `priority` (expected integer, got string)"},
      {"rough infinite",
       "return game.schematic_shapes({{kind = 'ellipsoid', material = 1, rough = 1/0, "
       "centre = {0, 0, 0}, radii = {1, 1, 1}}})",
       "error: schematic_shapes: shape 1: every number of a shape is finite, not inf"},
      {"centre NaN",
       "return game.schematic_shapes({{kind = 'ellipsoid', material = 1, centre = {0, 0/0, 0}, "
       "radii = {1, 1, 1}}})",
       "error: schematic_shapes: shape 1: every number of a shape is finite, not NaN"},
      {"cells far away",
       "return game.schematic_shapes({{kind = 'cells', material = 1, at = {0, 300, 0}, mask = 1}})",
       "error: schematic_shapes: shape 1: a shape may reach at most 256 blocks from the root"},
      {"long path",
       "return game.schematic_shapes({{kind = 'path', material = 1, points = {{0, 0, 0, 1}, "
       "{250, 0, 0, 1}}}, {kind = 'path', material = 1, points = {{-250, 0, 0, 1}, {0, 200, 0, 1}}}})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = test::make_engine();
    if (c.want == nullptr) {
      // A refusal would begin with "error", so five letters are enough to tell a handle from a
      // failure.
      EXPECT_EQ(run(vm, "m", c.code).substr(0, 5), "Ostre");  // a handle
    } else {
      EXPECT_EQ(run(vm, "m", c.code), c.want);
    }
  }
}

// Checks the exact masks shapes turn into, how two materials share a block, and which shape wins a
// contested cell. The cell index is x + 3y + 9z, each from 0 to 2.
TEST(SchematicScript, ShapesCutToTheCell) {
  auto vm = test::make_engine();
  ASSERT_EQ(
      run(vm, "m",
          "centre = game.schematic_shapes({{kind = 'ellipsoid', material = 3, centre = {0.5, 0.5, 0.5}, "
          "radii = {0.1, 0.1, 0.1}}}) "
          "two = game.schematic_shapes({{kind = 'cells', material = 4, at = {0, 0, 0}, mask = 0x7FFFFFE}, "
          "{kind = 'cells', material = 9, at = {0, 0, 0}, mask = 0xF8000001}}) "
          "win = game.schematic_shapes({{kind = 'cells', material = 6, priority = 1, at = {1.9, -2.7, 0}, "
          "mask = 0x1FF}, {kind = 'cells', material = 7, at = {1, -2, 0}, mask = 0x1FF}}) return 1"),
      "1");
  // A radius of 0.1 about the block's middle reaches only the middle cell, (1, 1, 1): 1 + 3 + 9 =
  // 13. Its neighbours' centres are a third of a block away.
  EXPECT_EQ(blocks_of(vm, "centre"), (std::vector<StampBlock>{{0, 0, 0, 3, 1u << 13}}));
  // Material 9 holds cell 0 (the mask's bits above the cells are dropped): it comes first.
  EXPECT_EQ(blocks_of(vm, "two"), (std::vector<StampBlock>{{0, 0, 0, 9, 1}, {0, 0, 0, 4, 0x7FFFFFE}}));
  // `at` is cut toward zero; priority 1 wins over the later shape.
  EXPECT_EQ(blocks_of(vm, "win"), (std::vector<StampBlock>{{1, -2, 0, 6, 0x1FF}}));
}

// The cost of a shape has to be judged before its cells are walked, both for one shape and for the
// sum over a call.
TEST(SchematicScript, HugeShapesAreRefusedAtOnce) {
  struct Case {
    const char* radius;
    // Compared as a prefix, since the first two texts go on with a cell count that is not pinned
    // here.
    const char* want;
  };
  // 16777216 is 2^24. 1e300 is finite, so it must get the cell limit's text and not the one for
  // infinities. NaN is not above zero, so an ellipsoid refuses it by the radius test before the
  // finiteness test; infinity passes the radius test and fails the next one.
  const Case cases[] = {
      {"1e9", "error: schematic_shapes: shape 1: a shape may visit at most 16777216 cells, not "},
      {"1e300", "error: schematic_shapes: shape 1: a shape may visit at most 16777216 cells, not "},
      {"1/0", "error: schematic_shapes: shape 1: every number of a shape is finite, not inf"},
      {"0/0", "error: schematic_shapes: shape 1: every radius is above zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.radius);
    auto vm = test::make_engine();
    // Both kinds take the same radius: the ellipsoid on its x axis alone, the path at both of its
    // points.
    for (const char* kind : {"ellipsoid", "path"}) {
      // fmt turns each doubled brace into a single one, and {0} becomes the radius as Lua source,
      // so 1/0 and 0/0 are worked out by the script itself.
      const std::string shape =
          std::string(kind) == "path"
              ? fmt::format(
                    "{{kind = 'path', material = 1, points = {{{{0, 0, 0, {0}}}, {{1, 0, 0, {0}}}}}}}",
                    c.radius)
              : fmt::format(
                    "{{kind = 'ellipsoid', material = 1, centre = {{0, 0, 0}}, radii = {{{0}, 1, 1}}}}",
                    c.radius);
      // Refused from the shape's bounds: visiting its cells would take hours. The bound is far
      // above a refusal's time on a slow machine, and far below a visit's.
      const auto start = std::chrono::steady_clock::now();
      const std::string got = run(vm, "m", "return game.schematic_shapes({" + shape + "})");
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
      if (std::string(kind) == "path" && std::string(c.radius) == "0/0") {
        // A path's radius is not tested for sign; its NaN is not finite.
        EXPECT_EQ(got, "error: schematic_shapes: shape 1: every number of a shape is finite, not NaN");
      } else {
        // Cut to the expected length, which drops the trailing count; a shorter answer still fails
        // the comparison.
        EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << kind;
      }
    }
  }
  // Many shapes together may not pass the per-call limit either.
  auto vm = test::make_engine();
  // One ellipsoid of radius 40 has a bounding box of about 240 cells a side, 13,824,000 cells,
  // which is under the limit; two such boxes pass it. The eight lie on the same spot, so it is
  // visits that are summed, not distinct cells.
  EXPECT_EQ(
      run(vm, "m",
          "local t = {} for i = 1, 8 do t[i] = {kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, "
          "radii = {40, 40, 40}} end return game.schematic_shapes(t)"),
      "error: schematic_shapes: the shapes visit more than 16777216 cells in all; cut the structure into "
      "smaller ones");
}

// A stamper that records what it was handed and refuses once eight stamps wait.
class FakeStamper : public plan::Access {
 public:
  // One accepted call. The ids are owned strings because the call hands them over as views, which
  // may not outlive it.
  struct Stamp {
    std::string mod_id;
    std::string domain;
    std::array<std::int32_t, 3> root;
    std::vector<StampBlock> entries;
  };
  // Returning false is how a full queue is reported; the script then sees false rather than an
  // error. A refused stamp leaves no trace in the list.
  bool stamp_schematic(std::string_view mod_id, std::string_view domain, std::array<std::int32_t, 3> root,
                       std::vector<StampBlock> entries) override {
    if (waiting.size() >= 8) return false;
    waiting.push_back({std::string(mod_id), std::string(domain), root, std::move(entries)});
    return true;
  }
  // Nothing drains this list, so it fills up over a test and its indices follow the order of the
  // accepted calls.
  std::vector<Stamp> waiting;

  // The plan store is not reached by these tests.
  std::expected<plan::Plan, plan::PlanError> capture(std::string_view, coords::BlockPos,
                                                     coords::BlockPos) override {
    // The remaining overrides exist because the interface requires them. They answer with a
    // failure or with nothing, and none of them touches the waiting list.
    return std::unexpected(plan::PlanError{.kind = plan::PlanErrorKind::NoWorld});
  }
  std::expected<void, plan::Unsaved> save(std::string_view, std::string_view, const plan::Plan&) override {
    return std::unexpected(plan::Unsaved{});
  }
  std::optional<plan::Plan> load(std::string_view, std::string_view) override { return std::nullopt; }
  std::vector<std::string> names(std::string_view) override { return {}; }
  bool forget(std::string_view, std::string_view) override { return false; }
  bool stamp(std::string_view, std::string_view, coords::BlockPos, plan::Plan) override { return false; }
};

// The domains the stamp tests may name.
std::shared_ptr<test::FakeDomains> two_domains() {
  // "moon" is left out on purpose of the live names, so that it can serve as the unknown domain.
  auto d = std::make_shared<test::FakeDomains>();
  d->live = {"overworld", "caves"};
  return d;
}

// Every row shares one engine, so a refusal must also leave the globals usable for the rows after
// it.
TEST(StampScript, RefusalsWithTheirTexts) {
  auto vm = test::make_engine();
  vm.set_plan_access(std::make_shared<FakeStamper>());
  // Needed for the "moon" row: without a world to ask, a domain's name is not checked at all.
  vm.set_domain_access(two_domains());
  // The block sits at dx 5 for the sake of the last row: a root at 2^31 - 3 is itself a valid
  // 32-bit coordinate, but 2147483645 + 5 = 2147483650 is past the largest, 2147483647.
  ASSERT_EQ(run(vm, "m", "s = game.schematic({{5, 0, 0, 1, 1}}) p = {x = 0, y = 0, z = 0} return 1"), "1");
  struct Case {
    // The argument list as Lua source, pasted between the parentheses of the call.
    const char* call;
    // The text without its common start, which the loop puts in front.
    const char* want;
  };
  // Lua does not fix the order in which a table's keys are walked, so rows with two unknown keys
  // pin which one is named: spin before tilt, and a number key before a table key. An empty domain
  // is refused here as an option, while the same empty text inside pos is accepted and means the
  // default.
  const Case cases[] = {
      {"5, p", "`schematic` is one built by game.schematic or game.schematic_shapes"},
      {"game.density({op = 'x'}), p", "`schematic` is one built by game.schematic or game.schematic_shapes"},
      {"s, 5", "`pos` is a table of whole blocks, { x, y, z }"},
      {"s, {x = 1.5, y = 0, z = 0}", "`pos.x` is a whole block coordinate"},
      {"s, {x = 1, y = 2}", "`pos.z` is a whole block coordinate"},
      {"s, {x = 2^31, y = 0, z = 0}", "`pos.x` is a whole block coordinate"},
      {"s, p, {turn = 4}", "`turn` is 0 to 3 quarter turns about the vertical, not 4"},
      {"s, p, {turn = -1}", "`turn` is 0 to 3 quarter turns about the vertical, not -1"},
      {"s, p, {turn = 1.5}", "`turn` is a whole number of quarter turns, 0 to 3"},
      {"s, p, {domain = 'overworld', tilt = 1, spin = 2}",
       "no option called `spin`; the options are `domain` and `turn`"},
      {"s, p, {[1] = true}", "no option called `a number key`; the options are `domain` and `turn`"},
      {"s, p, {[1.5] = true}", "no option called `a number key`; the options are `domain` and `turn`"},
      {"s, p, {[true] = 1}", "no option called `a boolean key`; the options are `domain` and `turn`"},
      {"s, p, {[{}] = 1, [2] = 1}", "no option called `a number key`; the options are `domain` and `turn`"},
      {"s, p, {domain = ''}", "`domain` is a domain's id, not an empty string"},
      {"s, p, {domain = {}}", "`domain` is a domain's id, as a string"},
      {"s, p, {domain = 'moon'}", "`domain` names no domain: \"moon\""},
      {"s, {x = 2^31 - 3, y = 0, z = 0}", "block 1 lands past the edge of the coordinates from `pos`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(run(vm, "m", std::string("return game.stamp_schematic(") + c.call + ")"),
              std::string("error: stamp_schematic: ") + c.want);
  }
  // A third argument that is not a table fails as a bad argument, in another form than the option
  // errors above.
  EXPECT_EQ(run(vm, "m", "return game.stamp_schematic(s, p, 5)"),
            "error: bad argument #3 to 'stamp_schematic' (expected table, got integer)");
  // A domain of the wrong type inside pos fails with a bare conversion error that carries no
  // function name, unlike the same mistake in the options.
  EXPECT_EQ(run(vm, "m", "return game.stamp_schematic(s, {x = 0, y = 0, z = 0, domain = {}})"),
            "error: expected string, got table");
}

// Follows accepted calls to the stamper: the turned blocks, the domain chosen, the root's limits
// and the full queue. The checks by index further down rely on the order of these calls.
TEST(StampScript, AcceptedStampsReachTheStamper) {
  auto vm = test::make_engine();
  auto stamper = std::make_shared<FakeStamper>();
  vm.set_plan_access(stamper);
  vm.set_domain_access(two_domains());
  ASSERT_EQ(
      run(vm, "m", "s = game.schematic({{1, 0, 0, 7, 1}}) far = game.schematic({{5, 0, 0, 1, 1}}) return 1"),
      "1");
  // A quarter turn takes (dx, dz) to (dz, -dx), so the block at (1, 0, 0) goes to (0, 0, -1). The
  // cells inside the block turn with it: cell (0, 0, 0) becomes (0, 0, 2), which is bit 18, or
  // 0x40000.
  EXPECT_EQ(run(vm, "m", "return game.stamp_schematic(s, {x = 10, y = 20, z = 30}, {turn = 1})"), "true");
  EXPECT_EQ(
      run(vm, "m", "return game.stamp_schematic(s, {x = 0, y = 0, z = 0, domain = 'caves'}, {turn = 2.0})"),
      "true");
  EXPECT_EQ(
      run(vm, "m",
          "return game.stamp_schematic(s, {x = 0, y = 0, z = 0, domain = 'caves'}, {domain = 'overworld'})"),
      "true");
  // An empty domain in pos is taken as not given, so the stamp goes to the overworld.
  EXPECT_EQ(run(vm, "m", "return game.stamp_schematic(s, {x = 0, y = 0, z = 0, domain = ''}, {})"), "true");
  // Turned half a turn, dx 5 becomes -5: inside the coordinates, so no error, but a root outside
  // the world writes nothing, whatever the domain.
  EXPECT_EQ(run(vm, "m", "return game.stamp_schematic(far, {x = 2^31 - 3, y = 0, z = 0}, {turn = 2})"),
            "false");
  // A height of 60000 is the first one outside. The unknown domain is not reported, so the root is
  // tested before the domain is looked up.
  EXPECT_EQ(run(vm, "m", "return game.stamp_schematic(s, {x = 0, y = 60000, z = 0, domain = 'moon'})"),
            "false");
  // The outermost roots that still count as inside: 59999 at the upper end and -60000 at the
  // lower. The half turn brings the block to x 59994.
  EXPECT_EQ(run(vm, "m", "return game.stamp_schematic(far, {x = 59999, y = -60000, z = 59999}, {turn = 2})"),
            "true");
  // Seven calls were made and two answered false, so five are queued; a root outside the world
  // never reaches the stamper.
  ASSERT_EQ(stamper->waiting.size(), 5u);
  for (const auto& w : stamper->waiting) EXPECT_EQ(w.mod_id, "m");
  // Neither pos nor the options named a domain, so the default applies.
  EXPECT_EQ(stamper->waiting[0].domain, "overworld");
  EXPECT_EQ(stamper->waiting[0].root, (std::array<std::int32_t, 3>{10, 20, 30}));
  EXPECT_EQ(stamper->waiting[0].entries, (std::vector<StampBlock>{{0, 0, -1, 7, 0x40000}}));
  EXPECT_EQ(stamper->waiting[1].domain, "caves");
  // Two quarter turns mirror x and z: dx 1 becomes -1, and cell (0, 0, 0) becomes (2, 0, 2), with
  // index 2 + 9 * 2 = 20. The turn given as 2.0 counts as the whole number 2.
  EXPECT_EQ(stamper->waiting[1].entries,
            (std::vector<StampBlock>{{-1, 0, 0, 7, 1u << 20}}));  // cell (2, 0, 2)
  // pos said caves and the options said overworld: the option wins.
  EXPECT_EQ(stamper->waiting[2].domain, "overworld");
  EXPECT_EQ(stamper->waiting[3].domain, "overworld");
  EXPECT_EQ(stamper->waiting[4].root, (std::array<std::int32_t, 3>{59999, -60000, 59999}));
  EXPECT_EQ(stamper->waiting[4].entries[0].dx, -5);
  // Eight waiting: false, nothing queued.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(run(vm, "m", "return game.stamp_schematic(s, {x = 0, y = 0, z = 0})"), "true");
  // The five stamps from before and the three just added make eight, so this one is turned away
  // and the count below stays the same.
  EXPECT_EQ(run(vm, "m", "return game.stamp_schematic(s, {x = 0, y = 0, z = 0})"), "false");
  EXPECT_EQ(stamper->waiting.size(), 8u);
}

// An engine starts without plan or domain access, and scripts must still be able to make the call
// there.
TEST(StampScript, WithoutAWorldTheAnswerIsFalse) {
  auto vm = test::make_engine();
  ASSERT_EQ(run(vm, "m", "s = game.schematic({{0, 0, 0, 1, 1}}) return 1"), "1");
  // No world: any domain passes unchecked, and the answer is false; bad arguments still fail.
  EXPECT_EQ(run(vm, "m", "return game.stamp_schematic(s, {x = 0, y = 0, z = 0}, {domain = 'moon'})"),
            "false");
  // The arguments are checked before the missing world is noticed, so a wrong turn is an error
  // here too and not a quiet false.
  EXPECT_EQ(run(vm, "m", "return game.stamp_schematic(s, {x = 0, y = 0, z = 0}, {turn = 9})"),
            "error: stamp_schematic: `turn` is 0 to 3 quarter turns about the vertical, not 9");
  // A poisoned plan store fails without the prefix.
  vm.slots().plans->poison();
  // The same call with good arguments gave false before the poisoning; now it has to raise an
  // error, so that a broken store is not mistaken for an absent world.
  EXPECT_EQ(run(vm, "m", "return game.stamp_schematic(s, {x = 0, y = 0, z = 0})"),
            "error: the plan store is poisoned; the simulation panicked");
}

}  // namespace
}  // namespace ostrel_core::script::lua_vm
