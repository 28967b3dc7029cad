#pragma once
// The shutdown flush: after the loop stopped, everything that lives only in memory is written in
// a fixed order and the world is closed. What the tick's limits still count is written first;
// then every failure is named at once (never folded into a limit's summary) and the next step
// runs:
//   1. the world taken back from its slot
//   2. every player's leave hooks, with the name the tick recorded ("" when none), then the
//      seeds and merges they queued applied, then the plan stamps still waiting (for at most
//      10 s; the blocks left are counted in one ERROR)
//   3. mod storage, 4. the time of day, then the domains' instances, positions and skies when
//      they changed
//   5. the containers players hold closed, then every container written
//   6. every inventory, without the container views just taken back
//   7. changed entities (the stored entities of changed chunks never taken in read first),
//   8. every pour still waiting taken in, without a budget (those that cannot be are counted in
//      one ERROR), then changed fluid
//   9. identity changes, waiting at most `identity_wait` for the registry's lock
//  10. the world closed: dirty chunks written, the log checkpointed
// A store whose lock is poisoned is skipped with one ERROR naming it; the others are saved. A
// poisoned fluid lock also keeps the block writes of step 2 from being applied: that one line
// counts them ("unapplied_writes") and the stamps' own line counts the plans' blocks. When
// the world's files refuse writes nothing is written (SQLite would end the process with SIGBUS
// on its mapped -shm) and the close names the chunks left unwritten.

#include <chrono>

namespace ostrel_server::sim {

struct Sim;

inline constexpr std::chrono::seconds kIdentityWait{10};

// True when the world was flushed and closed with everything each step took written; false when
// it was not in its slot, a step could not write what it took, or the close failed (each
// logged), so the thread's owner does not report a clean stop.
bool flush_on_shutdown(Sim& sim, std::chrono::nanoseconds identity_wait = kIdentityWait);

}  // namespace ostrel_server::sim
