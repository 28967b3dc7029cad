-- A budget probe: captures the 32-block cube around the first player online every tick, as one
-- plan, from a second after that player joins. 32,768 blocks at 150 units are 4.9 million
-- units, a little over the tick allowance.
local HALF = 16
local DELAY = 20 -- ticks between the first join and the first capture
local players = {} -- player id -> true while online
local tick, start = 0, nil
local told = {} -- "captured" or a refusal -> true once reported

game.register_on_player_join(function(event)
  players[event.player] = true
  if start == nil then start = tick + DELAY end
end)

game.register_on_player_leave(function(event)
  players[event.player] = nil
end)

-- Each outcome once, as a WARN line so the load report shows it.
local function tell(what)
  if told[what] then return end
  told[what] = true
  warn(string.format("tick %d: %s", tick, what))
end

game.register_on_tick(function(dt_ticks)
  tick = tick + dt_ticks
  if start == nil or tick < start then return end
  local player = next(players)
  local body = player and game.player_entity(player)
  local e = body and game.entity(body)
  if e == nil then return end
  local x, y, z = math.floor(e.pos.x), math.floor(e.pos.y), math.floor(e.pos.z)
  local summary, reason = game.plans.capture("cube", { x = x - HALF, y = y - HALF, z = z - HALF },
                                             { x = x + HALF - 1, y = y + HALF - 1, z = z + HALF - 1 })
  if summary then
    tell(string.format("captured %d blocks", summary.blocks))
  else
    tell("refused: " .. tostring(reason))
  end
end)
