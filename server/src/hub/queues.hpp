#pragma once
// The action queues: what connection tasks push for the tick (edits, punches, uses, actions,
// setting changes, chat, dialog events, placements), each a FairQueue of at most 4096 behind its
// own mutex in which a player holds at most its share (player_share of the players online), and
// the seeds and merges that mods and plan stamping push, a BoundedQueue; each player's chat meter;
// the limited logs of refused records, by player and kind.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/log_limit.hpp"
#include "base/sync.hpp"
#include "hub/bounded_queue.hpp"
#include "hub/chat_meter.hpp"
#include "hub/edit_queue.hpp"
#include "hub/records.hpp"

namespace ostrel_core::session {
struct ContentTables;
}

namespace ostrel_server::transport::endpoint {

class Presence;
class Rules;

class Queues {
 public:
  // `tables` lists the actions a client may ask for; `rules` the whole materials; the chat meters
  // and the refusal logs run on `clock`; `presence` counts the players that share each queue.
  // REQUIRES: all four outlive the queues.
  Queues(const Rules& rules, const ostrel_core::session::ContentTables& tables,
         const ostrel_core::clock::Clock& clock, const Presence& presence)
      : rules_(rules),
        tables_(tables),
        clock_(clock),
        presence_(presence),
        whole_lines_(clock),
        refusals_(clock) {}
  Queues(const Queues&) = delete;
  Queues& operator=(const Queues&) = delete;

  // --- From connection tasks. Each answers whether the record was queued, or why not (the
  // player holds its share, the queue is full, the lock is poisoned).
  Pushed queue_edit(const PlayerUuid& player, ostrel_core::proto::Edit edit);
  Pushed queue_punch(const PlayerUuid& player, std::uint64_t entity);
  Pushed queue_use(const PlayerUuid& player, std::optional<SubNodePos> target);
  // Refused, without touching the queue, for an id the action table does not list.
  Pushed queue_action(const PlayerUuid& player, std::string action, bool pressed);
  Pushed queue_setting_change(const PlayerUuid& player, std::string setting, std::uint32_t value);
  Pushed queue_chat(const PlayerUuid& player, std::string text);
  Pushed queue_dialog_event(const PlayerUuid& player, std::string form,
                            ostrel_core::proto::DialogEvent event);
  Pushed queue_placement(PlacementRequest request);
  // The chat meter's answer for one more line of `player` (ChatMeter::admit), asked under the
  // meters' lock (so `chat_meters` before `online`): Gone on a poisoned lock or for a player
  // `presence` does not have online: a leave puts the meter aside only after the player has left
  // the presence map, so a line arriving later makes no meter. A player back before the meter
  // put aside was full again gets it back.
  ChatGate meter_chat(const PlayerUuid& player, Presence& presence);
  // A line of `player` dropped: whether to tell the sender now (ChatMeter::tell). False on a
  // poisoned lock or for a player without a meter.
  bool tell_chat_dropped(const PlayerUuid& player);
  // How many chat meters are kept, those of players who left with a bucket not yet full again
  // included; 0 on a poisoned lock.
  std::size_t chat_meter_count();
  // The clock the chat meters run on.
  const ostrel_core::clock::Clock& clock() const { return clock_; }
  // The share of each queue one player may hold now.
  std::size_t share() const;

  // A refusal of one of `player`'s messages, logged at WARN through the limit of the player and
  // the kind (`kind` names it): a flood of one player writes one line, then one every 10 s, and
  // another player's is told apart. Fields `player` (`name`) and `uuid` name the player.
  void refused(const PlayerUuid& player, std::string_view name, std::string_view kind, std::string_view line);
  // The same refusal (`n` of them), counted without its line when its limit would only count it
  // (true); false when refused() is due. For a flood: no line is made per message.
  bool count_refusal(const PlayerUuid& player, std::string_view kind, std::uint64_t n = 1);

  // --- Seeds and merges. A whole material's rules refuse for good, logging at WARN with
  // `material` through the limit of the refusal's kind and material (a mod writing in a loop is
  // told once, then every 10 s); a full queue answers Full; a poisoned one Refused.
  plans::Queued queue_seed(std::string_view domain, const Seed& seed);
  plans::Queued queue_merge(std::string_view domain, BlockPos pos, MaterialId material, std::uint32_t mask);

  // --- Drains, for the tick: every record in arrival order; empty when poisoned.
  std::vector<SeedRequest> drain_seeds() { return seeds_.drain(); }
  std::vector<EditRequest> drain_edits() { return edits_.drain(); }
  std::vector<PlacementRequest> drain_placements() { return placements_.drain(); }
  std::vector<UseRequest> drain_uses() { return uses_.drain(); }
  std::vector<PunchRequest> drain_punches() { return punches_.drain(); }
  std::vector<ActionRequest> drain_actions() { return actions_.drain(); }
  std::vector<SettingChange> drain_setting_changes() { return setting_changes_.drain(); }
  std::vector<ChatRequest> drain_chat() { return chat_.drain(); }
  std::vector<DialogEventRequest> drain_dialog_events() { return dialog_events_.drain(); }

  // Puts a leaving player's chat meter aside until its bucket is full again, and lets its
  // refusal limits go (what they still count is written).
  void forget(const PlayerUuid& player);

 private:
  friend struct HubProbe;  // tests: reaches the locks to poison them

  plans::Queued push_seed(std::string_view domain, Seed seed);
  // A write refused for a whole material's rule, told through whole_lines_.
  void warn_whole(std::string_view text, MaterialId material);

  const Rules& rules_;
  const ostrel_core::session::ContentTables& tables_;
  const ostrel_core::clock::Clock& clock_;
  const Presence& presence_;
  ostrel_core::log::LimitedByKey whole_lines_;  // by refusal and material

  FairQueue<EditRequest> edits_;
  FairQueue<PunchRequest> punches_;
  FairQueue<UseRequest> uses_;
  FairQueue<ActionRequest> actions_;
  FairQueue<SettingChange> setting_changes_;
  FairQueue<ChatRequest> chat_;
  FairQueue<DialogEventRequest> dialog_events_;
  BoundedQueue<SeedRequest> seeds_;
  FairQueue<PlacementRequest> placements_;
  ostrel_core::log::LimitedByKey refusals_;  // by player and kind
  // The kinds each player has refusal limits of, to let them go at its leave.
  ostrel_core::sync::Mutex<std::map<PlayerUuid, std::set<std::string, std::less<>>>> refused_kinds_;
  // Meters of players online, and those put aside at a leave while their bucket refills.
  struct ChatMeters {
    std::map<PlayerUuid, ChatMeter> online;
    std::map<PlayerUuid, ChatMeter> left;
    // Drops the meters put aside whose bucket is full at `now`.
    void prune(ostrel_core::clock::Instant now);
  };
  ostrel_core::sync::Mutex<ChatMeters> chat_meters_;
};

}  // namespace ostrel_server::transport::endpoint
