/*
 * Pins what an operator reads when a start fails. One test runs a table of errors, each built
 * through a StartError factory from the error of a lower layer, and compares its kind and its
 * whole cause chain with literal texts; the other checks how a chain is joined into one report.
 * The texts include those of the wrapped persist, cert, quic and script errors, so rewording a
 * message in those layers breaks rows here too. The errno rows expect the numbers and wording of
 * Linux with glibc.
 */
#include "start/start_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "persist/sqlite.hpp"
#include "persist/world_error.hpp"
#include "script/host.hpp"
#include "session/store.hpp"
#include "transport/cert.hpp"
#include "transport/quic/endpoint.hpp"

namespace ostrel_server::handle {
namespace {

using ostrel_core::error_chain;
using ostrel_core::IoError;
using ostrel_core::make_source;
using ostrel_core::TextError;
namespace persist = ostrel_core::persist;
namespace quic = transport::quic;

// One row of the table. The chain is compared as a whole, so a source that goes missing, is added
// or changes place fails the row just as a changed text does.
struct Case {
  const char* name;
  StartError error;
  StartErrorKind kind;
  std::vector<std::string> chain;  // the text, then each source in order
};

TEST(StartError, EveryKindHasItsTextAndSource) {
  // Shared by the `world_sql` and `identities` rows: their first lines differ, but both must end
  // in the same two links, the general database error and then SQLite's own text with its code.
  const auto sql = persist::WorldError::sql(persist::sqlite::SqliteError(14, "unable to open database file"));
  // A script failure two levels deep. The host error's line takes the name `lua54` from the inner
  // error, and the inner message follows as a link of its own.
  const auto host_script = ostrel_core::script::host::HostError{
      ostrel_core::script::host::HostErrorKind::Script,
      {},
      {},
      ostrel_core::script::vm::ScriptError::vm("lua54", "not enough memory")};
  // The world, identities, mods and thread rows expect a line that says what the start was doing,
  // then the causes. The cert, endpoint and world_files rows begin with the specific failure, with
  // no general line before it.
  const Case cases[] = {
      {"world",
       StartError::world("w/world.sqlite", persist::WorldError::schema_version(2, 1)),
       StartErrorKind::World,
       {"world database at `w/world.sqlite`",
        "world uses schema version 2, but this build understands 1 — the world was created by a different "
        "engine version"}},
      {"world_sql",
       StartError::world("world.sqlite", sql),
       StartErrorKind::World,
       {"world database at `world.sqlite`", "world database error",
        "unable to open database file (code 14)"}},
      {"cert",
       StartError::cert(cert::CertError::io("d/server-cert.pem", IoError::from_errno(EACCES))),
       StartErrorKind::Cert,
       {"could not access `d/server-cert.pem`", "Permission denied (os error 13)"}},
      {"cert_unreadable",
       StartError::cert(cert::CertError::unreadable("d/server-key.pem", "no PRIVATE KEY block found")),
       StartErrorKind::Cert,
       {"the stored server certificate at `d/server-key.pem` is unreadable: no PRIVATE KEY block found"}},
      {"identities",
       StartError::identities(ostrel_core::session::store::StoreError::world(sql)),
       StartErrorKind::Identities,
       {"could not load the identity registry", "world database error",
        "unable to open database file (code 14)"}},
      {"endpoint_bind",
       StartError::endpoint(quic::EndpointError(quic::EndpointErrorKind::Bind, "0.0.0.0:47811",
                                                make_source(IoError::from_errno(EADDRINUSE)))),
       StartErrorKind::Endpoint,
       {"could not bind 0.0.0.0:47811", "Address already in use (os error 98)"}},
      {"endpoint_tls",
       StartError::endpoint(quic::EndpointError(quic::EndpointErrorKind::Tls, "",
                                                make_source(TextError("The certificate is invalid")))),
       StartErrorKind::Endpoint,
       {"could not configure TLS from the server certificate", "The certificate is invalid"}},
      {"endpoint_quic",
       StartError::endpoint(
           quic::EndpointError(quic::EndpointErrorKind::Quic, "", make_source(TextError("ERR_NOMEM")))),
       StartErrorKind::Endpoint,
       {"could not configure the QUIC endpoint", "ERR_NOMEM"}},
      {"mods",
       StartError::mods(host_script),
       StartErrorKind::Mods,
       {"could not load mods", "could not initialise the lua54 script VM", "not enough memory"}},
      {"material_mismatch",
       StartError::material_mismatch("m:b", 3, 4),
       StartErrorKind::MaterialMismatch,
       {"material `m:b` was assigned id 3 by the engine but 4 by the script VM — every block this mod places "
        "would be the wrong material"}},
      {"world_files",
       StartError::world_files(
           IoError("could not open `w/world.lock`: Operation not permitted (os error 1)")),
       StartErrorKind::WorldFiles,
       {"could not open `w/world.lock`: Operation not permitted (os error 1)"}},
      {"thread_runtime",
       StartError::thread("network runtime", IoError::from_errno(EAGAIN)),
       StartErrorKind::Thread,
       {"could not start the network runtime thread", "Resource temporarily unavailable (os error 11)"}},
      {"thread_simulation",
       StartError::thread("simulation", IoError::from_errno(EAGAIN)),
       StartErrorKind::Thread,
       {"could not start the simulation thread", "Resource temporarily unavailable (os error 11)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind is checked apart from the chain because no text states it.
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(error_chain(c.error), c.chain);
  }
}

// The report is the first text, then for each source a new line, two spaces and `caused by: `.
// There is no newline at the end.
TEST(StartError, ReportPrintsOneCausedByLinePerSource) {
  const auto e = StartError::thread("simulation", IoError::from_errno(EAGAIN));
  EXPECT_EQ(
      ostrel_core::report(e),
      "could not start the simulation thread\n  caused by: Resource temporarily unavailable (os error 11)");
  // A mismatch of ids has no underlying error, so its source is null and its chain in the table
  // above is one text long.
  EXPECT_EQ(StartError::material_mismatch("m:a", 2, 5).source(), nullptr);
}

}  // namespace
}  // namespace ostrel_server::handle
