#pragma once
// The player hub (`Shared`): where connection tasks, the simulation thread and the console
// meet. Connection tasks push what clients ask for into bounded queues; the tick drains them
// once a tick and leaves per-player messages and values for the connection tasks to send.
//
// The hub is made of parts, each in its own header with its own locks; `Shared` forwards to
// them and composes them where an operation spans two:
//
//   rules.hpp           Rules          the rule tables (materials, tools, drops, views), no lock
//   login.hpp           Login          identities, allowlist, operators, login tables and values
//   skies.hpp           Skies          registered and runtime skies, the world clock
//   presence.hpp        Presence       the presence map, the online count, the players' records
//   queues.hpp          Queues         the action queues, seeds and merges, chat meters
//   chunk_requests.hpp  ChunkRequests  the chunk request queue
//   channels.hpp        Channels       broadcasts and kicks
//   outboxes.hpp        Outboxes       per-player entity messages, notices, particles, badges
//   inventories.hpp     Inventories    inventories, dirty marks, selected hotbar slots
//   digs.hpp            Digs           tools, digs and yields in the players' records
//   presentation.hpp    Presentation   per-player sky, weather and HUD values
//
// A caller that needs only one part includes that part's header and hub/parts.hpp, which
// reaches the part without this header and the other ten.
//
// Locks: every mutable field has its own poisoning mutex, held for one short step; an operation
// holds one at a time except in the orders below. A lock that saw a failure stays poisoned;
// operations then treat its data as unavailable: queries answer absent, empty or 0, pushes
// refuse, takes return nothing, and nothing throws again.
//
// Lock order: `inventories` before `inventory_dirty` (debit and click_slot); `players` before
// `particles`, `badges` or `entity_messages` (the presentation services, a record's arrival);
// `chat_meters` before `online` (admit_chat).
//
// Bounds: the action queues hold at most 4096 entries each (the 4097th push is refused), and one
// player at most its share of them between two drains (player_share, bounded_queue.hpp); the
// chunk request queue takes a request while fewer than 512 wait, a player's outboxes hold 60
// replication messages and 256 single messages, 256 bursts, badges for 64 entities and 256
// notices. Nothing a client sends grows the hub past these.
//
// The message structs are only declared here (proto/server_encoders.hpp): a caller that reads
// or builds one includes proto/server.hpp. Forwards whose types need a whole message are defined
// in hub.cpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/broadcast.hpp"
#include "hub/channels.hpp"
#include "hub/chunk_requests.hpp"
#include "hub/control.hpp"
#include "hub/digs.hpp"
#include "hub/edit_queue.hpp"
#include "hub/inventories.hpp"
#include "hub/login.hpp"
#include "hub/outboxes.hpp"
#include "hub/presence.hpp"
#include "hub/presentation.hpp"
#include "hub/queues.hpp"
#include "hub/records.hpp"
#include "hub/rules.hpp"
#include "hub/skies.hpp"
#include "proto/server_encoders.hpp"

namespace ostrel_server::transport::endpoint {

inline constexpr BlockPos kSpawn{0, 1, 0};
struct HubInit;

class Shared final : public plans::EditQueue {
 public:
  explicit Shared(HubInit init);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // The one hub of a server, behind its shared handle.
  static std::shared_ptr<Shared> create(HubInit init);

  // --- Fixed at build (Login, Rules).
  ostrel_server::sync::AsyncMutex<ostrel_core::session::registry::IdentityRegistry>& identities() {
    return login_.identities();
  }
  const LoginTables& tables() const { return login_.tables(); }
  const std::vector<ostrel_core::proto::Frame>& login_frames() const { return login_.login_frames(); }
  const ostrel_core::persist::idmap::MaterialMap& material_map() const { return rules_.material_map(); }
  const ostrel_core::content::ContentIndex& content() const { return login_.content(); }
  ostrel_core::sync::RwLock<ostrel_core::identity::Allowlist>& allowlist() { return login_.allowlist(); }
  const std::set<PlayerUuid>& operators() const { return login_.operators(); }
  const sim::Control& control() const { return control_; }
  // The network side's clock: chat meters and the connection tasks' ticks.
  const ostrel_core::clock::Clock& clock() const { return queues_.clock(); }
  const std::array<std::uint8_t, 32>& cert_fingerprint() const { return login_.cert_fingerprint(); }
  std::uint64_t world_seed() const { return login_.world_seed(); }
  std::uint64_t mod_set_hash() const { return login_.mod_set_hash(); }
  std::uint32_t max_players() const { return login_.max_players(); }
  std::uint8_t view_distance_cap() const { return login_.view_distance_cap(); }
  std::uint8_t vertical_view_distance_cap() const { return login_.vertical_view_distance_cap(); }
  BlockPos spawn() const { return kSpawn; }
  const std::map<MaterialId, std::uint32_t>& whole_materials() const { return rules_.whole_materials(); }
  const std::vector<ostrel_core::inventory::slots::ViewDef>& views() const { return rules_.views(); }
  std::uint32_t slot_grain() const { return rules_.slot_grain(); }
  const std::set<MaterialId>& slot_item_materials() const { return rules_.slot_item_materials(); }
  const std::set<MaterialId>& item_materials() const { return rules_.item_materials(); }
  const std::map<std::string, Tool>& tools() const { return rules_.tools(); }
  const std::optional<std::string>& default_tool() const { return rules_.default_tool(); }
  const ostrel_core::script::records::ToolSpeeds& tool_speeds() const { return rules_.tool_speeds(); }
  const std::map<MaterialId, ostrel_core::dig::drops::DropList>& drops() const { return rules_.drops(); }
  const std::map<std::string, MaterialId, std::less<>>& block_ids() const { return rules_.block_ids(); }
  const ostrel_core::dig::hardness::Table& resistances() const { return rules_.resistances(); }
  const std::set<MaterialId>& placing_materials() const { return rules_.placing_materials(); }
  const std::set<MaterialId>& placing_exceptions() const { return rules_.placing_exceptions(); }
  ostrel_core::sync::SetOnce<std::shared_ptr<DomainRegistry>>& domains() { return skies_.domains(); }

  // --- The world clock (Skies).
  std::uint32_t day_length() const { return skies_.day_length(); }
  std::uint64_t time_of_day() const { return skies_.time_of_day(); }
  void set_time_of_day(std::uint64_t t) { skies_.set_time_of_day(t); }
  void advance_time_of_day() { skies_.advance_time_of_day(); }
  float day_fraction() const { return skies_.day_fraction(); }

  // --- Presence (Presence).
  std::uint32_t online_count() const { return presence_.online_count(); }
  // A fresh record at `spawn` in "overworld", replacing one held under the id.
  void add_player(const PlayerUuid& player, BlockPos spawn) { add_player_claimed(player, spawn, 0); }
  std::vector<std::pair<PlayerUuid, std::string>> online_players() { return presence_.online_players(); }
  bool is_online(const PlayerUuid& player) { return presence_.is_online(player); }
  // The abilities a mod set, else whether the player is an operator: `fly`, or operator and
  // `operator_fly`. A poisoned lock answers "operator".
  bool may_fly(const PlayerUuid& player) { return presence_.may_fly(player, operators().contains(player)); }
  const std::shared_ptr<Players>& players() const { return presence_.players(); }
  std::optional<ChunkPos> player_chunk(const PlayerUuid& player) { return presence_.player_chunk(player); }
  std::optional<std::string> player_domain(const PlayerUuid& player) {
    return presence_.player_domain(player);
  }
  std::optional<std::pair<std::string, ChunkPos>> player_place(const PlayerUuid& player) {
    return presence_.player_place(player);
  }
  std::optional<std::pair<ChunkPos, Vec3f>> player_eye(const PlayerUuid& player) {
    return presence_.player_eye(player);
  }
  std::optional<Aim> player_aim(const PlayerUuid& player) { return presence_.player_aim(player); }
  std::optional<ostrel_core::proto::server::PlayerState> player_state(const PlayerUuid& player);
  bool queue_input(const PlayerUuid& player, std::uint64_t sequence, const ostrel_core::phys::Intent& intent,
                   float yaw, float pitch) {
    return presence_.queue_input(player, sequence, intent, yaw, pitch);
  }
  std::size_t players_in(std::string_view domain) { return presence_.players_in(domain); }
  std::vector<BodyBox> body_boxes() { return presence_.body_boxes(); }
  std::vector<std::pair<std::string, ChunkPos>> player_centres() { return presence_.player_centres(); }
  std::size_t chunks_in_flight_per_client() { return presence_.chunks_in_flight_per_client(); }

  // --- Broadcasts and kicks (Channels).
  ostrel_core::sync::broadcast::Receiver<SharedBroadcast> subscribe_broadcasts() const {
    return channels_.subscribe_broadcasts();
  }
  ostrel_core::sync::broadcast::Receiver<SharedKick> subscribe_kicks() const {
    return channels_.subscribe_kicks();
  }
  template <ServerRecord M>
  void broadcast(const M& message) {
    channels_.broadcast(message);
  }
  void broadcast(ostrel_core::proto::server::BlockEdit message);
  template <ServerRecord M>
  void broadcast_in(std::string_view domain, const M& message) {
    channels_.broadcast_in(domain, message);
  }
  void broadcast_in(std::string_view domain, ostrel_core::proto::server::BlockEdit message);
  void broadcast_in(std::string_view domain, const ostrel_core::proto::server::ChunkLight& message) {
    channels_.broadcast_in(domain, message);
  }
  void broadcast_in(std::string_view domain, const ostrel_core::proto::server::ChunkFluid& message) {
    channels_.broadcast_in(domain, message);
  }
  std::uint64_t broadcasts_sent() const { return channels_.broadcasts_sent(); }
  // Ticks whose changed light has been broadcast: the simulation counts each once its light is
  // sent, after the broadcasts.
  void tick_light_sent() { channels_.tick_light_sent(); }
  std::uint64_t ticks_light_sent() const { return channels_.ticks_light_sent(); }
  bool kick(const PlayerUuid& player, std::string reason) {
    return channels_.kick(player, std::move(reason));
  }

  // --- Queues from connection tasks (Queues; queues_of for why a push was refused).
  bool queue_edit(const PlayerUuid& player, ostrel_core::proto::Edit edit) {
    return queues_.queue_edit(player, std::move(edit)) == Pushed::Queued;
  }
  bool queue_punch(const PlayerUuid& player, std::uint64_t entity) {
    return queues_.queue_punch(player, entity) == Pushed::Queued;
  }
  bool queue_use(const PlayerUuid& player, std::optional<SubNodePos> target) {
    return queues_.queue_use(player, target) == Pushed::Queued;
  }
  bool queue_action(const PlayerUuid& player, std::string action, bool pressed) {
    return queues_.queue_action(player, std::move(action), pressed) == Pushed::Queued;
  }
  bool queue_setting_change(const PlayerUuid& player, std::string setting, std::uint32_t value) {
    return queues_.queue_setting_change(player, std::move(setting), value) == Pushed::Queued;
  }
  bool queue_chat(const PlayerUuid& player, std::string text) {
    return queues_.queue_chat(player, std::move(text)) == Pushed::Queued;
  }
  // A client's chat line before its meter (ChatMeter): Pass counts it and it goes to queue_chat;
  // Wait says from when it may; a player not online is Gone and makes no meter.
  ChatGate admit_chat(const PlayerUuid& player);
  // A chat line dropped past its sender's buffer: a notice to the sender, once per kChatNoticeEvery.
  void drop_chat(const PlayerUuid& player);
  bool queue_dialog_event(const PlayerUuid& player, std::string form, ostrel_core::proto::DialogEvent event) {
    return queues_.queue_dialog_event(player, std::move(form), std::move(event)) == Pushed::Queued;
  }
  bool queue_placement(PlacementRequest r) { return queues_.queue_placement(std::move(r)) == Pushed::Queued; }

  // --- Seeds and merges (the plans' EditQueue, Queues).
  plans::Queued queue_seed(std::string_view domain, const Seed& seed) override {
    return queues_.queue_seed(domain, seed);
  }
  plans::Queued queue_merge(std::string_view domain, BlockPos pos, MaterialId material,
                            std::uint32_t mask) override {
    return queues_.queue_merge(domain, pos, material, mask);
  }
  bool is_whole(MaterialId material) const override { return rules_.is_whole(material); }

  // --- Drains, for the tick (Queues).
  std::vector<SeedRequest> drain_seeds() { return queues_.drain_seeds(); }
  std::vector<EditRequest> drain_edits() { return queues_.drain_edits(); }
  std::vector<PlacementRequest> drain_placements() { return queues_.drain_placements(); }
  std::vector<UseRequest> drain_uses() { return queues_.drain_uses(); }
  std::vector<PunchRequest> drain_punches() { return queues_.drain_punches(); }
  std::vector<ActionRequest> drain_actions() { return queues_.drain_actions(); }
  std::vector<SettingChange> drain_setting_changes() { return queues_.drain_setting_changes(); }
  std::vector<ChatRequest> drain_chat() { return queues_.drain_chat(); }
  std::vector<DialogEventRequest> drain_dialog_events() { return queues_.drain_dialog_events(); }

  // --- Chunk requests (ChunkRequests).
  std::optional<ServedReceiver> request_chunk_at(const ChunkAsker& asker, std::string_view domain,
                                                 ChunkPos pos, std::optional<std::uint8_t> level) {
    return chunk_requests_.request_chunk_at(asker, domain, pos, level);
  }
  std::vector<ServedReceiver> request_chunks_at(const ChunkAsker& asker, std::string_view domain,
                                                std::span<const ChunkRequests::Wanted> wanted) {
    return chunk_requests_.request_chunks_at(asker, domain, wanted);
  }
  std::size_t queued_chunk_requests() { return chunk_requests_.queued_chunk_requests(); }
  std::vector<ChunkRequest> take_chunk_requests(std::size_t at_most) {
    return chunk_requests_.take_chunk_requests(at_most);
  }
  void requeue_chunk_requests(std::vector<ChunkRequest> requests) {
    chunk_requests_.requeue_chunk_requests(std::move(requests));
  }

  // --- Per-player outboxes (Outboxes).
  EntityPush push_entity_messages(const PlayerUuid& player, std::vector<EntityMessage> messages) {
    return outboxes_.push_entity_messages(player, std::move(messages));
  }
  std::vector<EntityPush> push_entity_batches(std::span<EntityBatch> batches) {
    return outboxes_.push_entity_batches(batches);
  }
  std::vector<EntityOutboxState> replication_states(std::span<const PlayerUuid> players) {
    return outboxes_.replication_states(players);
  }
  bool push_entity_message(const PlayerUuid& player, EntityMessage message) {
    return outboxes_.push_entity_message(player, std::move(message));
  }
  bool offer_entity_message(const PlayerUuid& player, EntityMessage message) {
    return outboxes_.offer_entity_message(player, std::move(message));
  }
  std::vector<ostrel_core::proto::Frame> take_entity_messages(const PlayerUuid& player) {
    return outboxes_.take_entity_messages(player);
  }
  // A chat line for one player: false when the player is not online or 256 lines wait.
  bool tell(const PlayerUuid& player, std::string text) {
    return is_online(player) && outboxes_.queue_notice(player, std::move(text));
  }
  std::vector<std::string> take_notices(const PlayerUuid& player) { return outboxes_.take_notices(player); }
  std::vector<ostrel_core::particle::Burst> take_particles(const PlayerUuid& player) {
    return outboxes_.take_particles(player);
  }
  std::vector<ostrel_core::particle::Badge> take_badges(const PlayerUuid& player) {
    return outboxes_.take_badges(player);
  }
  std::uint64_t queued_revision() const { return outboxes_.queued_revision(); }

  // --- Inventories (Inventories).
  void select_slot(const PlayerUuid& player, std::size_t slot) { inventories_.select_slot(player, slot); }
  Slots fresh_slots() const { return inventories_.fresh_slots(); }
  void ensure_inventory(const PlayerUuid& player) { inventories_.ensure_inventory(player); }
  void restore_inventory(const PlayerUuid& player, Slots slots) {
    inventories_.restore_inventory(player, std::move(slots));
  }
  void forget_inventory(const PlayerUuid& player) { inventories_.forget_inventory(player); }
  std::vector<std::pair<PlayerUuid, Slots>> all_inventories() { return inventories_.all_inventories(); }
  std::vector<std::pair<PlayerUuid, Slots>> take_unsaved_inventories() {
    return inventories_.take_unsaved_inventories();
  }
  void mark_unsaved(std::span<const PlayerUuid> players) { inventories_.mark_unsaved(players); }
  bool inventories_poisoned() { return inventories_.inventories_poisoned(); }
  std::optional<Slots> slots_of(const PlayerUuid& player) { return inventories_.slots_of(player); }
  std::vector<Stack> inventory_of(const PlayerUuid& player) { return inventories_.inventory_of(player); }
  std::uint32_t give(const PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
                     Stack stack) {
    return inventories_.give(player, view, slot, std::move(stack));
  }
  bool click_slot(const PlayerUuid& player, std::string_view view, std::size_t slot, std::uint8_t click,
                  std::optional<std::string_view> other) {
    return inventories_.click_slot(player, view, slot, click, other);
  }
  bool swap_offhand(const PlayerUuid& player, std::size_t slot) {
    return inventories_.swap_offhand(player, slot);
  }
  bool return_held(const PlayerUuid& player) { return inventories_.return_held(player); }
  std::optional<Stack> untake_held(const PlayerUuid& player, Stack stack) {
    return inventories_.untake_held(player, std::move(stack));
  }
  std::optional<Stack> take_held(const PlayerUuid& player, std::uint32_t mode) {
    return inventories_.take_held(player, mode);
  }
  void mark_inventory_dirty(const PlayerUuid& player) { inventories_.mark_inventory_dirty(player); }
  template <class F>
  auto with_slots(const PlayerUuid& player, F&& fn) -> std::optional<std::invoke_result_t<F, Slots&>> {
    return inventories_.with_slots(player, std::forward<F>(fn));
  }
  bool take_inventory_dirty(const PlayerUuid& player) { return inventories_.take_inventory_dirty(player); }
  std::uint32_t take(const PlayerUuid& player, std::string_view view, std::optional<std::size_t> slot,
                     const Stack& like, std::uint32_t units) {
    return inventories_.take(player, view, slot, like, units);
  }
  std::uint32_t debit(const PlayerUuid& player, const Stack& like, std::uint32_t units) {
    return inventories_.debit(player, like, units);
  }
  std::vector<Stack> credit(const PlayerUuid& player, std::vector<Stack> stacks) {
    return inventories_.credit(player, std::move(stacks));
  }
  bool can_carry(const PlayerUuid& player, const std::vector<Stack>& stacks) {
    return inventories_.can_carry(player, stacks);
  }
  std::vector<Inventories::Hands> hands_of(std::span<const PlayerUuid> players) {
    return inventories_.hands_of(players);
  }
  std::pair<std::optional<Stack>, std::optional<Stack>> hands_of(const PlayerUuid& player) {
    return inventories_.hands_of(player);
  }
  ostrel_core::proto::StackDef wire_stack(const Stack& stack) const { return inventories_.wire_stack(stack); }
  std::vector<ostrel_core::proto::server::ContainerView> view_updates(const PlayerUuid& player);

  // --- Tools and digs (Rules, Digs).
  bool select_tool(const PlayerUuid& player, std::optional<std::string> id) {
    return digs_.select_tool(player, std::move(id));
  }
  std::uint8_t place_brush(const PlayerUuid& player) { return digs_.place_brush(player); }
  void set_dig(const PlayerUuid& player, std::optional<SubNodePos> target) { digs_.set_dig(player, target); }
  void make_dig_whole(const PlayerUuid& player) { digs_.make_dig_whole(player); }
  DigAdvance advance_dig(const PlayerUuid& player, std::uint32_t cells, MaterialId material, float hardness) {
    return digs_.advance_dig(player, cells, material, hardness);
  }
  std::optional<ostrel_core::proto::server::DigProgress> dig_progress(const PlayerUuid& player);
  std::vector<DigEntry> digs_in_progress() { return digs_.digs_in_progress(); }
  void set_dig_drops(const PlayerUuid& player,
                     const std::optional<std::vector<std::pair<std::string, std::uint32_t>>>& drops) {
    digs_.set_dig_drops(player, drops);
  }
  std::vector<Stack> would_yield(const PlayerUuid& player, const std::vector<Stack>& removed) {
    return digs_.would_yield(player, removed);
  }
  std::vector<Stack> yield_of(const PlayerUuid& player, const std::vector<Stack>& removed) {
    return digs_.yield_of(player, removed);
  }
  float block_hardness_of(MaterialId material) const { return rules_.block_hardness_of(material); }
  float block_hardness_of(const ostrel_core::block::Cells& cells) const {
    return rules_.block_hardness_of(cells);
  }

  // --- Presentation values (Presentation). Each answers whether the player is present (has
  // records); a set for anyone else is dropped.
  bool set_sky_modifier(const PlayerUuid& player, std::optional<ostrel_core::atmosphere::SkyModifier> v) {
    return presentation_.set_sky_modifier(player, std::move(v));
  }
  bool set_precipitation(const PlayerUuid& player, std::optional<ostrel_core::atmosphere::Precipitation> v) {
    return presentation_.set_precipitation(player, std::move(v));
  }
  bool set_rainbow(const PlayerUuid& player, std::optional<ostrel_core::atmosphere::Rainbow> v) {
    return presentation_.set_rainbow(player, std::move(v));
  }
  bool set_clouds(const PlayerUuid& player, std::optional<ostrel_core::atmosphere::Clouds> v) {
    return presentation_.set_clouds(player, std::move(v));
  }
  bool set_cloud_map(const PlayerUuid& player, std::optional<ostrel_core::atmosphere::CloudMap> v) {
    return presentation_.set_cloud_map(player, std::move(v));
  }
  bool set_hud_values(const PlayerUuid& player, std::string_view slot, HudMap values) {
    return presentation_.set_hud_values(player, slot, std::move(values));
  }
  std::optional<ostrel_core::proto::server::SetSkyModifier> unsent_sky_modifier(const PlayerUuid& player);
  std::optional<ostrel_core::proto::server::SetPrecipitation> unsent_precipitation(const PlayerUuid& player);
  std::optional<ostrel_core::proto::server::SetRainbow> unsent_rainbow(const PlayerUuid& player);
  std::optional<ostrel_core::proto::server::SetClouds> unsent_clouds(const PlayerUuid& player);
  std::optional<ostrel_core::proto::server::SetCloudMap> unsent_cloud_map(const PlayerUuid& player);
  std::vector<ostrel_core::proto::server::HudValues> unsent_hud_values(const PlayerUuid& player);
  std::uint64_t presentation_revision() const { return presentation_.revision(); }

  // --- Runtime skies (Skies).
  std::uint64_t sky_revision() { return skies_.sky_revision(); }
  bool has_runtime_sky(std::string_view domain) { return skies_.has_runtime_sky(domain); }
  ostrel_core::proto::server::SkyTable sky_table_for(std::string_view domain);
  const skies::SkyBook& skies() const { return skies_.book(); }

 private:
  friend class PlayerSlot;
  friend struct HubProbe;  // tests: reaches the locks to poison them, and the parts
  // The parts for callers that need only one (hub/parts.hpp).
  friend const Rules& rules_of(const Shared& hub);
  friend const Skies& skies_of(const Shared& hub);
  friend Presence& presence_of(Shared& hub);
  friend Channels& channels_of(Shared& hub);
  friend Outboxes& outboxes_of(Shared& hub);
  friend Queues& queues_of(Shared& hub);
  friend std::shared_ptr<Inventories> inventories_of(std::shared_ptr<Shared> hub);
  friend std::shared_ptr<Outboxes> outboxes_of(std::shared_ptr<Shared> hub);

  // A fresh record under `claim` (0: made directly), its outboxes and presentation records
  // opened with it.
  void add_player_claimed(const PlayerUuid& player, BlockPos spawn, std::uint64_t claim);
  // The player's outboxes and presentation records, made unless they exist.
  void open_player_state(const PlayerUuid& player);
  // What a leaving player leaves behind, forgotten part by part.
  void forget_player_state(const PlayerUuid& player);

  // Parts, in the order they are built: the later ones keep references to the earlier.
  const sim::Control control_;
  const Rules rules_;
  Login login_;
  Skies skies_;
  Outboxes outboxes_;
  Presence presence_;
  Inventories inventories_;
  Digs digs_;
  Queues queues_;
  ChunkRequests chunk_requests_;
  Channels channels_;
  Presentation presentation_;
};

}  // namespace ostrel_server::transport::endpoint
