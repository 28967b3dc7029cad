// game.density: a tree of node tables compiled once into a native density program, and the
// density handle's methods len, at and bounds.

#include <fmt/format.h>

#include <lua.hpp>

#include "detgen/buffer/lattice.hpp"
#include "detgen/rng.hpp"
#include "script/api/terrain.hpp"
#include "script/api/terrain_read.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/convert.hpp"
#include "script/lua_vm/fields.hpp"

namespace ostrel_core::script::lua_vm {

using detgen::density::Op;

namespace {

// The root table is depth 0, so depths 0 to 64 compile and a node at depth 65 is refused. This
// bounds the recursion, and a table that holds itself as its own operand ends here with an error
// instead of looping.
constexpr std::size_t kMaxNesting = 64;
constexpr std::string_view kUnknownOp =
    "`{}` is not a density operation. The list is: const, x, y, z, noise, abs, clamp, add, sub, mul, div, "
    "min, max — and it is short on purpose, because every one of them has to be in the deterministic "
    "float subset.";
constexpr std::string_view kBoundsSeed =
    "density:bounds wants the `pos` your generator was handed — it carries the world seed, and a bound "
    "over a box cannot be computed without it";

// The operation list as the reader builds it: it refuses the 4097th operation at once, so a table
// reused as both operands many levels deep fails without being expanded.
class OpList {
 public:
  explicit OpList(lua_State* L) : L_(L) {}
  // The size is tested before the append, so the list never grows past kMaxOps and the error
  // reports one more than that limit.
  void push(Op op) {
    if (ops_.size() == detgen::density::kMaxOps) {
      detgen::density::DensityError e{detgen::density::DensityErrorKind::TooManyOps};
      e.count = ops_.size() + 1;
      convert::raise(L_, e.message());
    }
    ops_.push_back(std::move(op));
  }
  // Empties the reader, so it is called once, after the whole tree has been compiled.
  std::vector<Op> take() { return std::move(ops_); }

 private:
  lua_State* L_;
  std::vector<Op> ops_;
};

// A noise node's own fields besides its fractal options: lenient, but for the stretch, whose
// table and numbers are refused.
constexpr fields::Field kNoiseNode[] = {
    fields::text("stream").otherwise("default").mismatch_ignored(),
    fields::point("stretch")
        .axes_optional()
        .f32_channels()
        .channel_mismatch_refused()
        .mismatch_refused("a noise node's `stretch` is a table: {{ x = 1, y = 4, z = 1 }}")
        .refusal("a noise node's `{field}` is a number"),
    fields::f32("amplitude").otherwise(1.0).mismatch_ignored(),
};

// Reads the same node twice, once against the shared fractal options and once against kNoiseNode.
// Only a hash of the stream name is kept, so nodes that leave `stream` out all get the hash of
// "default" and share one stream.
Op::Noise density_noise(lua_State* L, int node) {
  Op::Noise n;
  n.options = terrain_read::noise_options(fields::read(L, node, "density", terrain_read::kNoiseFields));
  const auto got = fields::read(L, node, "density", kNoiseNode);
  n.stream = detgen::rng::fnv1a64(got.text("stream"));
  const auto& stretch = got.colour("stretch");
  // An axis the table leaves out keeps the default of Op::Noise: `{ y = 4 }` changes stretch[1]
  // alone.
  for (std::size_t a = 0; a < 3; ++a) {
    if (stretch.given[a]) n.stretch[a] = static_cast<float>(stretch.value[a]);
  }
  n.amplitude = got.f32("amplitude");
  return n;
}

// Compares values, not presence, so a `noise2` or `contour` node that spells out a stretch of 1 on
// each axis is still accepted.
bool unit_stretch(const Op::Noise& n) {
  return n.stretch[0] == 1.0f && n.stretch[1] == 1.0f && n.stretch[2] == 1.0f;
}

constexpr fields::Field kMapField =
    fields::userdata("map").missing("a `map` node needs a `map` field holding a map").mismatch_refused();

// Reads the map through a snapshot, so changes made to the map after compilation do not reach the
// program. The field's value stays on the Lua stack until the snapshot is taken, which keeps the
// userdata behind `handle` from being collected while it is in use.
Op map_node(lua_State* L, int node) {
  const MapHandle* handle =
      userdata::test<MapHandle>(L, fields::read_one(L, node, "density", kMapField).table());
  if (handle == nullptr) convert::raise(L, "a `map` node's `map` field is not a map");
  // The snapshot may copy every sample of the map.
  budget::charge_work(L, map_samples(L, *handle));
  // The stack is popped before the result is tested because the snapshot owns what it needs and
  // the handle is no longer read.
  auto snapshot = handle->snapshot();
  lua_pop(L, 1);
  if (!snapshot) convert::raise(L, snapshot.error());
  return detgen::density::map_lookup(snapshot->map);
}

void compile_density(lua_State* L, int node, OpList& ops, std::size_t depth);

// A child of an operation: its refusals name the operation as their context.
constexpr fields::Field kChildren[] = {
    fields::table("a").missing("a `{ctx}` node needs a `{field}` field").mismatch_refused(),
    fields::table("b").missing("a `{ctx}` node needs a `{field}` field").mismatch_refused(),
};

// Compiles child `key` (0: a, 1: b) of the node whose operation is `op`.
void child(lua_State* L, int node, const std::string& op, int key, OpList& ops, std::size_t depth) {
  // The child table stays on the stack while its whole subtree compiles, and the pop afterwards
  // restores the depth the parent relies on. Passing `op` as the context makes a refusal name the
  // parent operation, as in "a `add` node needs a `b` field".
  compile_density(L, fields::read_one(L, node, op, kChildren[key]).table(), ops, depth + 1);
  lua_pop(L, 1);
}

constexpr fields::Field kOp =
    fields::text("op").missing("every node in a density table needs an `op` field").mismatch_refused();
constexpr fields::Field kClamp[] = {fields::f32("low").otherwise(-1.0).mismatch_ignored(),
                                    fields::f32("high").otherwise(1.0).mismatch_ignored()};

// Emits operations in postorder: operands first, then the operation that consumes them. `{ op =
// "sub", a = { op = "x" }, b = { op = "const", value = 2 } }` becomes Coord 0, Const 2, Sub. A
// table used in two places is compiled once for each place, and each copy counts towards the
// operation limit.
void compile_density(lua_State* L, int node, OpList& ops, std::size_t depth) {
  if (depth > kMaxNesting)
    convert::raise(L, fmt::format("a density table may not nest more than {} deep", kMaxNesting));
  // Each level leaves its child table on the Lua stack during the recursion, so room is claimed
  // per level; without it a deep tree could run past the slots Lua guarantees to a C function.
  luaL_checkstack(L, 8, "a density table nests too deep");
  const auto op_field = fields::read_one(L, node, "density", kOp);
  const std::string& op = op_field.text();
  if (op == "x" || op == "y" || op == "z") {
    // The axis index is the letter's distance from 'x': "x" gives 0, "y" gives 1 and "z" gives 2.
    ops.push(Op::Coord{static_cast<std::uint8_t>(op[0] - 'x')});
  } else if (op == "const") {
    ops.push(Op::Const{fields::read_one(L, node, "density", fields::f32("value").needed()).f32()});
  } else if (op == "noise") {
    ops.push(density_noise(L, node));
  } else if (op == "noise2") {
    const Op::Noise n = density_noise(L, node);
    if (!unit_stretch(n))
      convert::raise(L, "a `noise2` node takes no `stretch`; stretch is a `noise` option");
    ops.push(Op::Noise2{n.amplitude, n.options, n.stream});
  } else if (op == "contour") {
    const Op::Noise n = density_noise(L, node);  // its amplitude is read and dropped
    if (!unit_stretch(n))
      convert::raise(L, "a `contour` node takes no `stretch`; stretch is a `noise` option");
    const bool is_signed = fields::read_one(L, node, "density", fields::boolean("signed")).boolean();
    ops.push(Op::Contour{is_signed, n.options, n.stream});
  } else if (op == "map") {
    ops.push(map_node(L, node));
  } else if (op == "abs") {
    child(L, node, op, 0, ops, depth);
    ops.push(Op::Abs{});
  } else if (op == "clamp") {
    child(L, node, op, 0, ops, depth);
    const auto range = fields::read(L, node, "density", kClamp);
    ops.push(Op::Clamp{range.f32("low"), range.f32("high")});
  } else if (op == "add" || op == "sub" || op == "mul" || op == "div" || op == "min" || op == "max") {
    // `a` must be compiled before `b`, because `sub` and `div` give another result when their
    // operands change places.
    child(L, node, op, 0, ops, depth);
    child(L, node, op, 1, ops, depth);
    if (op == "add") ops.push(Op::Add{});
    if (op == "sub") ops.push(Op::Sub{});
    if (op == "mul") ops.push(Op::Mul{});
    if (op == "div") ops.push(Op::Div{});
    if (op == "min") ops.push(Op::Min{});
    if (op == "max") ops.push(Op::Max{});
  } else {
    convert::raise(L, fmt::format(fmt::runtime(kUnknownOp), op));
  }
}

// Native bytes a program keeps: its operations and plan, and each map snapshot it holds.
std::size_t program_bytes(const detgen::density::Density& d) {
  // A snapshot is compared only with the last one counted. Neighbouring lookups of one map are
  // counted once, while the sequence A, B, A counts A twice, so the total may come out high but
  // not low. A snapshot of 256 by 256 samples adds 65536 * 4 = 262144 bytes.
  std::size_t bytes = d.len() * (sizeof(Op) + sizeof(detgen::density::Memo));
  const detgen::map::Map* last = nullptr;
  for (const Op& op : d.ops()) {
    if (const auto* m = std::get_if<Op::MapLookup>(&op.v); m != nullptr && m->map.get() != last) {
      bytes += m->map->samples.size() * sizeof(float);
      last = m->map.get();
    }
  }
  return bytes;
}

// Runs in stages: the tree is flattened into `list`, the work is paid for, the list is compiled
// into a program, and the program's bytes are charged before a handle is pushed. The charge moves
// into the handle together with the program.
int density(lua_State* L) {
  convert::arg_table(L, 1, "density");
  OpList ops(L);
  compile_density(L, 1, ops, 0);
  std::vector<Op> list = ops.take();
  // Each node read, and the memo plan, which compares every noise operation with every operation
  // after it: paid for before the plan is made.
  std::uint64_t noises = 0;
  for (const Op& op : list) {
    noises += std::holds_alternative<Op::Noise>(op.v) || std::holds_alternative<Op::Noise2>(op.v) ||
              std::holds_alternative<Op::Contour>(op.v);
  }
  // Pairs are priced as every noise times the full list, an upper bound on the later operations
  // each one meets: 10 operations with 2 noises pay 10 node shares and 20 pair shares. The size is
  // read here because the next step moves the list away.
  budget::charge_work(L, list.size() * (budget::kDensityNodeWork + noises * budget::kMemoPairWork));
  auto program = detgen::density::Density::compile(std::move(list));
  if (!program) convert::raise(L, program.error().message());
  auto charge = userdata::NativeCharge::take(L, program_bytes(*program));
  userdata::push<DensityHandle>(L, std::make_shared<const detgen::density::Density>(std::move(*program)),
                                std::move(charge));
  return 1;
}

int density_len(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(userdata::self<DensityHandle>(L, "len").program->len()));
  return 1;
}

// Takes x, y and z as arguments 2 to 4 and the seed as argument 5. Coordinates are narrowed to
// float, so large ones lose their fine fraction before evaluation.
int density_at(lua_State* L) {
  const DensityHandle& h = userdata::self<DensityHandle>(L, "at");
  float p[3];
  for (int a = 0; a < 3; ++a) {
    const auto v = convert::to_number(L, 2 + a);
    if (!v) convert::arg_error(L, 2 + a, "at", v.error().text);
    p[a] = static_cast<float>(*v);
  }
  const auto seed = convert::bits_from_lua(L, 5, "a seed");
  if (!seed) convert::raise(L, seed.error());
  float out[1];
  // Kept for the thread's next point: a point's evaluation allocates nothing after the first.
  static thread_local detgen::density::Scratch scratch;
  // A grid of one sample starting at the point; with a single sample per axis the step of 1 is not
  // used to reach another.
  const detgen::noise::Grid3 at{1, 1, 1, p[0], p[1], p[2], 1.0f};
  budget::charge_work(L, h.program->work(at));
  const auto r = h.program->evaluate_with(*seed, at, out, scratch);
  if (!r) convert::raise(L, r.error().message());
  lua_pushnumber(L, static_cast<lua_Number>(out[0]));
  return 1;
}

// The block and the seed the generator was handed, which a bound cannot do without.
constexpr fields::Field kBoundsFields[] = {
    terrain_read::kX, terrain_read::kY, terrain_read::kZ,
    fields::bits("seed", "a seed").missing(kBoundsSeed).mismatch_refused()};

// Reports the range the density can take over the box built from the given block position, without
// sampling it here, so that a generator can tell from two flags whether the sign is settled
// throughout.
int density_bounds(lua_State* L) {
  const DensityHandle& h = userdata::self<DensityHandle>(L, "bounds");
  convert::arg_table(L, 2, "bounds");
  const auto got = fields::read(L, 2, "bounds", kBoundsFields);
  budget::charge_work(L, h.program->bounds_work());
  const auto b = h.program->bounds(
      got.bits("seed"),
      detgen::buffer::lattice::blocks(
          {got.integer<std::int32_t>("x"), got.integer<std::int32_t>("y"), got.integer<std::int32_t>("z")}));
  lua_createtable(L, 0, 4);
  lua_pushnumber(L, static_cast<lua_Number>(b.low));
  lua_setfield(L, -2, "low");
  lua_pushnumber(L, static_cast<lua_Number>(b.high));
  lua_setfield(L, -2, "high");
  // Zero counts as empty, so this test is strict and the one for `all_empty` is not. Bounds of 0.1
  // to 2 are all solid, -0.5 to 0 are all empty, and -0.5 to 2 set neither flag.
  lua_pushboolean(L, b.low > 0.0f);
  lua_setfield(L, -2, "all_solid");
  lua_pushboolean(L, b.high <= 0.0f);
  lua_setfield(L, -2, "all_empty");
  return 1;
}

constexpr userdata::Method kDensityMethods[] = {
    {"len", density_len}, {"at", density_at}, {"bounds", density_bounds}};

}  // namespace

namespace userdata {
template <>
const TypeInfo& type_of<DensityHandle>() {
  static const TypeInfo info{"Ostrel.Density", kDensityMethods, destroy_box<DensityHandle>,
                             box_alive<DensityHandle>};
  return info;
}
}  // namespace userdata

void install_density(lua_State* L, int game_idx) {
  // Made absolute first, because pushing the function would make a relative index such as -1 point
  // at the function instead of the table.
  game_idx = lua_absindex(L, game_idx);
  lua_pushcfunction(L, density);
  lua_setfield(L, game_idx, "density");
}

}  // namespace ostrel_core::script::lua_vm
