#pragma once
// A player on a running server, for end-to-end tests and the load benchmark: it logs in with an
// Ed25519 key over loopback QUIC, joins, and then reads every server message on a coroutine of
// its own, keeping what a client would know: the chunks it holds with the edits since, its
// inventory, chat lines, its body's state and how its connection ended. Everything runs on the
// one io_context given; the fields are read between its runs.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "proto/client.hpp"
#include "proto/server_message.hpp"
#include "support/ed25519.hpp"
#include "support/login_client.hpp"
#include "world/chunk.hpp"

namespace ostrel_server::test {

// Weight of a chunk's offset from the centre, as the server ranks what it streams: nearer first.
std::uint64_t stream_rank(ostrel_core::coords::ChunkPos offset);

class GameClient {
 public:
  struct Options {
    std::optional<asio::ip::address> local;  // the loopback address to connect from
    bool keep_chunks = true;                 // decode and keep every chunk (tests); off: count only
    bool read = true;                        // off: reads nothing after the join, as a client that stops
    std::uint64_t receive_window = 0;        // with `local`: quic::ClientOptions::receive_window
    // A refusal the server answers in place (a key change's) is counted and read past, as by a
    // client that ignores the answers; off: any Disconnect ends reading.
    bool read_past_refusals = false;
    // Shown every message read after the join, before the client takes it in.
    std::function<void(const ostrel_core::proto::ServerMessage&)> observe;
  };

  // Connects, logs in as `name` with `key`, joins and starts reading.
  static asio::awaitable<std::expected<std::shared_ptr<GameClient>, std::string>> join(
      asio::any_io_executor ex, asio::ip::udp::endpoint server, cert::Fingerprint fingerprint,
      ostrel_core::test::TestKey key, std::string name, Options options);

  GameClient(const GameClient&) = delete;
  GameClient& operator=(const GameClient&) = delete;

  asio::awaitable<std::expected<void, std::string>> send(ostrel_core::proto::ClientMessage m);
  // Finishes its stream, as a client that leaves does; the server then closes the connection.
  void leave();
  // The connection, to wait for its close.
  transport::quic::Connection& connection() { return login_.quic().connection(); }

  // The cell's material (a world id) as this client knows it: the chunk it got with the edits
  // since; none while its chunk has not arrived. REQUIRES: keep_chunks.
  std::optional<std::uint16_t> cell(ostrel_core::coords::SubNodePos at) const;
  // Whether any block of a chunk it got holds something. REQUIRES: keep_chunks.
  bool holds_non_air(ostrel_core::coords::ChunkPos pos) const;
  // Units of `material` (a world id) over the inventory's slots, and of everything.
  std::uint64_t units_of(std::uint16_t material) const;
  std::uint64_t units() const;
  // Where the body is, in cells: from the last PlayerState, else the spawn block's centre.
  std::array<double, 3> position() const;
  bool open() const { return !ended.has_value(); }
  // The chunks held now (arrived, not unloaded), each with whether it holds anything.
  const std::map<ostrel_core::coords::ChunkPos, bool>& held() const { return held_; }

  std::optional<ostrel_core::proto::server::JoinAccepted> accepted;
  std::vector<ostrel_core::coords::ChunkPos> arrivals;  // ChunkData, in the order they came
  std::vector<ostrel_core::proto::server::BlockEdit> edits;
  std::vector<ostrel_core::proto::server::ChatLine> chat;
  std::vector<ostrel_core::proto::StackDef> inventory;  // the last Inventory
  std::size_t inventories = 0;                          // Inventory messages
  std::optional<ostrel_core::proto::server::PlayerState> state;
  std::size_t unloads = 0;
  std::size_t held_chunks = 0;  // ChunkData positions held now (arrived, not unloaded)
  std::size_t messages = 0;
  std::size_t bytes = 0;
  std::map<std::string, std::pair<std::size_t, std::size_t>> by_kind;  // wire name -> messages, bytes
  std::vector<std::chrono::steady_clock::time_point> view_limits;      // when each ViewDistanceLimit came
  std::optional<std::string> ended;  // why reading stopped: "disconnect: ..." or the stream's error
  std::uint64_t refusals = 0;        // refusals read past (Options::read_past_refusals)
  // What a client keeps to answer with: the login's tables of actions, settings and tools, the
  // dialogs open by form (the last shown or updated), and the inventory views by the name they
  // were sent under.
  std::vector<ostrel_core::proto::ActionDef> actions;
  std::vector<ostrel_core::proto::SettingDef> settings;
  std::vector<ostrel_core::proto::ToolDef> tools;
  std::map<std::string, ostrel_core::ui::tree::Tree> dialogs;
  std::map<std::string, ostrel_core::proto::server::ContainerView> views;

  // The constructor is public for make_shared only.
  struct Token {};
  GameClient(Token, LoginClient login, Options options);

 private:
  static asio::awaitable<void> read(std::shared_ptr<GameClient> self);
  void take(ostrel_core::proto::ServerMessage& m);
  void apply(const ostrel_core::proto::Edit& e);

  using CellKey = std::tuple<std::int32_t, std::int32_t, std::int32_t>;
  LoginClient login_;
  Options options_;
  std::map<ostrel_core::coords::ChunkPos, ostrel_core::chunk::Chunk> chunks_;
  std::map<ostrel_core::coords::ChunkPos, bool> held_;  // position -> holds non-air
  std::map<CellKey, std::uint16_t> overlay_;            // edits since each chunk arrived
};

// How a server message's Disconnect reads: "refused: authentication failed", "violation: ...".
std::string disconnect_text(const ostrel_core::proto::server::Disconnect& d);

}  // namespace ostrel_server::test
