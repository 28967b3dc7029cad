/*
 * Builds each start failure as a kind with the details that kind needs, and turns it back into one
 * line of text and an optional cause. The constructor taking a kind is private, so errors begin in
 * the factories, and message() and source() rely on what each factory filled in. A new kind
 * therefore needs its factory, its case in message(), and a decision in source() on where its
 * chain of causes begins.
 */
#include "start/start_error.hpp"

#include <fmt/format.h>

#include <utility>

#include "persist/world_error.hpp"
#include "script/host.hpp"
#include "session/store.hpp"
#include "transport/cert.hpp"
#include "transport/quic/endpoint.hpp"

namespace ostrel_server::handle {

using ostrel_core::make_source;

// The header only declares the wrapped error types; they are moved into a source here, where their
// definitions are included.
StartError StartError::world(std::filesystem::path db, ostrel_core::persist::WorldError error) {
  StartError e(StartErrorKind::World);
  e.text_ = db.string();
  e.inner_ = make_source(std::move(error));
  return e;
}

StartError StartError::cert(ostrel_server::cert::CertError error) {
  StartError e(StartErrorKind::Cert);
  e.inner_ = make_source(std::move(error));
  return e;
}

StartError StartError::identities(ostrel_core::session::store::StoreError error) {
  StartError e(StartErrorKind::Identities);
  e.inner_ = make_source(std::move(error));
  return e;
}

StartError StartError::endpoint(ostrel_server::transport::quic::EndpointError error) {
  StartError e(StartErrorKind::Endpoint);
  e.inner_ = make_source(std::move(error));
  return e;
}

StartError StartError::mods(ostrel_core::script::host::HostError error) {
  StartError e(StartErrorKind::Mods);
  e.inner_ = make_source(std::move(error));
  return e;
}

// engine_id is the registry's number and script_id the one the scripts hold; nothing is wrapped,
// so the sentence is the whole report.
StartError StartError::material_mismatch(std::string name, std::uint16_t engine_id, std::uint16_t script_id) {
  StartError e(StartErrorKind::MaterialMismatch);
  e.text_ = std::move(name);
  e.engine_id_ = engine_id;
  e.script_id_ = script_id;
  return e;
}

StartError StartError::thread(std::string what, ostrel_core::IoError error) {
  StartError e(StartErrorKind::Thread);
  e.text_ = std::move(what);
  e.inner_ = make_source(std::move(error));
  return e;
}

StartError StartError::world_in_use(std::string dir) {
  StartError e(StartErrorKind::WorldInUse);
  e.text_ = std::move(dir);
  return e;
}

StartError StartError::damaged_seed() { return StartError(StartErrorKind::DamagedSeed); }

StartError StartError::table_unsendable(std::string message) {
  StartError e(StartErrorKind::TableUnsendable);
  e.text_ = std::move(message);
  return e;
}

StartError StartError::world_files(ostrel_core::IoError error) {
  StartError e(StartErrorKind::WorldFiles);
  // The text already holds the path and the system's reason, so the error itself is not kept as a
  // cause.
  e.text_ = error.message();
  return e;
}

std::string StartError::message() const {
  switch (kind_) {
    case StartErrorKind::World:
      return fmt::format("world database at `{}`", text_);
    // The certificate's and the endpoint's errors already say what failed; they stand as the
    // line itself.
    case StartErrorKind::Cert:
    case StartErrorKind::Endpoint:
      // cert() and endpoint() both set inner_, so it is not null for these two kinds.
      return inner_->message();
    case StartErrorKind::Identities:
      return "could not load the identity registry";
    case StartErrorKind::Mods:
      return "could not load mods";
    case StartErrorKind::MaterialMismatch:
      return fmt::format(
          "material `{}` was assigned id {} by the engine but {} by the script VM — every block "
          "this mod places would be the wrong material",
          text_, engine_id_, script_id_);
    case StartErrorKind::Thread:
      return fmt::format("could not start the {} thread", text_);
    case StartErrorKind::WorldInUse:
      return fmt::format("world at `{}` is in use by another server process", text_);
    case StartErrorKind::DamagedSeed:
      return "the world's stored seed (meta `world_seed`) is damaged; set `seed` in the configuration to "
             "this world's seed to start it";
    case StartErrorKind::TableUnsendable:
    case StartErrorKind::WorldFiles:
      return text_;
  }
  // Every kind returns above, so this serves only a value outside the enum. Leaving out a default
  // case lets the compiler warn when a new kind has no text.
  return "could not start the server";
}

const ostrel_core::ErrorSource* StartError::source() const {
  switch (kind_) {
    case StartErrorKind::Cert:
    case StartErrorKind::Endpoint:
      // message() has already given the wrapped error's own text, so the chain starts one link
      // further down. For an error A caused by B this prints A, then B, instead of A twice.
      return inner_->source();
    case StartErrorKind::WorldFiles:
      return nullptr;
    default:
      // Null for the kinds whose factory wraps nothing, which ends the chain at once.
      return inner_.get();
  }
}

}  // namespace ostrel_server::handle
