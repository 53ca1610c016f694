// The pseudo-terminal layer: a master/slave pair of a given size, a command
// started on the slave side as the leader of a new session with the terminal
// as its controlling terminal, and the handles the terminal needs of both.
//
// `PtyMaster` owns the master descriptor (close-on-exec); its writer is a
// duplicate taken once. `PtyChild` owns the started process: waiting reaps
// it, and dropping it unreaped kills and reaps it. `KillHandle` is a
// cloneable handle to the same process that any thread may use: it hangs the
// shell up (SIGHUP, what closing a terminal window does, so an interactive
// shell passes the hang-up on to its jobs) and asks the child's waiter to
// force it (SIGKILL) if it is still there after `kKillGrace`. Signals go
// through a process descriptor, so a reaped id that the system gave to
// another process is never signalled.
//
// Threads: a `PtyMaster` and a `PtyWriter` are used under their owner's lock;
// `PtyChild::wait` runs on one thread (the waiter) while `KillHandle`s are
// used from others.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process/command.h"
#include "platform/process/unique_fd.h"

namespace quorvel::terminal {

inline constexpr std::chrono::milliseconds kKillGrace{2000};

class PtyWriter {
 public:
  explicit PtyWriter(process::UniqueFd fd) : fd_(std::move(fd)) {}
  // Writes every byte, waiting while the terminal's input queue is full.
  Result<void> write_all(std::string_view bytes);
  int fd() const { return fd_.get(); }

 private:
  process::UniqueFd fd_;
};

class PtyMaster {
 public:
  // Opens a pair of `rows` by `cols` (pixel sizes 0).
  static Result<PtyMaster> open(std::uint16_t rows, std::uint16_t cols);

  // Empty once the descriptor has been given up.
  std::optional<int> fd() const;
  const std::string& slave_path() const { return slave_path_; }
  Result<void> resize(std::uint16_t rows, std::uint16_t cols);
  // The leader of the terminal's foreground process group; none when the
  // system cannot say.
  std::optional<pid_t> foreground_process_group() const;
  // A writer into the master, once; later calls fail.
  Result<PtyWriter> take_writer();

 private:
  explicit PtyMaster(process::UniqueFd fd, std::string slave_path)
      : fd_(std::move(fd)), slave_path_(std::move(slave_path)) {}
  process::UniqueFd fd_;
  std::string slave_path_;
  bool writer_taken_ = false;
};

class KillHandle {
 public:
  // Hangs the process up and has it forced after the grace period. Fails with
  // the system's text, "No such process (os error 3)" once it has been reaped.
  Result<void> kill() const;

  struct Shared;  // defined in the .cpp

 private:
  friend class PtyChild;
  explicit KillHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

class PtyChild {
 public:
  PtyChild(PtyChild&&) noexcept;
  PtyChild& operator=(PtyChild&&) noexcept;
  ~PtyChild();

  pid_t pid() const;
  KillHandle clone_killer() const;
  // Waits for the exit and reaps; the exit code, or 128 plus the signal that
  // ended it (as shells report it). After a `KillHandle::kill` the process is
  // forced once `kKillGrace` has passed.
  Result<int> wait();

 private:
  friend Result<PtyChild> spawn_on_pty(const PtyMaster& master, const process::Command& command);
  explicit PtyChild(std::shared_ptr<KillHandle::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<KillHandle::Shared> shared_;
};

// Starts `command` (program, arguments, environment, working directory; its
// standard-stream settings are not used) on the slave side of `master`. A
// command environment without SHELL gets the account's shell, or "/bin/sh".
Result<PtyChild> spawn_on_pty(const PtyMaster& master, const process::Command& command);

}  // namespace quorvel::terminal
