/*
 * Plays one client against a server and mirrors what it is told. join drives a LoginClient through
 * login and world join, replays the messages gathered on the way through take, and then spawns
 * read, which feeds later messages through the same take. ended is the shared stop flag: once set,
 * read leaves its loop and send refuses. Block contents live in two layers, decoded chunks and an
 * overlay of later edits, which cell combines.
 */
#include "support/game_client.hpp"

// g++ 12 pairs Asio's coroutine frame delete with the wrong new when a coroutine returns a large
// variant; the frame is allocated and freed by Asio's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdlib>
#include <variant>

#include "persist/idmap.hpp"
#include "persist/records/codec.hpp"
#include "proto/codec.hpp"

namespace ostrel_server::test {

namespace proto = ostrel_core::proto;
namespace sm = proto::server;
namespace dr = proto::disconnect;
using ostrel_core::coords::ChunkPos;
using ostrel_core::coords::LocalPos;
using ostrel_core::coords::SubNodePos;

// Squared distance in which height is free up to 2 chunks and then counts fourfold. Offset (1, 3,
// 0) has a lift of 4 and ranks 1 + 16 = 17, behind (4, 2, 0), which ranks 16.
std::uint64_t stream_rank(ChunkPos offset) {
  const std::int64_t lift = 4 * (std::max<std::int64_t>(std::abs(std::int64_t{offset.y}), 2) - 2);
  return static_cast<std::uint64_t>(std::int64_t{offset.x} * offset.x + std::int64_t{offset.z} * offset.z +
                                    lift * lift);
}

std::string disconnect_text(const sm::Disconnect& d) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        // Each alternative compiles to its own return; one that matches no branch falls through to
        // "reserved".
        if constexpr (std::is_same_v<R, dr::Refused>) return "refused: " + r.text;
        if constexpr (std::is_same_v<R, dr::ProtocolViolation>) return "violation: " + r.text;
        if constexpr (std::is_same_v<R, dr::Kicked>) return "kicked: " + r.text;
        if constexpr (std::is_same_v<R, dr::NameTaken>) return "name taken: " + r.name;
        if constexpr (std::is_same_v<R, dr::ServerFull>) return "server full";
        if constexpr (std::is_same_v<R, dr::NotAllowed>) return "not allowed";
        if constexpr (std::is_same_v<R, dr::VersionMismatch>) return "version mismatch";
        return "reserved";
      },
      d.reason);
}

GameClient::GameClient(Token, LoginClient login, Options options)
    : login_(std::move(login)), options_(std::move(options)) {}

asio::awaitable<std::expected<std::shared_ptr<GameClient>, std::string>> GameClient::join(
    asio::any_io_executor ex, asio::ip::udp::endpoint server, cert::Fingerprint fingerprint,
    ostrel_core::test::TestKey key, std::string name, Options options) {
  // Two statements: g++ 12 mishandles co_await in the arms of a conditional operator.
  std::optional<std::expected<LoginClient, std::string>> c;
  if (options.local) {
    transport::quic::ClientOptions quic_options = patient_client();
    // The window is passed on only here, so without a local address the option has no effect.
    quic_options.receive_window = options.receive_window;
    c.emplace(co_await LoginClient::connect_from(ex, server, fingerprint, *options.local, quic_options));
  } else {
    c.emplace(co_await LoginClient::connect(ex, server, fingerprint));
  }
  if (!*c) co_return std::unexpected("connect: " + c->error());
  LoginClient& client = **c;
  auto login = co_await client.login(key, std::move(name));
  if (!login) co_return std::unexpected("login: " + login.error());
  // LoginClient::login reports a refused login as a success whose last message is the Disconnect,
  // so that has to be looked for here.
  if (const auto* d = std::get_if<sm::Disconnect>(&login->back()))
    co_return std::unexpected("login: " + disconnect_text(*d));
  // Asking for no views stops reading at ViewDistanceLimit; what follows is left to read.
  auto joined = co_await client.join(0);
  if (!joined) co_return std::unexpected("join: " + joined.error());
  auto self = std::make_shared<GameClient>(Token{}, std::move(client), std::move(options));
  // Replayed in the order received, so a later message overrides an earlier one. These count in
  // messages, but not in bytes or by_kind, and observe does not see them.
  for (auto& m : *login) self->take(m);
  for (auto& m : *joined) self->take(m);
  // A Disconnect that answered the join has set ended by now, through take.
  if (self->ended) co_return std::unexpected("join: " + *self->ended);
  if (!self->accepted) co_return std::unexpected("join: no JoinAccepted");
  // The coroutine holds its own shared_ptr, so the client lives until reading stops even if the
  // caller drops it.
  if (self->options_.read) asio::co_spawn(ex, read(self), asio::detached);
  co_return self;
}

asio::awaitable<void> GameClient::read(std::shared_ptr<GameClient> self) {
  // take may set ended too, for a Disconnect or a chunk that does not decode, so it is checked
  // before each wait.
  while (!self->ended) {
    auto payload = co_await self->login_.quic().receive();
    if (!payload) {
      self->ended = payload.error().message();
      // How the connection closed says more than the stream's error: its code and reason.
      if (auto info = self->login_.quic().connection().close_info())
        *self->ended += " (" + info->describe() + ")";
      break;
    }
    // Counted before decoding, so an undecodable payload is in bytes but not in by_kind.
    self->bytes += payload->size();
    auto m = proto::decode_server(*payload);
    if (!m) {
      self->ended = "undecodable message: " + m.error().message();
      break;
    }
    auto& k = self->by_kind[std::string(proto::server_message_name(*m))];
    ++k.first;
    k.second += payload->size();
    // Must come before take, which moves strings, slots and trees out of the message. The observer
    // therefore sees it whole, with the client's fields still as they were before it.
    if (self->options_.observe) self->options_.observe(*m);
    self->take(*m);
  }
}

// Takes the message by value so that the coroutine's frame owns it while the send is suspended.
asio::awaitable<std::expected<void, std::string>> GameClient::send(proto::ClientMessage m) {
  if (ended) co_return std::unexpected("the connection ended: " + *ended);
  if (auto r = co_await login_.send(m); !r) co_return std::unexpected(r.error().message());
  co_return std::expected<void, std::string>{};
}

// Does not set ended: read does that when its receive fails.
void GameClient::leave() { login_.quic().stream().finish(); }

// Consumes the message: large parts are moved into the fields, so the caller must not rely on its
// contents afterwards.
void GameClient::take(proto::ServerMessage& m) {
  ++messages;
  if (auto* a = std::get_if<sm::JoinAccepted>(&m)) {
    accepted = *a;
  } else if (auto* d = std::get_if<sm::ChunkData>(&m)) {
    arrivals.push_back(d->pos);
    // A chunk sent again for a held position is another arrival but not another held chunk.
    if (!held_.contains(d->pos)) ++held_chunks;
    bool non_air = false;
    if (options_.keep_chunks) {
      // Built on first use and shared by every client in the process.
      static const auto kWorldIds = ostrel_core::persist::idmap::MaterialMap::identity_map();
      auto chunk = ostrel_core::persist::codec::decode_chunk(d->pos, d->data, kWorldIds, {});
      if (!chunk) {
        ended = "undecodable chunk: " + chunk.error().message();
        return;
      }
      // Stops at the first block with a filled cell; only a chunk of pure air costs the full 4096
      // lookups.
      for (std::uint16_t i = 0; i < 4096 && !non_air; ++i) {
        non_air = chunk->get_block_local(LocalPos::from_index(i)).filled_cells() != 0;
      }
      chunks_.insert_or_assign(d->pos, std::move(*chunk));
      // The new copy holds every edit made before it was sent.
      for (auto it = overlay_.begin(); it != overlay_.end();) {
        const auto& [x, y, z] = it->first;
        it = SubNodePos{x, y, z}.chunk() == d->pos ? overlay_.erase(it) : std::next(it);
      }
    }
    // With keep_chunks off nothing was decoded, so the value is false whatever the chunk contains.
    held_[d->pos] = non_air;
  } else if (auto* u = std::get_if<sm::ChunkUnload>(&m)) {
    ++unloads;
    // An unload for a position not held still counts in unloads but leaves held_chunks alone, so
    // that cannot drop below zero.
    if (held_.erase(u->pos) != 0) --held_chunks;
    // The overlay keeps its edits for this chunk. cell looks for the chunk first, so they stay
    // hidden, and the next copy to arrive clears them.
    chunks_.erase(u->pos);
  } else if (auto* e = std::get_if<sm::BlockEdit>(&m)) {
    // Applied before the edit is moved into the list on the next line.
    if (options_.keep_chunks) apply(e->edit);
    edits.push_back(std::move(*e));
  } else if (auto* c = std::get_if<sm::ChatLine>(&m)) {
    chat.push_back(std::move(*c));
  } else if (auto* i = std::get_if<sm::Inventory>(&m)) {
    inventory = std::move(i->slots);
    ++inventories;
  } else if (auto* s = std::get_if<sm::PlayerState>(&m)) {
    state = *s;
  } else if (auto* t = std::get_if<sm::ActionTable>(&m)) {
    actions = std::move(t->actions);
  } else if (auto* t = std::get_if<sm::SettingTable>(&m)) {
    settings = std::move(t->settings);
  } else if (auto* t = std::get_if<sm::ToolTable>(&m)) {
    tools = std::move(t->tools);
  } else if (auto* d = std::get_if<sm::ShowDialog>(&m)) {
    dialogs.insert_or_assign(d->form, std::move(d->tree));
  } else if (auto* d = std::get_if<sm::UpdateDialog>(&m)) {
    dialogs.insert_or_assign(d->form, std::move(d->tree));
  } else if (auto* d = std::get_if<sm::CloseDialog>(&m)) {
    dialogs.erase(d->form);
  } else if (auto* v = std::get_if<sm::ContainerView>(&m)) {
    views.insert_or_assign(v->view, std::move(*v));
  } else if (std::holds_alternative<sm::ViewDistanceLimit>(m)) {
    view_limits.push_back(std::chrono::steady_clock::now());
  } else if (auto* x = std::get_if<sm::Disconnect>(&m)) {
    // Only Refused can be read past; any other reason ends the client even with the option on.
    if (options_.read_past_refusals && std::holds_alternative<proto::disconnect::Refused>(x->reason)) {
      ++refusals;
    } else {
      ended = "disconnect: " + disconnect_text(*x);
    }
  }
}

void GameClient::apply(const proto::Edit& e) {
  const auto put = [&](ostrel_core::coords::BlockPos b, std::uint32_t mask, std::uint16_t m) {
    // Bit c stands for the cell at x + 3y + 9z. Bit 14 is x = 14 % 3 = 2, y = 14 / 3 % 3 = 1, z =
    // 14 / 9 = 1.
    for (std::uint8_t c = 0; c < 27; ++c) {
      if ((mask >> c & 1u) == 0) continue;
      const SubNodePos at =
          b.sub_node({static_cast<std::uint8_t>(c % 3), static_cast<std::uint8_t>(c / 3 % 3),
                      static_cast<std::uint8_t>(c / 9)});
      overlay_[{at.x, at.y, at.z}] = m;
    }
  };
  if (const auto* s = std::get_if<proto::edit::Set>(&e)) {
    put(s->pos, proto::kFullMask, s->material);
  } else if (const auto* p = std::get_if<proto::edit::Partial>(&e)) {
    put(p->pos, p->mask & proto::kFullMask, p->material);
  } else if (const auto* c = std::get_if<proto::edit::Cell>(&e)) {
    overlay_[{c->pos.x, c->pos.y, c->pos.z}] = c->material;
  }
}

std::optional<std::uint16_t> GameClient::cell(SubNodePos at) const {
  // The chunk is required even when the overlay has the cell: an edit that came without its chunk
  // does not make the cell known.
  const auto chunk = chunks_.find(at.chunk());
  if (chunk == chunks_.end()) return std::nullopt;
  if (auto it = overlay_.find({at.x, at.y, at.z}); it != overlay_.end()) return it->second;
  return chunk->second.get_subnode(at);
}

bool GameClient::holds_non_air(ChunkPos pos) const {
  const auto it = held_.find(pos);
  return it != held_.end() && it->second;
}

std::uint64_t GameClient::units_of(std::uint16_t material) const {
  std::uint64_t n = 0;
  for (const auto& s : inventory) n += s.material == material ? s.count : 0;
  return n;
}

std::uint64_t GameClient::units() const {
  std::uint64_t n = 0;
  for (const auto& s : inventory) n += s.count;
  return n;
}

std::array<double, 3> GameClient::position() const {
  if (state) {
    // A chunk is 48 cells wide: chunk 2 with a position of 5.5 inside it gives 101.5.
    return {state->chunk.x * 48.0 + state->position[0], state->chunk.y * 48.0 + state->position[1],
            state->chunk.z * 48.0 + state->position[2]};
  }
  if (accepted) {
    // A block is 3 cells wide, so spawn block (10, 10, 10) gives (31.5, 30, 31.5): centred across,
    // at the block's bottom in height.
    return {accepted->spawn.x * 3.0 + 1.5, accepted->spawn.y * 3.0, accepted->spawn.z * 3.0 + 1.5};
  }
  return {0.0, 0.0, 0.0};
}

}  // namespace ostrel_server::test
