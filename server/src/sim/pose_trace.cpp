/*
 * Turns each tick's replication into fixed-size pose records and appends them to a file.
 * trace_poses gathers the players' domains and holds the entity store readable while
 * PoseTrace::tick runs one tracker per domain over the scene. What the trackers report goes
 * through add into a memory buffer, which flush drains every twentieth tick and once more at
 * destruction. decode_pose_records is the inverse of add, so the two must keep the same field
 * order and widths.
 */
#include "sim/pose_trace.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/log.hpp"
#include "hub/hub.hpp"
#include "movement/ent/replicate.hpp"
#include "sim/tick_state.hpp"
#include "sim/trace.hpp"
#include "sim/world_side.hpp"

namespace ostrel_server::sim {
namespace {

namespace log = ostrel_core::log;
namespace replicate = ostrel_core::ent::replicate;
constexpr std::string_view kPoseTraceTarget = "ostrel_server::trace";

// Copies through memcpy because fields are not aligned: records are 44 bytes, so the second one's
// 8-byte tick starts at offset 44. Nothing is bounds-checked here; the caller must have made room
// first.
template <class T>
void put(std::uint8_t*& at, const T& v) {
  std::memcpy(at, &v, sizeof v);
  at += sizeof v;
}

template <class T>
T get(const std::uint8_t*& at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  at += sizeof v;
  return v;
}

}  // namespace

// The trace's viewer of one domain: where it looks from, and what it was told.
struct PoseTrace::Domain {
  ostrel_core::coords::ChunkPos centre;
  replicate::Tracker tracker;
  std::map<std::uint64_t, PoseRecord> last;  // by id: each entity in view as last traced
};

std::vector<PoseRecord> decode_pose_records(std::span<const std::uint8_t> bytes) {
  std::vector<PoseRecord> out;
  out.reserve(bytes.size() / kPoseRecordSize);
  // Only whole records are read: 100 bytes yield those at 0 and 44, and the loop stops at 88
  // because 132 is past the end.
  for (std::size_t at = 0; at + kPoseRecordSize <= bytes.size(); at += kPoseRecordSize) {
    const std::uint8_t* p = bytes.data() + at;
    PoseRecord r;
    r.tick = get<std::uint64_t>(p);
    r.id = get<std::uint64_t>(p);
    r.chunk.x = get<std::int32_t>(p);
    r.chunk.y = get<std::int32_t>(p);
    r.chunk.z = get<std::int32_t>(p);
    for (float& f : r.local) f = get<float>(p);
    const auto kind = get<std::uint8_t>(p);
    r.yaw = get<std::uint8_t>(p);
    r.pitch = get<std::int8_t>(p);
    r.anim = get<std::uint8_t>(p);
    // Skipping a record cannot misalign the next, since the read pointer is set afresh from the
    // offset on each pass.
    if (kind > static_cast<std::uint8_t>(PoseKind::Left)) continue;
    r.kind = static_cast<PoseKind>(kind);
    out.push_back(r);
  }
  return out;
}

std::unique_ptr<PoseTrace> PoseTrace::from_environment() {
  const char* path = std::getenv("OSTREL_TRACE_POSES");
  if (!path) return nullptr;
  auto trace = create(path);
  if (trace) OSTREL_INFO(kPoseTraceTarget, "tracing the published poses per tick", log::text("path", path));
  return trace;
}

std::unique_ptr<PoseTrace> PoseTrace::create(const std::string& path) {
  const int fd = ostrel_server::trace::open_trace_file(path);
  if (fd < 0) return nullptr;
  // The new object owns the descriptor from here and closes it in its destructor. The constructor
  // is private, which rules out std::make_unique.
  return std::unique_ptr<PoseTrace>(new PoseTrace(fd));
}

PoseTrace::PoseTrace(int fd) : fd_(fd) {}

PoseTrace::~PoseTrace() {
  flush();
  ::close(fd_);
}

void PoseTrace::add(const PoseRecord& r) {
  // The count rises even when the record is refused, so records() keeps counting past the limit
  // while the buffer stops growing.
  if (records_++ >= kMaxPoseRecords) return;
  const std::size_t at = buffer_.size();
  buffer_.resize(at + kPoseRecordSize);
  // The pointer is taken after the resize, which may move the buffer.
  std::uint8_t* p = buffer_.data() + at;
  put(p, r.tick);
  put(p, r.id);
  put(p, r.chunk.x);
  put(p, r.chunk.y);
  put(p, r.chunk.z);
  for (const float f : r.local) put(p, f);
  put(p, static_cast<std::uint8_t>(r.kind));
  put(p, r.yaw);
  put(p, r.pitch);
  put(p, r.anim);
}

// A write may take only part of the buffer, even part of a record. Just the bytes accepted are
// dropped, so the next attempt resumes at the exact byte and the file stays a continuous run of
// records.
void PoseTrace::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // kept for the next attempt
    done += static_cast<std::size_t>(n);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
}

void PoseTrace::tick(std::uint64_t tick, const replicate::Scene& scene,
                     const ostrel_core::ent::Entities& store,
                     std::span<const std::pair<std::string, ostrel_core::coords::ChunkPos>> players) {
  for (const auto& [name, chunk] : players) {
    // The first player listed for a new domain fixes its centre; later positions are ignored, so
    // the view never follows anyone.
    if (domains_.find(name) != domains_.end()) continue;
    auto d = std::make_unique<Domain>();
    d->centre = chunk;
    domains_.emplace(name, std::move(d));
  }
  for (auto& [name, d] : domains_) {
    replicate::View view;
    view.centre = d->centre;
    view.radius = kPoseTraceRadius;
    view.vertical = kPoseTraceRadius;
    view.spawn_ids_only = true;
    const replicate::Update u = d->tracker.update(scene, view, name);
    // A departed entity is described from its last traced record, so the store is not consulted.
    // The record is copied before its entry is erased.
    for (const ostrel_core::ent::EntityId id : u.gone) {
      auto it = d->last.find(id.value);
      if (it == d->last.end()) continue;
      PoseRecord r = it->second;
      r.tick = tick;
      r.kind = PoseKind::Left;
      add(r);
      d->last.erase(it);
    }
    for (const ostrel_core::ent::EntityId id : u.spawn_ids) {
      const ostrel_core::ent::Entity* e = store.get(id);
      // An id the store does not hold gets no record and no entry in last, so its departure is
      // passed over too unless a move has since added one.
      if (!e) continue;
      const PoseRecord r{tick,
                         id.value,
                         e->transform.chunk,
                         e->transform.local,
                         PoseKind::Appeared,
                         replicate::yaw_byte(e->transform.yaw),
                         replicate::pitch_byte(e->transform.pitch),
                         e->anim};
      add(r);
      d->last[id.value] = r;
    }
    for (const replicate::Delta& m : u.moves) {
      const PoseRecord r{tick, m.id.value, m.chunk, m.local, PoseKind::Published, m.yaw, m.pitch, m.anim};
      add(r);
      // Kept current so that a later Left record carries the newest traced position.
      d->last[m.id.value] = r;
    }
  }
  // Flushing after the loop over the domains keeps a tick's records together.
  if (tick % kPoseTraceEvery == 0) flush();
}

void trace_poses(PoseTrace& trace, WorldSide& world_side, transport::endpoint::Shared& hub, TickState& state,
                 std::uint64_t tick) {
  std::vector<std::pair<std::string, ostrel_core::coords::ChunkPos>> players;
  // The players' lock is released at the end of this block, before the population's is taken.
  // Failing to get it skips the tick's records, whereas a failed population lock throws.
  if (trace.looks_for_domains(tick)) {
    auto held = hub.players()->lock();
    if (!held) return;
    for (const auto& [id, r] : **held) players.emplace_back(r.domain, r.chunk);
  }
  auto pop = world_side.population->read();
  if (!pop) throw std::runtime_error("entity lock");
  trace.tick(tick, state.roster.scene, (*pop)->entities(), players);
}

}  // namespace ostrel_server::sim
