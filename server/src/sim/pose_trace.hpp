#pragma once
// PoseTrace: the poses replication published, by tick, for the load program's measure of how
// late clients see them. When OSTREL_TRACE_POSES names a file that can be created, the
// simulation thread appends after each tick's replication a record for every entity whose pose
// the scene published that tick, and for every entity that came into or left the trace's view:
// what a viewer with no budget, seeing every entity within 32 chunks of where the first player
// of its domain stood when the trace first met that domain (the domains are looked for once a
// second), is told that tick. The records are written out once a second, whole ticks at a time;
// past 50,000,000 records a run a call only counts. Nothing in the server reads the file back.
//
// Record (the host's byte order: the file is read on the machine that wrote it)
//   OFFSET  SIZE  DESCRIPTION
//      0      8   tick
//      8      8   entity id
//     16     12   chunk x, y, z (i32)
//     28     12   local x, y, z (f32, cells in the chunk)
//     40      1   kind: 0 published, 1 came into view, 2 left the view (chunk, local as last traced)
//     41      1   yaw byte
//     42      1   pitch byte (i8)
//     43      1   anim
// A move stamped with tick T carries the pose published last at or before T; a record of kind
// 1 carries the entity as it was that tick, as a spawn does.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "world/coords.hpp"

namespace ostrel_core::ent {
class Entities;
}
namespace ostrel_core::ent::replicate {
class Scene;
}
namespace ostrel_server::transport::endpoint {
class Shared;
}

namespace ostrel_server::sim {

struct TickState;
struct WorldSide;

inline constexpr std::size_t kPoseRecordSize = 8 + 8 + 12 + 12 + 1 + 1 + 1 + 1;
inline constexpr std::uint64_t kMaxPoseRecords = 50'000'000;
// The trace's view, in chunks, horizontal and vertical: a load run's walkers stay well within it.
inline constexpr std::uint8_t kPoseTraceRadius = 32;
// Ticks between two writes of the records, and between two looks for the players' domains.
inline constexpr std::uint64_t kPoseTraceEvery = 20;

enum class PoseKind : std::uint8_t {
  Published = 0,
  Appeared = 1,
  Left = 2,
};

struct PoseRecord {
  std::uint64_t tick = 0;
  std::uint64_t id = 0;
  ostrel_core::coords::ChunkPos chunk;
  std::array<float, 3> local{};
  PoseKind kind = PoseKind::Published;
  std::uint8_t yaw = 0;
  std::int8_t pitch = 0;
  std::uint8_t anim = 0;
  friend bool operator==(const PoseRecord&, const PoseRecord&) = default;
};

// The records of `bytes`, a whole trace or the start of one: a record cut short at the end is
// left out, as is one of an unknown kind.
std::vector<PoseRecord> decode_pose_records(std::span<const std::uint8_t> bytes);

class PoseTrace {
 public:
  // From OSTREL_TRACE_POSES: null when unset or the file cannot be created (silently).
  static std::unique_ptr<PoseTrace> from_environment();
  // Over the file at `path`, created or truncated; null when it cannot be.
  static std::unique_ptr<PoseTrace> create(const std::string& path);

  PoseTrace(const PoseTrace&) = delete;
  PoseTrace& operator=(const PoseTrace&) = delete;
  ~PoseTrace();

  // One tick's records: what `scene`, refreshed this tick from `store`, published in the domains
  // met so far and those of `players` (present players' domains and chunks, any order). Never
  // fails.
  void tick(std::uint64_t tick, const ostrel_core::ent::replicate::Scene& scene,
            const ostrel_core::ent::Entities& store,
            std::span<const std::pair<std::string, ostrel_core::coords::ChunkPos>> players);
  std::uint64_t records() const { return records_; }
  // Whether the tick should look for the players' domains: on a trace's first tick and once a
  // second.
  bool looks_for_domains(std::uint64_t tick) const { return domains_.empty() || tick % kPoseTraceEvery == 0; }
  // Writes what is still buffered.
  void flush();

 private:
  struct Domain;
  explicit PoseTrace(int fd);
  void add(const PoseRecord& r);

  int fd_;
  std::vector<std::uint8_t> buffer_;  // bytes not yet written
  std::uint64_t records_ = 0;         // every record met, written or not
  std::map<std::string, std::unique_ptr<Domain>, std::less<>> domains_;
};

// The tick's records, after its replication, taken from the scene that replication refreshed.
void trace_poses(PoseTrace& trace, WorldSide& world_side, transport::endpoint::Shared& hub, TickState& state,
                 std::uint64_t tick);

}  // namespace ostrel_server::sim
