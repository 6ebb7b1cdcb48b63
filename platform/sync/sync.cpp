// Threads, events and semaphores over the standard library; named mutexes as
// lock files held with flock, which the kernel drops when the holder ends.
#include "platform/sync/sync.h"

#include "platform/fs/fs.h"
#include "platform/trace/trace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace platform::sync {
namespace {

// Waits on `cv` until `ready()` or the timeout; true when ready.
template <typename Ready>
bool wait_until_ready(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      uint32_t timeout_ms, Ready ready) {
  if (timeout_ms == infinite) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
}

}  // namespace

// ---- thread ------------------------------------------------------------------

struct thread::state {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<uint32_t> code{still_active};
  bool done = false;
  std::thread t;
};

thread::thread(std::function<uint32_t()> body) : s_(std::make_shared<state>()) {
  // The body holds its own reference to the shared state, so the object may
  // be dropped while the body still runs.
  std::lock_guard<std::mutex> lock(s_->m);
  s_->t = std::thread([s = s_, body = std::move(body)]() mutable {
    const uint32_t code = body();
    body = nullptr;  // the body's captures go before the end is reported
    {
      std::lock_guard<std::mutex> l(s->m);
      s->code.store(code);
      s->done = true;
    }
    s->cv.notify_all();
  });
}

thread::~thread() {
  std::unique_lock<std::mutex> lock(s_->m);
  if (!s_->t.joinable()) return;
  if (s_->done && s_->t.get_id() != std::this_thread::get_id()) {
    lock.unlock();
    s_->t.join();  // the body has returned: this only waits for the last instructions
  } else {
    s_->t.detach();
  }
}

uint32_t thread::exit_code() const {
  std::lock_guard<std::mutex> lock(s_->m);
  return s_->done ? s_->code.load() : still_active;
}

wait_result thread::join(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(s_->m);
  return wait_until_ready(s_->cv, lock, timeout_ms, [this] { return s_->done; })
             ? wait_result::signalled
             : wait_result::timed_out;
}

// ---- event -------------------------------------------------------------------

struct event::state {
  std::mutex m;
  std::condition_variable cv;
  bool manual = false;
  bool set = false;
};

event::event(bool manual_reset, bool initially_set) : s_(new state) {
  s_->manual = manual_reset;
  s_->set = initially_set;
}

event::~event() { delete s_; }

void event::set() {
  {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->set = true;
  }
  if (s_->manual)
    s_->cv.notify_all();
  else
    s_->cv.notify_one();
}

void event::reset() {
  std::lock_guard<std::mutex> lock(s_->m);
  s_->set = false;
}

wait_result event::wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(s_->m);
  if (!wait_until_ready(s_->cv, lock, timeout_ms, [this] { return s_->set; }))
    return wait_result::timed_out;
  if (!s_->manual) s_->set = false;  // an auto-reset event lets exactly one waiter through
  return wait_result::signalled;
}

// ---- semaphore ---------------------------------------------------------------

struct semaphore::state {
  std::mutex m;
  std::condition_variable cv;
  long count = 0;
  long maximum = 1;
};

semaphore::semaphore(long initial, long maximum) : s_(new state) {
  s_->maximum = maximum < 1 ? 1 : maximum;
  s_->count = initial < 0 ? 0 : (initial > s_->maximum ? s_->maximum : initial);
}

semaphore::~semaphore() { delete s_; }

wait_result semaphore::wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(s_->m);
  if (!wait_until_ready(s_->cv, lock, timeout_ms, [this] { return s_->count > 0; }))
    return wait_result::timed_out;
  --s_->count;
  return wait_result::signalled;
}

bool semaphore::release(long count) {
  {
    std::lock_guard<std::mutex> lock(s_->m);
    if (count < 1 || count > s_->maximum - s_->count) return false;
    s_->count += count;
  }
  if (count == 1)
    s_->cv.notify_one();
  else
    s_->cv.notify_all();
  return true;
}

// ---- named semaphores --------------------------------------------------------

namespace {

struct semaphore_registry {
  std::mutex m;
  // A name holds its semaphore only while someone does.
  std::map<std::string, std::weak_ptr<semaphore>> by_name;
};

// Kept for the life of the process (never destroyed, so a thread that still
// runs at exit finds it intact).
semaphore_registry& registry() {
  static semaphore_registry* r = new semaphore_registry;
  return *r;
}

}  // namespace

named_semaphore_result create_named_semaphore(const std::string& name, long initial, long maximum) {
  semaphore_registry& r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  auto it = r.by_name.find(name);
  if (it != r.by_name.end()) {
    if (auto held = it->second.lock()) return {held, true};
    r.by_name.erase(it);
  }
  auto sem = std::make_shared<semaphore>(initial, maximum);
  r.by_name.emplace(name, sem);
  return {sem, false};
}

std::shared_ptr<semaphore> open_named_semaphore(const std::string& name) {
  semaphore_registry& r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : it->second.lock();
}

// ---- named mutexes -----------------------------------------------------------

namespace {

bool usable_folder(const char* path) {
  struct stat st{};
  return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         access(path, W_OK | X_OK) == 0;
}

std::string lock_file_name(const std::string& name) {
  std::string n = name;
  for (char& c : n)
    if (c == '\\' || c == '/') c = '_';
  if (n.size() <= 200) return n;
  // Too long for a file name: a prefix and a hash of the whole name.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return n.substr(0, 150) + hex;
}

std::string lock_path(const std::string& name, std::string* why) {
  const std::string folder = runtime_folder(why);
  if (folder.empty()) return {};
  return folder + "/" + lock_file_name(name);
}

}  // namespace

std::string runtime_folder(std::string* why) {
  // The runtime folder holds the locks and the live-value service: it is
  // used only when it is this user's alone (another user's socket there
  // would take the service over), $XDG_RUNTIME_DIR as the fallback.
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (usable_folder(xdg)) {
    std::string f = xdg;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    std::string refused;
    if (fs::folder_is_private(f, &refused)) return f;
    static std::once_flag told;
    std::call_once(told, [&] { trace::linef("runtime folder: %s: not used", refused.c_str()); });
  }
  const std::string f = "/tmp/tarvel-" + std::to_string(getuid());
  if (mkdir(f.c_str(), 0700) != 0 && errno != EEXIST) {
    if (why) *why = f + ": " + std::strerror(errno);
    return {};
  }
  // Another user could have made it first: use it only if it is ours and
  // no one else can write it.
  std::string refused;
  if (!fs::folder_is_private(f, &refused)) {
    if (why) *why = refused;
    return {};
  }
  return f;
}


std::string named_mutex_path(const std::string& name) { return lock_path(name, nullptr); }

named_mutex::named_mutex(const std::string& name) {
  if (name.empty()) {
    error_ = "a named mutex needs a name";
    return;
  }
  const std::string path = lock_path(name, &error_);
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = path + ": " + std::strerror(errno);
    return;
  }
  int rc;
  do rc = flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    fd_ = fd;
    return;
  }
  if (errno == EWOULDBLOCK)
    already_existed_ = true;
  else
    error_ = path + ": " + std::strerror(errno);
  ::close(fd);
}

named_mutex::~named_mutex() { release(); }

void named_mutex::release() {
  if (fd_ < 0) return;
  // Unlock first: a child forked since shares this descriptor and must not
  // keep the lock alive. The file stays, as removing it races with the next
  // holder opening it.
  flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace platform::sync
