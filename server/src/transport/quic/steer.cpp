// Steering datagrams to the shard that owns their connection, in the kernel.

#include <linux/filter.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>

#include "transport/quic/core.hpp"

namespace ostrel_server::transport::quic::detail {

// A classic BPF program run by the kernel for each datagram reaching the group of sockets that
// share the address; it sees the UDP payload and answers the index of the socket to take it:
//   A = byte 0; a long header (bit 0x80) has its destination id at byte 6 (after the version
//   and the id's length), a short header at byte 1; answer A % shards.
// A datagram too short to hold the byte answers 0: the first shard drops it as garbage.
bool steer_by_connection_id(int fd, std::size_t shards) {
  if (shards < 2 || shards > 255) return false;
  const auto count = static_cast<std::uint32_t>(shards);
  std::array<sock_filter, 7> program = {{
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, count),
      BPF_STMT(BPF_RET | BPF_A, 0),
  }};
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0;
}

}  // namespace ostrel_server::transport::quic::detail
