-- A budget probe: 18 million units of plain arithmetic in 19 ticks of every 40, idle in the
-- other 21, from a second after the first player joins. Never over the allowance in 20 of 40
-- ticks, but far over 40 allowances in all.
local BURST = 18000000 -- units in a busy tick (a loop turn is two instructions)
local BUSY, PERIOD = 19, 40
local DELAY = 20 -- ticks between the first join and the first burst

local function spend(units)
  local x = 0
  for i = 1, units // 2 do
    x = x + i
  end
  return x
end

local tick, start = 0, nil

game.register_on_player_join(function()
  if start == nil then
    start = tick + DELAY
    warn(string.format("bursts from tick %d", start)) -- a WARN line, so the load report shows it
  end
end)

game.register_on_tick(function(dt_ticks)
  if start ~= nil and tick >= start and (tick - start) % PERIOD < BUSY then spend(BURST) end
  tick = tick + dt_ticks
end)
