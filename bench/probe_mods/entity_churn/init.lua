local per_tick, lifetime = 200, 10
local ring, tick = {}, 0

game.register_on_tick(function()
  tick = tick + 1
  local slot = tick % lifetime
  local old = ring[slot]
  if old then
    for _, id in ipairs(old) do game.despawn_entity(id) end
  end
  local ids = {}
  for k = 1, per_tick do
    -- In the spawn's own chunk, a block above the meadow.
    ids[#ids + 1] = game.spawn_entity({ pos = { x = (k % 16) + 0.5, y = 1, z = (k // 16) % 16 + 0.5 } })
  end
  ring[slot] = ids
end)
