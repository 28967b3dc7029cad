#!/usr/bin/env python3
"""Sorts the samples of `perf script` (a recording of the ostrel-net threads with call graphs)
into the parts of the network threads' work, each sample by the nearest frame above its leaf
that names a part, and prints each part's share; with --top N also the N leaf functions and the
N frames (inclusive) that take most samples.

    perf record -F 499 --call-graph dwarf,8192 -o net.data -t <the ostrel-net threads> -- sleep 10
    perf script -i net.data | python3 bench/net_profile.py [--top 30]
"""
import re
import sys
from collections import Counter

# (part, pattern of a frame's symbol), looked for from the leaf up; the first frame that matches
# any pattern names the sample's part. Order matters within one frame only.
PARTS = [
    ("sendmmsg: the kernel's send, loopback delivery", r"__sys_sendmmsg|__x64_sys_sendmmsg|^sendmmsg|__sendmmsg"),
    ("recvmmsg: the kernel's receive", r"__x64_sys_recvmmsg|do_recvmmsg|__recvmmsg"),
    ("the QUIC library: packets read", r"^ngtcp2_conn_read_pkt"),
    ("the QUIC library: packets written, its expiry", r"^ngtcp2_conn_writev_stream|^ngtcp2_conn_handle_expiry|^ngtcp2_conn_write"),
    ("timers: arming and firing", r"arm_timer|on_timer|timer_queue|steady_timer|epoll_reactor::schedule_timer|cancel_timer|update_timeout"),
    ("the stream's buffers", r"SendBuffer::|RecvBuffer::|PiecePool::"),
    ("the task's tick: chunk requests", r"request_chunks|next_needed|next_summaries|ChunkRequests::|missing_nearest"),
    ("the task's tick: chunk answers", r"next_delivery|ChunkFeed::deliver|send_held|ready_to_deliver"),
    ("the task's tick: drains, following the player, the rest", r"endpoint::drain|ChunkFeed::follow|Task::tick\b|ChunkFeed::held_bytes|Task::held\b"),
    ("the hub: records found by player in its maps, its queues", r"Presence::|Inventories::|Digs::|Outboxes::|Presentation::|Queues::|PlayerSlot::|Shared::may_fly|Shared::take_|Shared::player_"),
    ("client messages: the reader (its channel before), the session", r"reader::run|read_ready|frame::read|Session::handle|run_session|Task::process|carry_out|fill_inbox|InboxSink::|read_into|HelloRead|experimental::detail::channel"),
    ("encoding messages, broadcasts", r"proto::encode|proto::.*encode|Encoder|broadcast::"),
    ("the task's wake-ups, polls and inbox", r"Task::next_event|Task::poll|Inbox::|ringer|Task::run|release_reader|hold_reader|Task::held\b"),
    ("the endpoint's own: routing, write passes, queueing", r"handle_datagram|after_batch|Conn::write_out|Conn::on_datagram|flush_sends|send_from|EndpointCore::send|schedule_write|Waiters::"),
    ("allocation", r"^malloc|^free|^operator new|^operator delete|^je_|^_int_malloc|^_int_free|^cfree|^tcache"),
    ("asio: handler dispatch, coroutine frames", r"^asio::|^asio_handler|^std::__n4861::coroutine_handle"),
    ("waits in the kernel (epoll, futex)", r"epoll_wait|futex|do_syscall_64"),
]
COMPILED = [(name, re.compile(p)) for name, p in PARTS]


def samples(stream):
    frames = []
    for line in stream:
        line = line.rstrip("\n")
        if not line.strip():
            if frames:
                yield frames
            frames = []
            continue
        if not line.startswith("\t") and not line.startswith(" "):
            frames = []
            continue
        parts = line.strip().split(" ", 1)
        if len(parts) < 2:
            continue
        sym = parts[1]
        sym = re.sub(r"\+0x[0-9a-f]+ .*$", "", sym)
        sym = re.sub(r" \(.*\)$", "", sym)
        frames.append(sym)
    if frames:
        yield frames


def part_of(frames):
    for sym in frames:
        for name, pat in COMPILED:
            if pat.search(sym):
                return name
    return "other"


def main():
    top = 0
    if "--top" in sys.argv:
        top = int(sys.argv[sys.argv.index("--top") + 1])
    parts, leaves, inclusive = Counter(), Counter(), Counter()
    n = 0
    for frames in samples(sys.stdin):
        n += 1
        parts[part_of(frames)] += 1
        if top:
            leaves[frames[0][:140]] += 1
            for sym in set(f[:140] for f in frames):
                inclusive[sym] += 1
    print(f"{n} samples")
    for name, _ in PARTS + [("other", "")]:
        if parts[name]:
            print(f"{100.0 * parts[name] / n:5.1f}%  {name}")
    if top:
        print("\nleaves:")
        for sym, k in leaves.most_common(top):
            print(f"{100.0 * k / n:5.1f}%  {sym}")
        print("\ninclusive:")
        for sym, k in inclusive.most_common(top):
            print(f"{100.0 * k / n:5.1f}%  {sym}")


if __name__ == "__main__":
    main()
