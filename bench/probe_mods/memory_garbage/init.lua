-- A memory probe: holds 154 MiB (60% of the 256 MiB script memory limit) in long strings, built
-- 4 MiB a tick from a second after the first player joins, and makes small short-lived tables
-- and strings every tick.
local HELD_MIB, MIB_PER_TICK = 154, 4
local DELAY = 20 -- ticks between the first join and the first held MiB
local piece = string.rep("0123456789abcdef", 64) -- 1 KiB
local held = {}

local sink -- keeps the last garbage reachable until the next tick
local tick, start, logged = 0, nil, false

game.register_on_player_join(function()
  if start == nil then start = tick + DELAY end
end)

game.register_on_tick(function(dt_ticks)
  tick = tick + dt_ticks
  if start ~= nil and tick >= start then
    for _ = 1, MIB_PER_TICK do
      if #held >= HELD_MIB then break end
      held[#held + 1] = string.rep(piece, 1024) -- a new 1 MiB string each time
    end
  end
  if not logged and #held == HELD_MIB then
    logged = true
    warn(string.format("holding %d MiB at tick %d", HELD_MIB, tick)) -- a WARN line, so the load report shows it
  end
  local batch = {}
  for i = 1, 4000 do
    batch[i] = { x = i, y = -i, z = i * 2 }
  end
  for i = 1, 1000 do
    batch[i].name = "item " .. i
  end
  sink = batch
end)
