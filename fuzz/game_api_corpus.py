#!/usr/bin/env python3
"""Writes the generated seeds of the `game` table's fuzz target into fuzz/corpus/game_api.

Each seed's three thirds (the load, the first chunk's generation, the tick) begin with 255, which
makes the driver call every `game` function once in that phase, then hold bytes of a fixed
pseudo-random stream for the arguments and the calls after. Run it again after changing the
driver; the seeds are the same on every run."""

import pathlib
import random

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus" / "game_api"
# Share lengths: the first has no argument bytes (every function called with none).
LENGTHS = [0, 16, 48, 96, 160, 240, 320, 400]


def seed(index: int, length: int) -> bytes:
    rng = random.Random(1000 + index)
    shares = [bytes([255]) + bytes(rng.randrange(255) for _ in range(length)) for _ in range(3)]
    return b"".join(shares)


def main() -> None:
    CORPUS.mkdir(parents=True, exist_ok=True)
    for i, length in enumerate(LENGTHS):
        (CORPUS / f"sweep-{i}").write_bytes(seed(i, length))


if __name__ == "__main__":
    main()
