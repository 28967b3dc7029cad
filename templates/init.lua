-- SPDX-FileCopyrightText: Halvercot
-- SPDX-License-Identifier: MIT

-- The server runs this file once, at start-up, before any player joins. Everything a mod
-- registers is registered here; once the world starts, registration is closed.
--
-- Ids are written short and the server qualifies them with this mod's id: the block "beacon"
-- below becomes "{{MOD_ID}}:beacon". `game` is the whole mod API; stubs/game.lua documents
-- every function in it.

-- A block. Registering it gives back its material number, the small integer the world stores
-- in every cell; keep it to recognise the block in events. Textures are paths relative to this
-- mod's directory; `light_emit` makes the block glow, each channel from 0 to 15.
local beacon = game.register_block({
  id = "beacon",
  name = "Beacon",
  description = "A block this mod brought. Dig it, place it, use it.",
  textures = { all = "textures/block.png" },
  light_emit = { r = 6, g = 14, b = 15 },
})

-- This mod's id, as mod.toml gives it: what comes before the colon of every id it registers,
-- and what events carry in action and dialog names.
local mod_id = game.mod_id

-- A tool. The "block" brush digs and places whole blocks (the "subnode" brush single cells, a
-- third of a block on each axis); `speed_multiplier` scales how fast it digs, and `default`
-- offers it as the tool a player has before choosing one. A client selects a tool by its full
-- id, at most 32 bytes: a mod whose id leaves no room for one registers none.
if #mod_id + #":hand" <= 32 then
  game.register_tool({
    id = "hand",
    brush = "block",
    speed_multiplier = 1.0,
    default = true,
  })
end

-- A sound, sent to clients with the rest of this mod's files. `gain` is its loudness (1 plays
-- the file as it is); `pitch_variance` is how much the pitch varies on each play, as a
-- fraction, so a sound heard often does not tire the ear.
game.register_sound({
  id = "ping",
  file = "sounds/ping.wav",
  gain = 0.8,
  pitch_variance = 0.1,
})

-- An action: a key a player can press, shown in the client's controls with its description.
-- `default_key` is the key it starts on; each player may bind it to another.
game.register_action({
  id = "wave",
  default_key = "KeyJ",
  description = "Wave: open this mod's dialog",
})

-- The forms and actions of events carry full ids.
local wave = mod_id .. ":wave"

-- Hooks. Each mod registers at most one function per hook, and the function is asked with one
-- event table; `event.player` is the player's id as 64 hexadecimal digits. Answering false
-- (or a text, which the player is shown) refuses what the player tried; answering nothing lets
-- it go ahead. A hook that raises an error disables the whole mod, so keep them simple.

-- A dialog: a tree of widget tables, each with a `type` and, for containers, `children`. The
-- form name "wave" is this mod's own (qualified with the mod id on the wire); the events of the
-- dialog's widgets come back to this mod's dialog-event hook below, named by each widget's
-- `name`.
local function wave_dialog()
  return {
    type = "container",
    direction = "column",
    gap = 8,
    padding = 12,
    children = {
      { type = "label", text = "Hello from " .. mod_id },
      { type = "button", name = "mark", text = "Drop a beacon at my feet" },
      { type = "button", name = "done", text = "Close" },
    },
  }
end

-- An action hook: every press and release of every mod's actions arrives here, so look at the
-- id first. A press of the wave key opens the dialog for the player who pressed it.
game.register_on_action(function(event)
  if event.id ~= wave or not event.pressed then
    return
  end
  game.show_dialog({ player = event.player, form = "wave", tree = wave_dialog() })
end)

-- A dialog-event hook: asked only for dialogs this mod opened, with the form's full id and
-- what happened in it (`kind` is "pressed" for a button, `name` the button's name). Answering
-- true tells the server the event was taken care of.
game.register_on_dialog_event(function(event)
  if event.form ~= wave or event.kind ~= "pressed" then
    return
  end
  if event.name == "mark" then
    -- The player's body is an entity like any other: read where it stands. It is nil while the
    -- player is not connected, so check before using it.
    local body = game.player_entity(event.player)
    local me = body and game.entity(body)
    if me ~= nil then
      local at = { x = me.pos.x, y = me.pos.y + 1, z = me.pos.z }
      -- A new entity: a beacon lying on the ground, which falls and collides because it has a
      -- collider (sizes are in cells, three to a block). Its id is nil outside the world.
      game.spawn_entity({
        pos = at,
        item = { material = beacon, count = 1 },
        collider = { width = 0.5, height = 0.5 },
      })
      -- The sound this mod registered, heard by the players within 16 blocks of the point.
      game.play_sound({ sound = "ping", pos = at, radius = 16 })
    end
  end
  -- Whichever button it was, the dialog has done its work.
  game.close_dialog({ player = event.player, form = "wave" })
  return true
end)

-- A use hook: a player used (right-clicked) something. `event.material` is the material of the
-- cell used; `x`, `y` and `z` are cell coordinates, three cells to a block on each axis.
-- Answering "" says the use is handled and there is nothing to tell the player; other mods'
-- handlers are then not asked.
game.register_on_use(function(event)
  if event.material ~= beacon then
    return
  end
  -- A chat line only this player sees.
  game.chat_to(event.player, "the beacon hums")
  game.play_sound({ sound = "ping", pos = { x = event.x / 3, y = event.y / 3, z = event.z / 3 } })
  return ""
end)

-- A join hook: a player has joined. Answer nothing: false would keep the mods after this one
-- from hearing of the join (the player joins all the same).
game.register_on_player_join(function(event)
  game.chat_to(event.player, "{{MOD_NAME}} is loaded: press the wave key, or place a beacon.")
end)
