-- Turns the input's bytes (input.lua, written by game_api_fuzz for each input) into calls of
-- every `game` function with hostile arguments: first while mods load, then on the buffer of the
-- first chunk generated, then from the first tick hook once the player is in the world. Every call runs under pcall; what a call answers joins a
-- pool that later arguments (handles, ids) are drawn from. Nothing here depends on the order
-- `pairs` walks a table.

local INPUT = require("input")
local at = 1

local function byte()
  if at > #INPUT then return nil end
  local b = string.byte(INPUT, at)
  at = at + 1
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
    local s = string.sub(INPUT, at, at + n - 1)
    at = at + n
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

local function call(fns)
  local b = byte()
  if b == nil then return false end
  local fn
  local args = {}
  if b % 8 == 0 and #pool > 0 then
    -- A method of something the pool holds (a handle, most usefully).
    local self = pool[pick(#pool)]
    local name = METHODS[pick(#METHODS)]
    local ok, m = pcall(function() return self[name] end)
    if not ok or type(m) ~= "function" then return true end
    fn = m
    args[1] = self
  else
    fn = fns[pick(#fns)].fn
  end
  local n = pick(5) - 1
  for i = #args + 1, #args + n do args[i] = value(0) end
  local results = table.pack(pcall(fn, table.unpack(args, 1, #args + n)))
  for i = 2, math.min(results.n, 4) do keep(results[i]) end
  return true
end

-- Calls of the methods of `self` (a chunk buffer while a chunk is generated).
local function methods(self, limit)
  for _ = 1, limit do
    if byte() == nil then return end
    local name = METHODS[pick(#METHODS)]
    local ok, m = pcall(function() return self[name] end)
    if ok and type(m) == "function" then
      local args = { self }
      local n = pick(5) - 1
      for i = 2, n + 1 do args[i] = value(0) end
      local results = table.pack(pcall(m, table.unpack(args, 1, n + 1)))
      for i = 2, math.min(results.n, 4) do keep(results[i]) end
    end
  end
end

local function run(limit)
  local fns = functions()
  for _ = 1, limit do
    if not call(fns) then return end
  end
end

-- While mods load: as many calls as the first byte says.
run(pick(24) - 1)

-- The first chunk generated: its buffer's methods, and the buffer kept for later calls, when it
-- is no longer the chunk's.
local generated = false
game.register_on_generate(function(buf, pos)
  if generated then return end
  generated = true
  keep(buf)
  keep(pos)
  methods(buf, 16)
end)

local ran = false
game.register_on_tick(function()
  if ran then return end
  if game.player_entity(PLAYER) == nil then return end
  ran = true
  run(48)
end)
