-- A budget probe: a chunk tint that spends about a million units on every chunk it is asked
-- for. Chunks generated in this run are tinted in the generation workers; stored ones, served
-- after a restart, are asked on the simulation thread, where each tick's asks share the mod's
-- tick allowance. Says once, as a WARN line, when it is first asked.
local SPINS = 250000
local told = false

game.register_chunk_tint(function(pos)
  if not told then
    told = true
    warn("tint asked")
  end
  local x = 0
  for i = 1, SPINS do
    x = x + i % 7
  end
  return 1, 1 + x % 2 * 0.01, 1
end)
