// The chunk buffer handle and its 14 methods.

#include "script/api/terrain_buffer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <lua.hpp>
#include <optional>

#include "base/num.hpp"
#include "script/api/terrain.hpp"
#include "script/budget.hpp"
#include "script/lua_vm/convert.hpp"
#include "script/lua_vm/fields.hpp"

namespace ostrel_core::script::lua_vm {

// Lets a mod's Lua code shape one chunk buffer, by fills over the whole chunk, by scattered
// schematics or by single blocks and cells. A method fetches its handle through self, converts and
// judges its arguments, and only then changes the buffer, so a refused argument leaves the chunk
// as it was. Fills pay for their visit through charge_visit beforehand, and those that evaluate
// densities also hold a Metered while they run. Single-block writes go through write_block, which
// gives a material with an entry in `whole_shapes` its 27-cell form and sets any other as a plain
// block.
void BufferHandle::write_block(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint16_t m) {
  const auto shape = rules->whole_shapes.find(m);
  if (shape == rules->whole_shapes.end()) {
    buffer.set_block(x, y, z, m);
    return;
  }
  detgen::buffer::BlockCells cells{};
  // Bit i of the mask decides cell i: a mask of 0b101 puts `m` in cells 0 and 2 and passes 0 for
  // the other 25.
  for (std::uint32_t i = 0; i < 27; ++i) cells[i] = ((shape->second >> i) & 1u) ? m : 0;
  buffer.set_block_cells(x, y, z, cells);
}

namespace {

using detgen::buffer::BufferError;

constexpr const char* kNoFluid =
    "no fluid called `{}` — register it with game.register_fluid, and name it in full, as "
    "\"your_mod:its_id\"";

// The methods start here because a mod can keep the handle in a variable after it was handed on;
// the flag is therefore tested again at each call, before any argument is looked at.
BufferHandle& self(lua_State* L, const char* method) {
  BufferHandle& h = userdata::self<BufferHandle>(L, method);
  if (h.handed_on) convert::raise(L, kHandedOn);
  return h;
}

// Conversion errors carry this longer name, as in "BufferHandle.set_block"; the refusals written
// in the methods themselves use the bare method name.
std::string fn_name(const char* method) { return std::string("BufferHandle.") + method; }

void require_registered(lua_State* L, const BufferHandle& h, const char* method, std::uint16_t m) {
  if (!h.registered(m)) convert::raise(L, fmt::format("{}: material {} is not registered", method, m));
}

// A block named by its full id where a material number is wanted: the id's number (an id no
// block has is refused). None for anything else, numeric texts included, which convert as numbers.
std::optional<std::uint16_t> named_material(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TSTRING || convert::to_number(L, idx)) return std::nullopt;
  return convert::material_of(L, idx);
}

// The material argument at `idx`: a number or a block's full id.
std::uint16_t material_number(lua_State* L, int idx, const char* method) {
  if (const auto named = named_material(L, idx)) return *named;
  return convert::arg_integer<std::uint16_t>(L, idx, fn_name(method));
}

// Converts and then checks registration in one go. set_block and set_subnode call the two halves
// themselves instead, because their range checks on the coordinates come in between.
std::uint16_t material_arg(lua_State* L, const BufferHandle& h, int idx, const char* method) {
  const auto m = material_number(L, idx, method);
  require_registered(L, h, method, m);
  return m;
}

// The reference points into the program owned by the handle at `idx`, so it is good only while
// that argument stays on the stack. Callers that trim the stack must cut above their arguments.
const detgen::density::Density& density_arg(lua_State* L, int idx, const char* method) {
  const auto* d = userdata::test<DensityHandle>(L, idx);
  if (d == nullptr)
    convert::arg_error(L, idx, fn_name(method), convert::mismatch(L, idx, "Ostrel.Density").text);
  return *d->program;
}

void raise_buffer(lua_State* L, const BufferError& e) { convert::raise(L, e.message()); }

// Unwraps a buffer result: an error becomes a Lua error with the same message, and a value is
// returned to the caller. With a void result there is only the error to look at.
template <class T>
T check(lua_State* L, std::expected<T, BufferError> r) {
  if (!r) raise_buffer(L, r.error());
  if constexpr (!std::is_void_v<T>) return *r;
}

// The density handle of the density field `field` of the table at `t` (a userdata field, needed
// or not), or null when absent; `other` is raised for a userdata of another type.
const detgen::density::Density* density_field(lua_State* L, int t, const fields::Field& field,
                                              const char* method, const char* other) {
  const auto given = fields::read_one(L, t, method, field);
  if (!given.given()) return nullptr;
  // table() serves here as the stack index of the value just read, although that value is a
  // userdata.
  const auto* d = userdata::test<DensityHandle>(L, given.table());
  if (d == nullptr) convert::raise(L, other);
  // Removes the handle from the stack. The pointer returned next stays good because the mod's
  // table still refers to the handle, so the table must stay on the stack until the fill is done.
  lua_pop(L, 1);
  return d->program.get();
}

// Refused naming fill_density whichever method reads it.
constexpr std::string_view kDetails[] = {"smooth", "sampled"};
constexpr fields::Field kDetail =
    fields::text("detail").one_of(kDetails).refusal("{ctx}: `detail` is 'sampled' or 'smooth', not `{got}`");

// The `detail` option of the table at `opts` (0: none): none, or whether it is smooth.
std::optional<bool> detail_option(lua_State* L, int opts) {
  // The result has three states that the callers tell apart: none picks the whole-block fill, true
  // the smooth detailed fill and false the sampled one.
  if (opts == 0) return std::nullopt;
  const auto detail = fields::read_one(L, opts, "fill_density", kDetail).text_if();
  if (!detail) return std::nullopt;
  // `one_of` admits just the two words, so anything other than "smooth" here is "sampled".
  return *detail == "smooth";
}

// Gives back `idx` itself when a table was passed. 0 is never a valid Lua stack index, so it can
// stand for "no options".
int options_arg(lua_State* L, int idx, const char* method) {
  return convert::arg_optional_table(L, idx, fn_name(method)) ? idx : 0;
}

// Turns a fluid's name into its number by an exact lookup in the rules. The refusal quotes the
// name as the mod wrote it and does not say which method was called.
std::uint8_t fluid_id(lua_State* L, const BufferHandle& h, const std::string& name) {
  const auto it = h.rules->fluid_ids.find(name);
  if (it == h.rules->fluid_ids.end()) convert::raise(L, fmt::format(fmt::runtime(kNoFluid), name));
  return it->second;
}

// For the length of one fill, the buffer tells its evaluations and a scatter's squares and
// placements to the running entry's budget as it does them.
class Metered {
 public:
  // The buffer takes a plain function and an untyped pointer, so the Lua state travels as that
  // pointer and spend casts it back.
  Metered(lua_State* L, BufferHandle& h) : h_(h) { h.buffer.set_meter({&spend, L}); }
  // Not copyable: the destructor of a copy would take the meter away while the first object's fill
  // was still running.
  Metered(const Metered&) = delete;
  Metered& operator=(const Metered&) = delete;
  // The buffer outlives the call, so the meter is cleared here; otherwise the buffer would keep a
  // pointer to this Lua state after the method returned.
  ~Metered() { h_.buffer.set_meter({}); }

 private:
  static void spend(void* L, std::uint64_t work) { budget::charge_work(static_cast<lua_State*>(L), work); }
  BufferHandle& h_;
};

// A fill's visit of every block of the chunk, each block's cells read and written once the chunk
// is expanded, or every cell worked out (`cells`: the detailed fills): paid for before it starts.
void charge_visit(lua_State* L, const BufferHandle& h, bool cells = false) {
  // `cells` is tested first, so a detailed fill pays the cell price whether or not the chunk is
  // expanded. With 27 cells to a block, a chunk of 16 x 16 x 16 blocks counts 4096 visits by block
  // and 110592 by cell. The factors are widened to 64 bits before they are multiplied.
  const std::uint64_t work = cells ? std::uint64_t{detgen::buffer::kBufferCells} * budget::kFillCellWork
                             : h.buffer.is_expanded()
                                 ? std::uint64_t{detgen::buffer::kBufferCells} * budget::kExpandedCellWork
                                 : std::uint64_t{detgen::buffer::kBufferBlocks} * budget::kFillBlockWork;
  budget::charge_work(L, work);
}

// ---- the methods ------------------------------------------------------------------------------

int fill_all(lua_State* L) {
  BufferHandle& h = self(L, "fill_all");
  const auto m = material_arg(L, h, 2, "fill_all");
  // Charged after the material is judged, so a refused material costs nothing, and before the
  // fill, so the work is accounted for by the time it starts.
  charge_visit(L, h);
  h.buffer.fill_all(m);
  return 0;
}

int fill_below_heightmap(lua_State* L) {
  BufferHandle& h = self(L, "fill_below_heightmap");
  // Tested ahead of the material: when both arguments are wrong, the heightmap is the one
  // reported.
  const auto* hm = userdata::test<Heightmap>(L, 2);
  if (hm == nullptr) {
    convert::arg_error(L, 2, fn_name("fill_below_heightmap"),
                       convert::mismatch(L, 2, "Ostrel.Heightmap").text);
  }
  const auto m = material_arg(L, h, 3, "fill_below_heightmap");
  charge_visit(L, h);
  check(L, h.buffer.fill_below_heightmap(hm->heights, m));
  return 0;
}

int fill_fluid_below(lua_State* L) {
  BufferHandle& h = self(L, "fill_fluid_below");
  const auto level = convert::arg_integer<std::int32_t>(L, 2, fn_name("fill_fluid_below"));
  const std::string name = convert::arg_text(L, 3, fn_name("fill_fluid_below"));
  // Resolved before either charge, so an unknown fluid is refused without cost.
  const auto fluid = fluid_id(L, h, name);
  // Each block is read for its room and poured into.
  charge_visit(L, h);
  // The second pass is priced by block even in an expanded chunk: an unexpanded chunk pays the
  // block price twice, an expanded one the cell price and then the block price.
  budget::charge_work(L, std::uint64_t{detgen::buffer::kBufferBlocks} * budget::kFillBlockWork);
  h.buffer.fill_fluid_below(level, fluid);
  return 0;
}

int fill_density(lua_State* L) {
  BufferHandle& h = self(L, "fill_density");
  const auto& d = density_arg(L, 2, "fill_density");
  const auto m = material_arg(L, h, 3, "fill_density");
  const auto detail = detail_option(L, options_arg(L, 4, "fill_density"));
  // Either word for `detail` means a visit by cell, so the price depends on whether the option was
  // given and not on which word it holds.
  charge_visit(L, h, detail.has_value());
  // Named so that it lives until the method ends. An unnamed temporary would be destroyed at the
  // semicolon, and the fill would run with no meter set. The visit is already paid for by now;
  // this adds the evaluations as they happen.
  const Metered metered(L, h);
  check(L,
        detail ? h.buffer.fill_density_detail(d, h.seed, m, *detail) : h.buffer.fill_density(d, h.seed, m));
  return 0;
}

// An element of a list of tables: anything else is refused with the conversion error alone.
constexpr fields::Field kListed = fields::table("entry").missing("{why}").mismatch_refused();

// Both read before either is judged; a block id no block has is refused as it is read.
constexpr fields::Field kBand[] = {fields::f32("above").mismatch_ignored(),
                                   fields::material("material").mismatch_ignored()};

// Works in stages: the whole list is read, then judged as a palette, then its materials are
// checked, then `detail` is read. An error in a late band is therefore reported ahead of an
// unregistered material in the first one.
int fill_palette(lua_State* L) {
  BufferHandle& h = self(L, "fill_palette");
  const auto& d = density_arg(L, 2, "fill_palette");
  convert::arg_table(L, 3, fn_name("fill_palette"));
  std::vector<detgen::buffer::PaletteBand> bands;
  // The raw length is used, so a `__len` metamethod on the list is not consulted.
  const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, 3));
  for (lua_Integer i = 1; i <= n; ++i) {
    const int t = fields::read_one(L, 3, "fill_palette", kListed.at(i)).table();
    const auto band = fields::read(L, t, "fill_palette", kBand);
    // Mismatches are ignored in kBand, so a field of the wrong type looks the same as a missing
    // one here, and both get this one message.
    if (!band.given("above") || !band.given("material"))
      convert::raise(L, "fill_palette: every band is `{ above = <number>, material = <id> }`");
    bands.push_back({band.f32("above"), band.integer<std::uint16_t>("material")});
    // Drops this band's table and everything above it. Without this the stack would grow with each
    // band, and a long list could outrun the slots Lua guarantees to a C function.
    lua_settop(L, t - 1);
  }
  // `bands` is moved away here; from this point on only `checked` holds the palette.
  auto checked = detgen::buffer::checked_palette(std::move(bands));
  if (!checked) convert::raise(L, "fill_palette: " + checked.error().message());
  for (const auto& b : *checked) require_registered(L, h, "fill_palette", b.material);
  const auto detail = detail_option(L, options_arg(L, 4, "fill_palette"));
  charge_visit(L, h, detail.has_value());
  // On top of the visit, each band costs one unit for each place visited: three bands over 4096
  // blocks add 12288, and over 110592 cells they add 331776.
  budget::charge_work(
      L, (detail ? detgen::buffer::kBufferCells : detgen::buffer::kBufferBlocks) * checked->size());
  const Metered metered(L, h);
  check(L, detail ? h.buffer.fill_palette_detail(d, h.seed, *checked, *detail)
                  : h.buffer.fill_palette(d, h.seed, *checked));
  return 0;
}

// A layer's fields, each refused as it is read.
constexpr fields::Field kLayer[] = {
    fields::material("material")
        .missing("fill_layers: a layer needs a numeric `material`")
        .mismatch_refused(),
    fields::integer<std::int32_t>("code")
        .missing("fill_layers: a layer needs an integer `code`")
        .mismatch_refused(),
    fields::f32("from").mismatch_ignored(),
    fields::f32("to").missing("fill_layers: a layer needs a `to` depth").mismatch_refused(),
};

// Reads two densities and a list of layers, then hands them to the buffer in a single fill. There
// is no `detail` option, as the work is done by cell in any case.
int fill_layers(lua_State* L) {
  BufferHandle& h = self(L, "fill_layers");
  // A userdata of another type is refused by the name `depth`. Everything else that is not a
  // density, such as nil or a number, falls through to the conversion error in density_arg.
  if (userdata::test<DensityHandle>(L, 2) == nullptr && lua_type(L, 2) == LUA_TUSERDATA) {
    convert::raise(L, "fill_layers: `depth` is not a density");
  }
  const auto& depth = density_arg(L, 2, "fill_layers");
  // The same split for `code`, reached only once `depth` has been accepted.
  if (userdata::test<DensityHandle>(L, 3) == nullptr && lua_type(L, 3) == LUA_TUSERDATA) {
    convert::raise(L, "fill_layers: `code` is not a density");
  }
  const auto& code = density_arg(L, 3, "fill_layers");
  convert::arg_table(L, 4, fn_name("fill_layers"));
  std::vector<detgen::buffer::Layer> layers;
  const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, 4));
  for (lua_Integer i = 1; i <= n; ++i) {
    const int t = fields::read_one(L, 4, "fill_layers", kListed.at(i)).table();
    const auto got = fields::read(L, t, "fill_layers", kLayer);
    detgen::buffer::Layer l;
    l.material = got.integer<std::uint16_t>("material");
    l.code = got.integer<std::int32_t>("code");
    l.from = got.f32("from");
    l.to = got.f32("to");
    // Judged layer by layer, unlike the bands of fill_palette: an unregistered material in layer 1
    // is raised before layer 2 is read.
    require_registered(L, h, "fill_layers", l.material);
    layers.push_back(l);
    // Takes the stack back to where it was before this layer, so the arguments and the list stay
    // in place for the next one.
    lua_settop(L, t - 1);
  }
  // An empty table gets this far without an error, since the loop does not run; it is refused
  // before anything is charged.
  if (layers.empty()) convert::raise(L, "fill_layers: no layers");
  // Every cell, each against every layer.
  charge_visit(L, h, true);
  // Added to the visit charged above: with 4 layers and 110592 cells this is another 442368 units.
  budget::charge_work(L, std::uint64_t{detgen::buffer::kBufferCells} * layers.size());
  const Metered metered(L, h);
  check(L, h.buffer.fill_layers(depth, code, h.seed, layers));
  return 0;
}

constexpr fields::Field kCells = fields::integer<std::uint32_t>("cells", 1, 9)
                                     .otherwise(1)
                                     .refusal("{ctx}: `cells` is 1 to {hi}, not {got}");

int fill_cover(lua_State* L) {
  BufferHandle& h = self(L, "fill_cover");
  const auto m = material_arg(L, h, 2, "fill_cover");
  const int opts = options_arg(L, 3, "fill_cover");
  // Has to agree with the `otherwise(1)` of kCells: this value holds when no options table was
  // given, that one when the table has no `cells`.
  std::uint32_t cells = 1;
  // Stays null without options, or when the table has no `take`; the buffer is handed the null as
  // it is.
  const detgen::density::Density* take = nullptr;
  if (opts != 0) {
    cells = fields::read_one(L, opts, "fill_cover", kCells).integer<std::uint32_t>();
    take =
        density_field(L, opts, fields::userdata("take"), "fill_cover", "fill_cover: `take` is not a density");
  }
  charge_visit(L, h);
  const Metered metered(L, h);
  check(L, h.buffer.fill_cover(m, cells, take, h.seed, h.rules->passable));
  return 0;
}

// Shared by the list and its elements, so that a mod reads the same text whether `schematics`
// itself or one of its entries is missing.
constexpr std::string_view kList = "scatter: `schematics` is a list from game.schematic";
constexpr fields::Field kSchematicList = fields::table("schematics").missing(kList).mismatch_refused();
constexpr fields::Field kSchematic = fields::userdata("schematic").missing(kList).mismatch_refused();
constexpr fields::Field kScatterFields[] = {
    fields::integer<std::uint32_t>("cell", 1, 64)
        .otherwise(4)
        .refusal("{ctx}: `cell` is 1 to 64 blocks, not {got}"),
    fields::f32("chance").otherwise(1.0),
    fields::integer<std::int64_t>("salt").otherwise(0),
    fields::integer<std::int32_t>("sink").otherwise(1),
};

// Collects a ScatterSpec from one table, in a fixed order: `depth`, `stand`, the schematics, then
// the number fields. The first bad field in that order is the one reported. The buffer's count is
// returned to Lua.
int scatter(lua_State* L) {
  BufferHandle& h = self(L, "scatter");
  convert::arg_table(L, 2, fn_name("scatter"));
  detgen::buffer::ScatterSpec spec;
  spec.depth = density_field(
      L, 2, fields::userdata("depth").missing("scatter: `depth` is the terrain density").mismatch_refused(),
      "scatter", "scatter: `depth` is not a density");
  spec.stand = density_field(L, 2, fields::userdata("stand"), "scatter", "scatter: `stand` is not a density");
  // The list is left on the stack until the method returns, because the spec holds bare pointers
  // to the schematics its handles own.
  const int list = fields::read_one(L, 2, "scatter", kSchematicList).table();
  const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, list));
  for (lua_Integer i = 1; i <= n; ++i) {
    const auto* s =
        userdata::test<SchematicHandle>(L, fields::read_one(L, list, "scatter", kSchematic.at(i)).table());
    if (s == nullptr) convert::raise(L, "scatter: every schematic comes from game.schematic");
    // Checks the blocks inside the schematic against this buffer's rules before anything is
    // placed, so an unregistered one cannot stop a scatter halfway.
    for (const auto& b : s->schematic->blocks) require_registered(L, h, "scatter", b.material);
    spec.schematics.push_back(s->schematic.get());  // the list in the table keeps it alive
    // Pops the element alone; `list` has to keep its index for the next round.
    lua_pop(L, 1);
  }
  const auto got = fields::read(L, 2, "scatter", kScatterFields);
  spec.cell = got.integer<std::uint32_t>("cell");
  const float chance = got.f32("chance");
  // Out-of-range chances are clamped, not refused: 1.5 counts as 1 and -0.2 as 0.
  spec.chance = chance < 0.0f ? 0.0f : chance > 1.0f ? 1.0f : chance;
  spec.salt = got.integer<std::int64_t>("salt");
  spec.sink = got.integer<std::int32_t>("sink");
  // There is no charge_visit in this method: the cost reaches the budget through the meter, as the
  // buffer works.
  const Metered metered(L, h);
  const std::uint32_t placed = check(L, h.buffer.scatter(h.seed, spec));
  lua_pushinteger(L, placed);
  return 1;
}

// The fluid, named before the lip is read.
constexpr fields::Field kTerraced[] = {
    fields::text("fluid").missing("fill_fluid_terraced: `fluid` is a fluid's full id").mismatch_refused(),
    fields::material("lip"),
};

// The fields are read one at a time, so each is judged before the next is touched: `level`,
// `within`, the fluid, then the lip.
int fill_fluid_terraced(lua_State* L) {
  BufferHandle& h = self(L, "fill_fluid_terraced");
  convert::arg_table(L, 2, fn_name("fill_fluid_terraced"));
  detgen::buffer::TerracedSpec spec;
  spec.level = density_field(L, 2,
                             fields::userdata("level")
                                 .missing("fill_fluid_terraced: `level` is a density of world heights")
                                 .mismatch_refused(),
                             "fill_fluid_terraced", "fill_fluid_terraced: `level` is not a density");
  spec.within = density_field(L, 2, fields::userdata("within"), "fill_fluid_terraced",
                              "fill_fluid_terraced: `within` is not a density");
  // kTerraced is used by position, here and for the lip below, so its entries must keep their
  // order.
  spec.fluid = fluid_id(L, h, fields::read_one(L, 2, "fill_fluid_terraced", kTerraced[0]).text());
  // The lip is optional. When it is absent, `spec.lip` keeps the value TerracedSpec starts with.
  if (const auto lip = fields::read_one(L, 2, "fill_fluid_terraced", kTerraced[1]); lip.given()) {
    require_registered(L, h, "fill_fluid_terraced", lip.integer<std::uint16_t>());
    spec.lip = lip.integer<std::uint16_t>();
  }
  charge_visit(L, h);
  const Metered metered(L, h);
  const std::uint32_t lips = check(L, h.buffer.fill_fluid_terraced(h.seed, spec));
  lua_pushinteger(L, lips);
  return 1;
}

// Takes block coordinates within the chunk, at arguments 2 to 4, and the material at 5. They are
// all converted first; then the range is judged, and the registration last.
int buffer_set_block(lua_State* L) {
  BufferHandle& h = self(L, "set_block");
  std::uint32_t c[3];
  for (int i = 0; i < 3; ++i) c[i] = convert::arg_integer<std::uint32_t>(L, 2 + i, fn_name("set_block"));
  const auto m = material_number(L, 5, "set_block");
  // Needed before write_block, which does no range check of its own. 15 is the last block on an
  // axis, so (16, 0, 0) is refused.
  if (c[0] > 15 || c[1] > 15 || c[2] > 15) {
    convert::raise(L, fmt::format("block ({}, {}, {}) is outside the chunk", c[0], c[1], c[2]));
  }
  require_registered(L, h, "set_block", m);
  h.write_block(c[0], c[1], c[2], m);
  return 0;
}

// Takes world coordinates, and a position outside this chunk is no error: nothing is written and
// the mod gets false. That lets a mod offer a shape that crosses chunk borders to each chunk in
// turn.
int set_world(lua_State* L) {
  BufferHandle& h = self(L, "set_world");
  std::int32_t c[3];
  for (int i = 0; i < 3; ++i) c[i] = convert::arg_integer<std::int32_t>(L, 2 + i, fn_name("set_world"));
  // Judged before the position, so an unregistered material raises even where the block would not
  // have landed.
  const auto m = material_arg(L, h, 5, "set_world");
  const coords::BlockPos at{c[0], c[1], c[2]};
  const bool lands = h.buffer.pos().contains(at);
  if (lands) {
    const coords::LocalPos l = at.local();
    h.write_block(l.x, l.y, l.z, m);
  }
  lua_pushboolean(L, lands ? 1 : 0);
  return 1;
}

// Leaves the test of the position to the buffer and passes its answer on as a boolean. It bypasses
// write_block, so `whole_shapes` plays no part.
int set_subnode_world(lua_State* L) {
  BufferHandle& h = self(L, "set_subnode_world");
  std::int32_t c[3];
  for (int i = 0; i < 3; ++i)
    c[i] = convert::arg_integer<std::int32_t>(L, 2 + i, fn_name("set_subnode_world"));
  const auto m = material_arg(L, h, 5, "set_subnode_world");
  lua_pushboolean(L, h.buffer.set_subnode_world(c[0], c[1], c[2], m) ? 1 : 0);
  return 1;
}

// Arguments 2 to 4 name the block, 5 to 7 the cell within it and 8 the material. A block out of
// range is reported ahead of a cell out of range.
int set_subnode(lua_State* L) {
  BufferHandle& h = self(L, "set_subnode");
  std::uint32_t c[6];
  for (int i = 0; i < 6; ++i) c[i] = convert::arg_integer<std::uint32_t>(L, 2 + i, fn_name("set_subnode"));
  const auto m = material_number(L, 8, "set_subnode");
  if (c[0] > 15 || c[1] > 15 || c[2] > 15) {
    convert::raise(L, fmt::format("block ({}, {}, {}) is outside the chunk", c[0], c[1], c[2]));
  }
  if (c[3] > 2 || c[4] > 2 || c[5] > 2) {
    convert::raise(L, fmt::format("sub-node ({}, {}, {}) is outside the 3x3x3 block", c[3], c[4], c[5]));
  }
  require_registered(L, h, "set_subnode", m);
  // Each block spans three cells on an axis: block 5 with sub-node 2 is cell 17, and the highest
  // is 3 * 15 + 2 = 47. The limits checked above keep the sum from running into a neighbouring
  // block.
  h.buffer.set_cell(3 * c[0] + c[3], 3 * c[1] + c[4], 3 * c[2] + c[5], m);
  return 0;
}

// Reports the state charge_visit prices by: while it is true, a fill by block is paid for by cell.
int is_expanded(lua_State* L) {
  lua_pushboolean(L, self(L, "is_expanded").buffer.is_expanded() ? 1 : 0);
  return 1;
}

// The names on the left are what Lua code calls. The bodies spell the same names again for their
// error texts, so a renamed entry needs its body changed too.
constexpr userdata::Method kBufferMethods[] = {
    {"fill_all", fill_all},
    {"fill_below_heightmap", fill_below_heightmap},
    {"fill_fluid_below", fill_fluid_below},
    {"fill_density", fill_density},
    {"fill_layers", fill_layers},
    {"fill_cover", fill_cover},
    {"fill_palette", fill_palette},
    {"scatter", scatter},
    {"fill_fluid_terraced", fill_fluid_terraced},
    {"set_block", buffer_set_block},
    {"set_world", set_world},
    {"set_subnode_world", set_subnode_world},
    {"set_subnode", set_subnode},
    {"is_expanded", is_expanded},
};

}  // namespace

namespace userdata {
template <>
const TypeInfo& type_of<BufferHandle>() {
  // Built on the first call and shared from then on; C++ guarantees that a local static is
  // initialised once, even with several threads.
  static const TypeInfo info{"BufferHandle", kBufferMethods, destroy_box<BufferHandle>,
                             box_alive<BufferHandle>};
  return info;
}
}  // namespace userdata

// The handle is moved into a new userdata on top of the stack. Lua owns that userdata, so the
// returned reference may be used only while something, such as the stack, still refers to it.
BufferHandle& push_buffer_handle(lua_State* L, BufferHandle h) {
  return userdata::push<BufferHandle>(L, std::move(h));
}

}  // namespace ostrel_core::script::lua_vm
