-- Turns the input's bytes (input.lua, written by game_api_fuzz for each input) into calls of
-- every `game` function with hostile arguments, in three phases, each drawing from its own third
-- of the input, so that a short input still reaches the tick: while mods load; on the buffer of
-- the first chunk generated (and in the chunk tint and fog callbacks); and in the tick once the
-- player is in the world, where the handlers of every hook also answer with values drawn from
-- the input (the fuzz target queues one client action of each kind before the ticks). A phase
-- whose first byte is 255 calls every `game` function once, in name order, with hostile
-- arguments and then, in the tick, once more with well-formed ones (VALID), before its other
-- calls (the generated seeds of the corpus do). Every call runs under pcall; what a call answers
-- joins a pool that later arguments (handles, ids) are drawn from. CALLED keeps, for the fuzz
-- target to list, the functions called while mods load and on the first chunk, and those whose
-- call returned (got past its argument checks) in the tick with the player online. Nothing here
-- depends on the order `pairs` walks a table.

local INPUT = require("input")
local SHARES = {}
do
  local n = #INPUT
  local third = (n + 2) // 3
  local function share_of(name, first, last)
    local s = { name = name, at = first, last = math.min(last, n) }
    -- A first byte of 255 asks for every function once (see run).
    s.sweep = s.at <= s.last and string.byte(INPUT, s.at) == 255
    if s.sweep then s.at = s.at + 1 end
    return s
  end
  SHARES.load = share_of("load", 1, third)
  SHARES.gen = share_of("gen", third + 1, 2 * third)
  SHARES.tick = share_of("tick", 2 * third + 1, n)
end
local share = SHARES.load

CALLED = { load = {}, gen = {}, tick = {} }

local function byte()
  if share.at > share.last then return nil end
  local b = string.byte(INPUT, share.at)
  share.at = share.at + 1
  return b
end
local function pick(n)
  local b = byte()
  if b == nil then return 1 end
  if n > 256 then
    local c = byte() or 0
    b = b * 256 + c
  end
  return b % n + 1
end

-- The field names of every definition and event table the stubs document.
local KEYS = {
  "a", "above", "absorbs", "align", "all", "altocumulus", "anim", "anywhere", "area", "attack_ticks",
  "attacker", "b", "background", "base", "becomes", "billboard", "block", "blocks", "border", "branches",
  "brush", "cave_fog", "cell", "cells", "chance", "checked", "children", "click", "code", "collide",
  "collider", "color", "colour", "columns", "compact", "contrast", "count", "cover", "cross_size", "cue",
  "cumulonimbus", "cutout", "darkness", "day_length_ticks", "decay_ticks", "default", "default_key",
  "depth", "description", "detail", "direction", "domain", "dominance", "drift", "drive", "drops",
  "ease_ticks", "empty", "entity", "evaporates", "everywhere", "evolve", "exposure", "facing",
  "fade_ticks", "fell", "file", "first", "flicker", "fluid", "fog_distance", "font", "form", "frequency",
  "friction", "from", "g", "gain", "gamma", "gap", "generator", "grade", "gravity", "grow", "hardness",
  "hash", "health", "held", "high", "id", "index", "initial", "instanced", "intensity", "into", "item",
  "keyframes", "kind", "lacunarity", "level", "lifetime", "light_emit", "light_falloff", "light_floor",
  "lip", "low", "magnitude", "map", "material", "materials", "max", "max_health", "meets", "min", "model",
  "name", "nametag", "nametag_player", "nine_slice", "nodes", "occupancy", "octaves", "offset",
  "on_ground", "op", "opacity", "options", "origin", "owner", "padding", "passable", "permille",
  "picture", "pitch", "pitch_variance", "placeholder", "player", "pos", "position", "pressed", "r",
  "radius", "rate", "reason", "reserve", "salt", "saturation", "scale", "schematics", "seconds", "seed",
  "selected", "shade", "shape", "sink", "size", "sky", "sky_mix", "slot", "slots", "sound", "sounds",
  "source", "speed", "speed_multiplier", "speeds", "spread", "stack", "stand", "stars", "start_time",
  "step", "stratocumulus", "strength", "style", "submerged", "sun", "sway", "sweeps", "swept", "tags",
  "take", "target", "text", "text_colour", "text_size", "texture", "textures", "thickness", "tick_rate",
  "ticks", "time", "tint", "tint_ticks", "to", "tooltip", "towers", "transparent", "tree", "type",
  "units", "value", "velocity", "view", "volume", "warmth", "washes", "washes_away", "waterlogs_at",
  "whole", "width", "within", "world_seed", "x", "y", "yaw", "z", "walk", "gait", "jump", "turn",
  "points", "centre", "radii", "rough", "priority", "mask", "widgets", "widget", "label", "tick",
}

-- The methods of the engine's handles (a handle of another type refuses them).
local METHODS = {
  "at", "below", "blur", "bounds", "clamp", "combine", "fill", "fill_all", "fill_below_heightmap",
  "fill_cover", "fill_density", "fill_fluid_below", "fill_fluid_terraced", "fill_layers", "fill_palette",
  "heightmap", "is_expanded", "len", "next_bool", "noise", "offset", "scale", "scale_by", "scatter",
  "set_block", "set_subnode", "set_subnode_world", "set_world", "side",
}

local PLAYER = string.rep("07", 32)
local online = false  -- the player is in the world: the tick's calls count when they return
local TEXTS = {
  "", "example:stone", "example:dirt", "example:grass", "example:water", "fuzz:thing", "stone", "overworld",
  PLAYER, string.rep("0", 64), "0x10", "300", "-1", "1e5", "0.5", "nan", "inf", "\0", "a\0b", "\xff\xfe",
  "#tag", "example:", ":", "fuzz:", "m:stone", "../init.lua", "input.lua", "textures/none.png", "cross",
  "path", "ellipsoid", "cells", "voxel", "sparse", "walk", "sprint", "sneak", "label", "button", "player:main",
  "chest", "%", "%z", "(", "[", "{}", string.rep("x", 300), "fuzz:d", "fuzz:d/1", "flat", "hills",
}
local INTEGERS = {
  0, 1, -1, 2, 3, 4, 16, 26, 27, 64, 255, 256, 65535, 65536, 2147483647, -2147483648, 4294967295,
  4294967296, 9007199254740992, math.maxinteger, math.mininteger, 0x7FFFFFF, 0x8000000, 90, 1000000,
}
local FLOATS = {
  0.5, -0.0, 0.0 / 0.0, math.huge, -math.huge, 1e308, -1e308, 5e-324, 1.5, 0.1, 2.0 ^ 63, -(2.0 ^ 63),
  2.0 ^ 64, 2.0 ^ 31, 16.5, 0.999, 1.0, 255.5, 1e-30,
}

local pool = {}  -- what calls answered, for later arguments
local function keep(v)
  if v ~= nil and #pool < 32 then pool[#pool + 1] = v end
end

local value

local function raising_table(depth)
  local t = {}
  local mt = {}
  local names = {"__index", "__newindex", "__len", "__pairs", "__eq", "__lt", "__le", "__tostring",
                 "__concat", "__call", "__unm", "__add", "__name", "__close"}
  local n = pick(4)
  for _ = 1, n do
    local name = names[pick(#names)]
    if name == "__name" then
      mt[name] = value(depth + 1)
    else
      mt[name] = function() error("a metamethod raised") end
    end
  end
  for _ = 1, pick(3) - 1 do t[KEYS[pick(#KEYS)]] = value(depth + 1) end
  pcall(setmetatable, t, mt)
  return t
end

-- A table most of whose fields make sense, one of them replaced by a hostile value.
local function near_valid(depth)
  local templates = {
    function() return { x = 0, y = 10, z = 0 } end,
    function() return { pos = { x = 1.5, y = 10, z = -2 }, domain = "overworld" } end,
    function() return { material = "example:stone", units = 27 } end,
    function() return { material = "example:dirt", count = 3, shape = 0x1FF } end,
    function() return { id = "thing", textures = { all = "textures/none.png" } } end,
    function() return { id = "w", material = "w", tick_rate = 3, color = { r = 1, g = 2, b = 3 } } end,
    function() return { kind = "cells", material = 1, at = { 0, 0, 0 }, mask = 1 } end,
    function() return { kind = "path", material = 1, points = { { 0, 0, 0, 1 }, { 2, 2, 2, 1 } } } end,
    function() return { kind = "ellipsoid", material = 1, centre = { 0, 0, 0 }, radii = { 1, 2, 1 } } end,
    function() return { 0, 0, 0, 1, 1 } end,
    function() return { r = 0.5, g = 0.5, b = 0.5 } end,
    function() return { type = "label", text = "hi" } end,
    function() return { type = "container", children = { { type = "button", id = "b", text = "go" } } } end,
    function() return { keyframes = { { time = 0, sky = { r = 1, g = 1, b = 1 } } } } end,
    function() return { turn = 1, domain = "overworld" } end,
    function() return { walk = { x = 1, z = 0 }, gait = "walk", jump = false } end,
    function() return { seed = 3, octaves = 2, scale = 64, offset = 0 } end,
    function() return { id = "d", kind = "voxel", scale = 1 } end,
    function() return { sound = "fuzz:s", volume = 1, pitch = 1 } end,
    function() return { text = "hi", tint = { r = 1, g = 0, b = 0 }, nametag = "n" } end,
  }
  local t = templates[pick(#templates)]()
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  if #keys > 0 then t[keys[pick(#keys)]] = value(depth + 1) end
  return t
end

function value(depth)
  depth = depth or 0
  local b = byte()
  if b == nil then return nil end
  local kind = b % 22
  if depth > 3 and kind >= 10 then kind = kind % 10 end
  if kind == 0 then return nil
  elseif kind == 1 then return b >= 128
  elseif kind == 2 then return (byte() or 0) - 128
  elseif kind == 3 then return INTEGERS[pick(#INTEGERS)]
  elseif kind == 4 then return FLOATS[pick(#FLOATS)]
  elseif kind == 5 then return TEXTS[pick(#TEXTS)]
  elseif kind == 6 then
    local n = pick(24) - 1
    local s = string.sub(INPUT, share.at, math.min(share.at + n - 1, share.last))
    share.at = share.at + n
    return s
  elseif kind == 7 then return string.rep("ab", ({ 512, 32768, 524288 })[pick(3)])
  elseif kind == 8 then return pool[pick(math.max(#pool, 1))]
  elseif kind == 9 then return KEYS[pick(#KEYS)]
  elseif kind == 10 then
    local t = {}
    for _ = 1, pick(6) - 1 do t[KEYS[pick(#KEYS)]] = value(depth + 1) end
    return t
  elseif kind == 11 then
    local t = {}
    for i = 1, pick(6) - 1 do t[i] = value(depth + 1) end
    return t
  elseif kind == 12 or kind == 13 or kind == 14 then return near_valid(depth)
  elseif kind == 15 then
    local t = { x = 0, y = 0, z = 0 }
    t.self = t
    t[1] = t
    t[KEYS[pick(#KEYS)]] = t
    return t
  elseif kind == 16 then
    local t = {}
    local inner = t
    for _ = 1, ({ 8, 64, 190, 1000 })[pick(4)] do
      local n = {}
      inner[1] = n
      inner[KEYS[pick(#KEYS)]] = n
      inner = n
    end
    return t
  elseif kind == 17 then return raising_table(depth)
  elseif kind == 18 then
    if b >= 128 then return function() error("a function argument raised") end end
    return function(...) return ... end
  elseif kind == 19 then return coroutine.create(function() end)
  elseif kind == 20 then return game
  else
    local t = {}
    for i = 1, ({ 3, 27, 300, 5000 })[pick(4)] do t[i] = INTEGERS[(i % #INTEGERS) + 1] end
    return t
  end
end

-- Every function of `game` and of its tables, by sorted name.
local function functions()
  local out = {}
  for k, v in pairs(game) do
    if type(v) == "function" then
      out[#out + 1] = { name = k, fn = v }
    elseif type(v) == "table" then
      for k2, v2 in pairs(v) do
        if type(v2) == "function" then out[#out + 1] = { name = k .. "." .. tostring(k2), fn = v2 } end
      end
    end
  end
  table.sort(out, function(a, b) return a.name < b.name end)
  return out
end

-- Calls `fn` (named `name`, or a method when nil) with `args` and, unless `exact`, a few more
-- values drawn from the input; keeps what it answers. The tick counts a call that returned.
local function invoke(name, fn, args, exact)
  local n = exact and 0 or pick(5) - 1
  local first = args.n or #args
  for i = first + 1, first + n do args[i] = value(0) end
  local results = table.pack(pcall(fn, table.unpack(args, 1, first + n)))
  if name ~= nil and (share.name ~= "tick" or (results[1] and online)) then CALLED[share.name][name] = true end
  for i = 2, math.min(results.n, 4) do keep(results[i]) end
end

-- Well-formed arguments for each function that works once the world runs (a registration
-- function refuses every call after the freeze), by name: what a mod doing nothing wrong passes.
-- STATE holds what these calls make for each other.
local STATE = {}
local ORIGIN = { x = 0, y = 0, z = 0 }
local HERE = { x = 0.5, y = 1, z = 0.5 }
local THERE = { x = 3.5, y = 1, z = 0.5 }
local FORM = { player = PLAYER, form = "form", tree = { type = "button", name = "go", text = "go" } }
local function args(...) return table.pack(...) end
local VALID = {
  log = function() return args("a line from the fuzz driver") end,
  get_block_id = function() return args("example:stone") end,
  block_of = function() return args(2) end,
  hardness = function() return args(2) end,  -- a material number: example:stone
  tags = function() return args("example:stone") end,
  tagged = function() return args("stone") end,
  content_hash = function() return args("hash.json") end,
  setting = function() return args(PLAYER, "fuzz:choice") end,
  world_option = function() return args("example:terrain") end,
  exports = function() return args("example") end,
  density = function() return args({ op = "add", a = { op = "y" }, b = { op = "const", value = 1 } }) end,
  noise_heightmap = function() return args({ x = 0, y = 0, z = 0, seed = 7 }, { octaves = 2 }) end,
  flat_heightmap = function() return args(4) end,
  map = function() return args({ name = "fuzz", side = 8 }) end,
  schematic = function() return args({ { 0, 0, 0, 2, 0x7FFFFFF } }) end,
  schematic_shapes = function() return args({ { kind = "cells", material = 2, at = { 0, 0, 0 }, mask = 1 } }) end,
  stamp_schematic = function() return args(game.schematic({ { 0, 0, 0, 2, 1 } }), { x = 2, y = 3, z = 2 }) end,
  rng_stream = function() return args({ x = 0, y = 0, z = 0, seed = 7 }, "fuzz") end,
  spawn_entity = function()
    return args({ pos = THERE, collider = { width = 2, height = 2 }, health = 5, nametag = "n", model = "fuzz:m" })
  end,
  despawn_entity = function() return args(game.spawn_entity({ pos = THERE })) end,
  entity = function() return args(STATE.entity) end,
  set_entity = function() return args(STATE.entity, { yaw = 1, tint = { r = 1, g = 0, b = 0 }, tint_ticks = 4 }) end,
  entities_in_radius = function() return args(HERE, 8) end,
  player_entity = function() return args(PLAYER) end,
  move_player = function() return args(PLAYER, HERE) end,
  select_slot = function() return args(PLAYER, 2) end,
  push_player = function() return args(PLAYER, { x = 0, y = 0.1, z = 0 }) end,
  set_player_abilities = function() return args(PLAYER, { fly = true }) end,
  mount = function() return args(PLAYER, STATE.mount) end,
  dismount = function() return args(PLAYER) end,
  mounted = function() return args(PLAYER) end,
  transfer_entity = function() return args(STATE.entity, "overworld", THERE) end,
  create_domain = function() return args("fuzz:d", "other") end,
  destroy_domain = function() return args(STATE.domain) end,
  set_domain_sky = function() return args(STATE.domain) end,
  surface_at = function() return args({ x = 0, z = 0, from = 8 }) end,
  looking_at = function() return args(PLAYER) end,
  line_of_sight = function() return args(HERE, THERE) end,
  find_path = function() return args(HERE, THERE) end,
  steer_entity = function() return args(STATE.entity, THERE) end,
  heading = function() return args(1, 0) end,
  get_block = function() return args(ORIGIN) end,
  set_block = function() return args({ x = 2, y = 1, z = 2 }, "example:stone") end,
  get_fluid = function() return args(ORIGIN) end,
  set_fluid = function() return args({ x = 2, y = 2, z = 2 }, { fluid = "example:water", volume = 9 }) end,
  fluid_id = function() return args("example:water") end,
  get_light = function() return args(ORIGIN) end,
  inventory = function() return args(PLAYER) end,
  give = function() return args(PLAYER, { material = "example:dirt", count = 2, detail = "a note" }) end,
  held = function() return args(PLAYER) end,
  slot = function() return args(PLAYER, "player:main", 1) end,
  take = function() return args(PLAYER, { material = "example:dirt", count = 1 }) end,
  get_tool = function() return args(PLAYER) end,
  set_tool = function() return args(PLAYER, "example:hand") end,
  make_container = function() return args("fuzz:box", 9) end,
  open_container = function() return args("fuzz:box", PLAYER) end,
  close_container = function() return args("fuzz:box", PLAYER) end,
  container = function() return args("fuzz:box") end,
  break_container = function() return args("fuzz:gone") end,
  container_holder = function() return args("fuzz:box") end,
  containers = function() return args("fuzz:") end,
  container_give = function() return args("fuzz:box", { material = "example:dirt", count = 1 }) end,
  container_take = function() return args("fuzz:box", { material = "example:dirt", count = 1 }) end,
  ["plans.capture"] = function() return args("hut", ORIGIN, { x = 2, y = 2, z = 2 }) end,
  ["plans.stamp"] = function() return args("hut", { x = 0, y = 4, z = 0 }) end,
  ["plans.info"] = function() return args("hut") end,
  ["plans.list"] = function() return args() end,
  ["plans.forget"] = function() return args("gone") end,
  ["storage.get"] = function() return args("k") end,
  ["storage.set"] = function() return args("k", "v") end,
  ["storage.keys"] = function() return args("") end,
  show_dialog = function() return args(FORM) end,
  update_dialog = function() return args(FORM) end,
  close_dialog = function() return args({ player = PLAYER, form = "other" }) end,
  set_hover = function() return args(PLAYER, { ["example:stone"] = "stone" }) end,
  set_sky_modifier = function() return args(PLAYER, { intensity = 0.5 }) end,
  set_precipitation = function() return args(PLAYER, { rate = 10 }) end,
  set_clouds = function() return args(PLAYER, { cover = 0.5 }) end,
  set_rainbow = function() return args(PLAYER, { intensity = 0.5 }) end,
  flash = function() return args({ pos = HERE }) end,
  lightning = function() return args({ from = { x = 0, y = 40, z = 0 }, to = ORIGIN, seed = 3 }) end,
  stars = function() return args() end,
  world_position = function() return args() end,
  look_direction = function() return args(PLAYER) end,
  star_in_view = function() return args(PLAYER) end,
  emit_particles = function() return args({ pos = HERE, count = 4 }) end,
  show_over = function() return args(STATE.entity, { picture = game.content_hash("hash.json") }) end,
  play_sound = function() return args({ sound = "example:chime", pos = HERE }) end,
  cue = function() return args({ cue = "ding", pos = HERE }) end,
  play_loop = function() return args({ id = "hum", sound = "example:chime", pos = HERE }) end,
  stop_loop = function() return args("hum") end,
  time_of_day = function() return args() end,
  set_time_of_day = function() return args(0.25) end,
  set_hud = function() return args(PLAYER, { hp = 3, name = "a", on = true }) end,
  is_operator = function() return args(PLAYER) end,
  chat_to = function() return args(PLAYER, "hello") end,
}

-- Calls `f` with its well-formed arguments, or with those and one of them (or one more) drawn
-- from the input instead (`near`).
local function invoke_valid(f, near)
  local make = VALID[f.name]
  if make == nil then return false end
  local ok, given = pcall(make)
  if not ok then return false end
  if near then
    local at = pick((given.n or #given) + 1)
    given[at] = value(0)
    given.n = math.max(given.n or #given, at)
  end
  invoke(f.name, f.fn, given, true)
  return true
end

local function call(fns)
  local b = byte()
  if b == nil then return false end
  if b % 8 == 0 and #pool > 0 then
    -- A method of something the pool holds (a handle, most usefully).
    local self = pool[pick(#pool)]
    local name = METHODS[pick(#METHODS)]
    local ok, m = pcall(function() return self[name] end)
    if ok and type(m) == "function" then invoke(nil, m, { self }) end
    return true
  end
  local f = fns[pick(#fns)]
  -- One call in four in the tick starts from well-formed arguments, one of them hostile.
  if share.name == "tick" and b % 4 == 1 and invoke_valid(f, true) then return true end
  invoke(f.name, f.fn, {})
  return true
end

-- Calls of the methods of `self` (a chunk buffer while a chunk is generated).
local function methods(self, limit)
  for _ = 1, limit do
    if byte() == nil then return end
    local name = METHODS[pick(#METHODS)]
    local ok, m = pcall(function() return self[name] end)
    if ok and type(m) == "function" then invoke(nil, m, { self }) end
  end
end

-- A phase's calls: every function once when the share asks for it, then as many calls as the
-- next byte says, at most `limit`.
local function run(limit)
  local fns = functions()
  if share.sweep then
    share.sweep = false
    for _, f in ipairs(fns) do
      invoke(f.name, f.fn, {})
      if share.name == "tick" then invoke_valid(f, false) end
    end
  end
  for _ = 1, pick(limit + 1) - 1 do
    if not call(fns) then return end
  end
end

-- What a handler answers: nothing, a refusal, a table of drops, or any value. Nothing until the
-- tick's calls have run (the first tick's actions reach the handlers before them), so that an
-- answer the engine refuses, which disables the driver, comes after them.
local answering = false
local function answer()
  if not answering then return nil end
  local b = byte()
  if b == nil then return nil end
  local k = b % 6
  if k == 0 then return nil
  elseif k == 1 then return false
  elseif k == 2 then return TEXTS[pick(#TEXTS)]
  elseif k == 3 then return { drops = { [TEXTS[pick(#TEXTS)]] = INTEGERS[pick(#INTEGERS)] } }
  elseif k == 4 then return { drops = value(1) }
  end
  return value(0)
end

-- The driver's own content, which the client actions the target queues name.
pcall(game.register_action, { id = "act", description = "a fuzzed action" })
pcall(game.register_setting, { id = "choice", options = { "a", "b", "c" } })
-- What the well-formed calls name: a domain to make instances of, a cue.
pcall(game.register_domain, { id = "d", instanced = true })
pcall(game.bind_sound, "ding", "example:chime")

-- Every hook answers from the phase it runs in (the tick's share, or the generation's for the
-- chunk tint and fog); the input's own calls to these registrations are refused as repeats.
local HOOKS = {
  "register_on_place", "register_on_dig_start", "register_on_dig_complete", "register_on_use_entity",
  "register_on_punch", "register_on_action", "register_on_chat", "register_on_dialog_event",
  "register_on_player_join", "register_on_player_leave", "register_on_player_move", "register_on_dismount",
  "register_on_fluid_flow", "register_on_domain_enter", "register_on_domain_exit",
}
for _, h in ipairs(HOOKS) do pcall(game[h], function() return answer() end) end
pcall(game.register_on_use, function() return answer() end, { anywhere = true })
pcall(game.register_on_use, function() return answer() end, { materials = { "example:stone", "example:dirt" } })

local function in_share(s, f, ...)
  local saved = share
  share = s
  local r = table.pack(pcall(f, ...))
  share = saved
  if not r[1] then error(r[2], 0) end
  return table.unpack(r, 2, r.n)
end
pcall(game.register_chunk_tint, function() return in_share(SHARES.gen, function() return value(0), value(0), value(0) end) end)
pcall(game.register_chunk_fog, function() return in_share(SHARES.gen, answer) end)

-- While mods load: the load's share.
run(23)
share = SHARES.tick

-- The first chunk generated: its buffer's methods, and the buffer kept for later calls, when it
-- is no longer the chunk's.
local generated = false
game.register_on_generate(function(buf, pos)
  if generated then return end
  generated = true
  keep(buf)
  keep(pos)
  in_share(SHARES.gen, function()
    methods(buf, 16)
    run(8)
  end)
end)

local ran = false
game.register_on_tick(function()
  if ran then return end
  if game.player_entity(PLAYER) == nil then return end
  ran = true
  online = true
  -- For the client actions of the second tick: a dialog to answer, ground to dig and use at the
  -- spawn, blocks to place, an entity to punch and use.
  pcall(game.show_dialog, { player = PLAYER, form = "form", tree = { type = "button", name = "go", text = "go" } })
  for dx = -1, 1 do
    for dz = -1, 1 do pcall(game.set_block, { x = dx, y = 0, z = dz }, "example:stone") end
  end
  pcall(game.give, PLAYER, { material = "example:stone", count = 90 })
  keep(select(2, pcall(game.spawn_entity, { pos = { x = 1.5, y = 1, z = 0.5 } })))
  STATE.entity = select(2, pcall(game.spawn_entity, { pos = THERE, collider = { width = 2, height = 2 } }))
  STATE.mount = select(2, pcall(game.spawn_entity, { pos = HERE, collider = { width = 2, height = 2 } }))
  STATE.domain = select(2, pcall(game.create_domain, "fuzz:d", "k"))
  run(48)
  answering = true
end)
