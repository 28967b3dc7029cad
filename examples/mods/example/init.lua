-- The example world. The server runs this file once at start-up (and once more in every terrain
-- worker); the files it requires hold the parts.

local blocks = require("blocks")
require("terrain")(blocks)
require("life")(blocks)
