// Threads with exit codes, events, counting semaphores, process-local named
// semaphores and cross-process named mutexes (lock files held with flock).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::sync {

// The exit code a thread reports while it still runs (the original's value).
constexpr uint32_t still_active = 259;

// Wait results.
enum class wait_result { signalled, timed_out };
constexpr uint32_t infinite = 0xFFFFFFFFu;

// A thread whose body returns an exit code. The object may be dropped while
// the thread runs (it detaches); `exit_code` answers `still_active` until
// the body has returned.
class thread {
 public:
  explicit thread(std::function<uint32_t()> body);
  ~thread();  // detaches a thread that still runs
  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;

  uint32_t exit_code() const;
  bool running() const { return exit_code() == still_active; }
  // Waits for the body to end, at most `timeout_ms`.
  wait_result join(uint32_t timeout_ms = infinite);

 private:
  struct state;
  std::shared_ptr<state> s_;
};

// An event, manual- or auto-reset.
class event {
 public:
  event(bool manual_reset, bool initially_set);
  ~event();
  event(const event&) = delete;
  event& operator=(const event&) = delete;
  void set();
  void reset();
  wait_result wait(uint32_t timeout_ms = infinite);

 private:
  struct state;
  state* s_;
};

// A counting semaphore with a maximum count.
class semaphore {
 public:
  semaphore(long initial, long maximum);
  ~semaphore();
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;
  wait_result wait(uint32_t timeout_ms = infinite);
  // Adds `count`; refused (false, nothing changed) when that passes the maximum.
  bool release(long count = 1);

 private:
  struct state;
  state* s_;
};

// A process-local semaphore found by name: the first create makes it, later
// creates return the same object and report that it already existed. The
// name is free again once the last holder has let its semaphore go.
struct named_semaphore_result {
  std::shared_ptr<semaphore> sem;
  bool already_existed = false;
};
named_semaphore_result create_named_semaphore(const std::string& name, long initial, long maximum);
// The semaphore of that name, or nullptr.
std::shared_ptr<semaphore> open_named_semaphore(const std::string& name);

// The user's runtime folder: $XDG_RUNTIME_DIR, else /tmp/tarvel-<uid>
// (made with mode 0700 and used only when it is this user's); empty with
// `why` filled when there is none.
std::string runtime_folder(std::string* why = nullptr);

// A mutex held across processes: a lock file in the user's runtime folder
// ($XDG_RUNTIME_DIR, else /tmp/tarvel-<uid>), named after the object with
// '\' and '/' replaced by '_'. The kernel releases it when the holder exits
// or dies. A second holder, in this or another process, is refused.
class named_mutex {
 public:
  // Creates the mutex and tries to own it at once. `already_existed` is set
  // when another holder has it; the object then owns nothing.
  explicit named_mutex(const std::string& name);
  ~named_mutex();  // releases
  named_mutex(const named_mutex&) = delete;
  named_mutex& operator=(const named_mutex&) = delete;

  bool owned() const { return fd_ >= 0; }
  bool already_existed() const { return already_existed_; }
  // The lock file's failure to open (no runtime folder) reads as not owned
  // and not existing; `error` says why.
  const std::string& error() const { return error_; }
  void release();

 private:
  int fd_ = -1;
  bool already_existed_ = false;
  std::string error_;
};

// The lock file path that a named mutex of this name uses.
std::string named_mutex_path(const std::string& name);

}  // namespace platform::sync
