-- The terrain: one density field for the ground, a palette that lays grass over dirt over
-- stone, sand on the beaches, a sea, and trees and lamp-topped waystones scattered over the
-- land. Every number the world depends on is computed by the engine from these programs, so
-- every machine builds the same world from the same seed.

local SEA = -4 -- water fills every open block below this height

local function const(v) return { op = "const", value = v } end
local function add(a, b) return { op = "add", a = a, b = b } end
local function sub(a, b) return { op = "sub", a = a, b = b } end
local function mul(a, b) return { op = "mul", a = a, b = b } end
local Y = { op = "y" }

return function(B)
  local flat = game.world_option("example:terrain") == "flat"

  -- Positive below the surface, and about the depth below it. Flat: blocks up to y = 0 are
  -- ground. Hills: the same near spawn, rising and falling with distance from it, so a player
  -- who joins at spawn stands on a meadow at y = 0.
  local ground
  if flat then
    ground = sub(const(1), Y)
  else
    local distance = add({ op = "abs", a = { op = "x" } }, { op = "abs", a = { op = "z" } })
    local fade = { op = "clamp", a = mul(sub(distance, const(12)), const(1 / 48)), low = 0, high = 1 }
    local hills = { op = "noise2", stream = "hills", amplitude = 16, octaves = 4, frequency = 0.012,
                    lacunarity = 2, gain = 0.5 }
    local lumps = { op = "noise", stream = "lumps", amplitude = 2, octaves = 2, frequency = 0.06 }
    ground = add(sub(const(1), Y), mul(add(hills, lumps), fade))
  end
  local depth = game.density(ground)

  -- Grass on top, three blocks of dirt, stone below.
  local bands = {
    { above = 0, material = B.grass },
    { above = 1, material = B.dirt },
    { above = 4, material = B.stone },
  }

  -- Code 1 at and below the beach line, 0 above it: the top of the ground there is sand.
  local beach = game.density({ op = "clamp", a = sub(const(SEA + 2), Y), low = 0, high = 1 })
  local sand = { { code = 1, from = 0, to = 3, material = B.sand } }

  -- A tree: a four-block trunk under a canopy of leaves.
  local WHOLE = game.OCCUPANCY_FULL
  local tree = {}
  for dy = 0, 3 do tree[#tree + 1] = { 0, dy, 0, B.log, WHOLE } end
  for dx = -2, 2 do
    for dz = -2, 2 do
      for dy = 3, 4 do
        if (dx ~= 0 or dz ~= 0 or dy == 4) and math.abs(dx) + math.abs(dz) < 4 then
          tree[#tree + 1] = { dx, dy, dz, B.leaves, WHOLE }
        end
      end
    end
  end
  tree[#tree + 1] = { 0, 5, 0, B.leaves, WHOLE }
  local trees = game.schematic(tree)

  -- A waystone: a stone pillar with a lamp on top, lighting the night around it.
  local waystone = game.schematic({
    { 0, 0, 0, B.stone, WHOLE }, { 0, 1, 0, B.stone, WHOLE }, { 0, 2, 0, B.lamp, WHOLE },
  })

  -- Structures stand on dry land, clear of the spawn point.
  local dry = sub(Y, const(SEA + 2))
  local clear = sub(add({ op = "abs", a = { op = "x" } }, { op = "abs", a = { op = "z" } }), const(6))
  local stand = game.density({ op = "min", a = dry, b = clear })

  game.register_on_generate(function(buf, pos)
    buf:fill_palette(depth, bands)
    if not flat then buf:fill_layers(depth, beach, sand) end
    buf:scatter({ depth = depth, stand = stand, schematics = { trees, trees, trees, waystone },
                  cell = 10, chance = 0.35, sink = 0 })
    buf:fill_fluid_below(SEA, "example:water")
  end)
end
