-- The blocks, items, tool, fluid and sound of the example world. Answers the material numbers
-- by short name, for the other files.

local B = {}

B.stone = game.register_block({
  id = "stone",
  textures = { all = "textures/stone.png" },
  hardness = 1.5,
  tags = { "rock" },
})

B.dirt = game.register_block({
  id = "dirt",
  textures = { all = "textures/dirt.png" },
  hardness = 0.5,
  tags = { "soil" },
})

-- Grass gives dirt when dug; it spreads back over lit dirt by itself (life.lua).
B.grass = game.register_block({
  id = "grass",
  textures = { all = "textures/grass.png" },
  hardness = 0.6,
  tags = { "soil" },
  drops = { dirt = 27 },
  tint = { low = { 0.85, 1.0, 0.8 }, high = { 1.1, 1.0, 0.7 }, scale = 96, strength = 0.5 },
})

B.sand = game.register_block({
  id = "sand",
  textures = { all = "textures/sand.png" },
  hardness = 0.5,
  tags = { "soil" },
})

B.lamp = game.register_block({
  id = "lamp",
  textures = { all = "textures/lamp.png" },
  hardness = 0.3,
  light_emit = { r = 15, g = 13, b = 8 },
})

B.log = game.register_block({
  id = "log",
  textures = { all = "textures/log.png" },
  hardness = 1.0,
  tags = { "wood" },
})

-- Leaves let light through their gaps and sway; digging them gives a stick, not leaves.
B.leaves = game.register_block({
  id = "leaves",
  textures = { all = "textures/leaves.png" },
  hardness = 0.2,
  cutout = true,
  sway = true,
  drops = { stick = 27 },
})

-- The block water is drawn as. It is never placed as a block: the fluid layer holds the water.
B.water_block = game.register_block({
  id = "water",
  textures = { all = "textures/water.png" },
  transparent = true,
  passable = true,
  hardness = 0,
})

-- An item: carried, never placed.
B.stick = game.register_item({ id = "stick", name = "Stick", texture = "textures/stick.png" })

game.register_fluid({
  id = "water",
  material = "water",
  tick_rate = 4,
  color = { r = 48, g = 96, b = 200 },
  opacity = 0.72,
  light_falloff = 2,
})

-- Bare hands dig whole blocks; soil comes away twice as fast as rock.
game.register_tool({
  id = "hand",
  brush = "block",
  default = true,
  speeds = { ["#soil"] = 2, ["#wood"] = 1.5 },
})

game.register_sound({ id = "chime", file = "sounds/chime.wav", gain = 0.7, pitch_variance = 0.1 })

return B
