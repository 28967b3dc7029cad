local total, per_tick, spawned = 10000, 250, 0
local tag = string.rep("t", 256)
local model = string.rep("m", 256)

game.register_on_tick(function()
  if spawned >= total then return end
  for _ = 1, per_tick do
    local i = spawned
    -- A square of 100 x 100 around the spawn, 0.6 blocks apart, a block above the meadow.
    game.spawn_entity({
      pos = { x = (i % 100) * 0.6 - 30, y = 1, z = (i // 100) * 0.6 - 30 },
      model = model,
      nametag = tag,
    })
    spawned = spawned + 1
  end
end)
