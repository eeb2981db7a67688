// Pieces of the crash tests that kill a writing child process: the tagged messages the child
// sends its parent over a pipe (what it has acknowledged, where it is about to be killed), and
// the start and the kill of the child. The child tears its writes with FailingFileOps.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

namespace quelm::testing {

// One message: a tag byte and a 64-bit value. The child exits with status 3 when the pipe fails.
inline void write_msg(int fd, char tag, uint64_t value) {
  char buf[9];
  buf[0] = tag;
  std::memcpy(buf + 1, &value, 8);
  if (::write(fd, buf, 9) != 9) _exit(3);
}

// How long a child may stay silent before the reader gives up on it. A child forked from a
// process with other threads can deadlock at once (a lock some thread held at the fork, the
// sanitizer's allocator among them, stays held in the child); its parent then kills it, as
// every caller does when the pipe ends, rather than wait for ever.
inline constexpr int kSilentChildMs = 60'000;

// False at the end of the pipe (the child is gone and everything it sent has been read), or
// when the child has sent nothing for kSilentChildMs.
inline bool read_msg(int fd, char& tag, uint64_t& value) {
  char buf[9];
  size_t got = 0;
  while (got < 9) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, kSilentChildMs) <= 0) return false;
    const ssize_t r = ::read(fd, buf + got, 9 - got);
    if (r <= 0) return false;
    got += size_t(r);
  }
  tag = buf[0];
  std::memcpy(&value, buf + 1, 8);
  return true;
}

// A child process that runs `body(write_fd)`, which never returns (the child appends until it
// is killed, or exits), with the read end of its message pipe in the parent. pid is -1 when
// the pipe or the fork failed.
struct WriterChild {
  pid_t pid = -1;
  int read_fd = -1;
};

inline WriterChild spawn_writer_child(const std::function<void(int write_fd)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  return {pid, fds[0]};
}

// How a killed child ended: the last count it acknowledged ('A' messages, those still in the
// pipe included: the child saw them) and its wait status (-1 when it could not be reaped).
struct KilledChild {
  uint64_t acked = 0;
  int status = -1;
  bool killed_by_sigkill() const { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
};

// Kills the child with SIGKILL at the planned moment: while its write numbered `kill_after`
// is half done ('H' messages) when `mid_write`, else `delay_us` after it acknowledged a count
// of at least `kill_after`. Then reads the rest of the pipe, closes it and reaps the child.
inline KilledChild kill_writer_child(WriterChild child, bool mid_write, uint64_t kill_after, uint32_t delay_us) {
  KilledChild out;
  char tag;
  uint64_t value;
  while (read_msg(child.read_fd, tag, value)) {
    if (tag == 'A') out.acked = value;
    if (mid_write && tag == 'H' && value == kill_after) break;
    if (!mid_write && tag == 'A' && value >= kill_after) {
      ::usleep(delay_us);
      break;
    }
  }
  ::kill(child.pid, SIGKILL);
  while (read_msg(child.read_fd, tag, value)) {
    if (tag == 'A') out.acked = value;
  }
  ::close(child.read_fd);
  int status = 0;
  if (::waitpid(child.pid, &status, 0) == child.pid) out.status = status;
  return out;
}

// The rounds a kill test runs: the count in the environment variable `env` when set, else
// `fallback` (what CI runs).
inline int kill_rounds(const char* env, int fallback) {
  const char* set = std::getenv(env);
  return set ? std::atoi(set) : fallback;
}

// One round of a writer child killed with SIGKILL: `body(write_fd, pause_at)` writes until killed,
// sending 'H' halfway through each write and pausing there at write `pause_at` (-1: never). With
// `mid_write`, the kill comes in that pause at write `kill_after`; else `delay_us` after the
// child acknowledged `kill_after` writes. The child's end, or a pid of -1 when it did not start.
inline KilledChild kill_round(const std::function<void(int write_fd, int64_t pause_at)>& body, bool mid_write,
                              uint64_t kill_after, uint32_t delay_us) {
  const WriterChild child =
      spawn_writer_child([&](int fd) { body(fd, mid_write ? int64_t(kill_after) : int64_t(-1)); });
  if (child.pid < 0) return {};
  return kill_writer_child(child, mid_write, kill_after, delay_us);
}

// How a child that logs its operations ended: the operation it announced ('B') but never
// acknowledged ('A'), if any, and its wait status (-1 when it could not be reaped).
struct OpLogEnd {
  std::optional<uint64_t> in_flight;
  int status = -1;
  bool killed_by_sigkill() const { return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
};

// Follows a child that sends 'B' with an operation before it starts it and 'A' with its result
// once acknowledged: calls `on_ack(operation, result)` for each acknowledged one, in order, and
// kills the child with SIGKILL `delay_us` after the `kill_after`-th acknowledgement (or when the
// pipe ends first). Reads the pipe to its end, so acknowledgements sent before the kill count.
inline OpLogEnd follow_op_log_and_kill(WriterChild child, uint64_t kill_after, uint32_t delay_us,
                                       const std::function<void(uint64_t op, uint64_t result)>& on_ack) {
  OpLogEnd out;
  uint64_t acked = 0;
  bool killed = false;
  char tag;
  uint64_t value;
  while (read_msg(child.read_fd, tag, value)) {
    if (tag == 'B') {
      out.in_flight = value;
    } else if (tag == 'A' && out.in_flight) {
      on_ack(*out.in_flight, value);
      out.in_flight.reset();
      if (++acked == kill_after && !killed) {
        ::usleep(delay_us);
        ::kill(child.pid, SIGKILL);
        killed = true;
      }
    }
  }
  if (!killed) ::kill(child.pid, SIGKILL);
  ::close(child.read_fd);
  int status = 0;
  if (::waitpid(child.pid, &status, 0) == child.pid) out.status = status;
  return out;
}

}  // namespace quelm::testing
