-- What happens in the running world: grass creeping over lit dirt, a greeting for each player,
-- lamps that chime when used, and a stash in every log.

return function(B)
  local function lit(light)
    return math.max(light.sun, light.r, light.g, light.b) >= 9
  end

  -- A grass block now and then picks a neighbour within one block; dirt with air over it and
  -- enough light there turns to grass. Grass buried under a whole block turns back to dirt.
  game.register_random_tick(B.grass, function(event)
    local over = game.get_block({ x = event.x, y = event.y + 1, z = event.z })
    if over ~= nil and over.occupancy == game.OCCUPANCY_FULL then
      game.set_block({ x = event.x, y = event.y, z = event.z }, B.dirt)
      return
    end
    local at = { x = event.x + math.random(-1, 1), y = event.y + math.random(-1, 1),
                 z = event.z + math.random(-1, 1) }
    local block = game.get_block(at)
    if block == nil or block.material ~= B.dirt then return end
    local above = { x = at.x, y = at.y + 1, z = at.z }
    local air = game.get_block(above)
    if air == nil or air.occupancy ~= 0 then return end
    if lit(game.get_light(above)) then game.set_block(at, B.grass) end
  end)

  game.register_on_player_join(function(event)
    game.chat_to(event.player, "Welcome to the example world, " .. event.name ..
                 "! Dig with your hands; lamps light the night, and grass grows back on lit dirt.")
  end)

  -- Using a lamp chimes for the players near it; nothing else happens, so the use is taken.
  -- Using a log with something in hand puts it away in a stash inside that log. A stash may take
  -- less than it is offered, or nothing: it is full, or its stored row could not be read and it
  -- refuses every give until it can. What container_give did not take goes back to the player.
  local function stash(event)
    local held = event.held
    if held == nil then return end
    local name = string.format("example:stash:%s:%d,%d,%d", event.domain, event.x // 3, event.y // 3,
                               event.z // 3)
    game.make_container(name, 9)
    local taken = game.take(event.player, held)
    if taken == 0 then return "" end
    held.units = taken
    local put = game.container_give(name, held)
    if put < taken then
      held.units = taken - put
      game.give(event.player, held)
    end
    return ""
  end

  game.register_on_use(function(event)
    if event.material == B.log then return stash(event) end
    game.play_sound({ sound = "chime",
                      pos = { x = event.x // 3 + 0.5, y = event.y // 3 + 0.5, z = event.z // 3 + 0.5 },
                      radius = 16 })
    return ""
  end, { materials = { "lamp", "log" } })
end
