#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/usb/winusb.h"

namespace platform::usb::winusb {

namespace kd = platform::usb::kernel;

namespace {

// The threads that carry pending requests: one is made only when none is
// idle, and each waits for the next request when its own has ended. They
// live as long as the process.
class request_threads {
 public:
  static request_threads& get() {
    static request_threads* p = new request_threads;  // never destroyed: its threads may still wait
    return *p;
  }
  void run(std::function<void()> job) {
    std::unique_lock<std::mutex> g(m_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    g.unlock();
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      ++idle_;
      cv_.wait(g, [this] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      g.unlock();
      job();
      g.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
};

}  // namespace

struct overlapped::state {
  std::mutex m;
  sync::event done_event{false, false};
  bool running = false;
  bool done = false;
  bool abandoned = false;  // the record is gone: keep the bytes to ourselves
  uint32_t error = 0;
  uint32_t moved = 0;
  uint8_t* target = nullptr;
};

overlapped::overlapped() : s_(std::make_shared<state>()) {}

overlapped::~overlapped() {
  std::lock_guard<std::mutex> g(s_->m);
  s_->abandoned = true;
}

sync::wait_result overlapped::wait(uint32_t timeout_ms) { return s_->done_event.wait(timeout_ms); }

bool overlapped::result(uint32_t& moved) const {
  std::lock_guard<std::mutex> g(s_->m);
  moved = 0;
  if (!s_->done) {
    kd::set_last_error(s_->running ? error_io_incomplete : kd::error_invalid_parameter);
    return false;
  }
  moved = s_->moved;
  if (s_->error) {
    kd::set_last_error(s_->error);
    return false;
  }
  return true;
}

void overlapped::start(std::shared_ptr<device> dev, uint8_t address, uint8_t* buffer, uint32_t length,
                       uint32_t timeout_ms) {
  std::vector<uint8_t> bytes(length);
  const bool in = (address & 0x80) != 0;
  if (!in && length) std::memcpy(bytes.data(), buffer, length);
  {
    std::lock_guard<std::mutex> g(s_->m);
    s_->running = true;
    s_->done = false;
    s_->error = 0;
    s_->moved = 0;
    s_->target = buffer;
  }
  request_threads::get().run([s = s_, dev = std::move(dev), address, bytes = std::move(bytes), in,
                               timeout_ms]() mutable {
    uint32_t moved = 0;
    // Bounded by its own time-out; the caller's wait may end it sooner with an abort.
    const usb::result r = dev->transfer(address, bytes.data(), uint32_t(bytes.size()), timeout_ms, moved);
    std::lock_guard<std::mutex> g(s->m);
    if (in && !s->abandoned && moved) std::memcpy(s->target, bytes.data(), moved);
    s->moved = moved;
    s->error = kd::error_for(r);
    s->done = true;
    s->running = false;
    s->done_event.set();
  });
}

}  // namespace platform::usb::winusb
