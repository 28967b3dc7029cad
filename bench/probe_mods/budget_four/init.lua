-- A budget probe, run as four copies under four ids (bench/load_run.sh shows how): 4.4 million
-- units of plain arithmetic every tick, just under the 4.5 million allowance, from a second
-- after the first player joins. Alone it runs on; four together pass the shared window.
local UNITS = 4400000 -- a loop turn is two instructions
local DELAY = 20 -- ticks between the first join and the first busy tick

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
    warn(string.format("busy from tick %d", start)) -- a WARN line, so the load report shows it
  end
end)

game.register_on_tick(function(dt_ticks)
  if start ~= nil and tick >= start then spend(UNITS) end
  tick = tick + dt_ticks
end)
