#include "sim/serial/sim_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/profile/profile.h"
#include "platform/serial/serial.h"

namespace sim::serial {

namespace {
uint32_t baud_of(speed_t s) {
  switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    default: return 0;
  }
}
}  // namespace

logger::logger(std::unique_ptr<model> m) : model_(std::move(m)) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) return;
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    ::close(master_);
    master_ = -1;
    return;
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    ::close(master_);
    master_ = -1;
    return;
  }
  device_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_ >= 0) {
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }
  control_path_ = platform::serial::line_control_path(device_);
  control_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (control_ >= 0 && control_path_.size() < sizeof(sockaddr_un::sun_path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, control_path_.c_str(), control_path_.size() + 1);
    ::unlink(control_path_.c_str());
    if (bind(control_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(control_);
      control_ = -1;
    }
  }
  thread_ = std::thread([this] { run(); });
}

logger::~logger() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  if (control_ >= 0) {
    ::close(control_);
    ::unlink(control_path_.c_str());
  }
}

bool logger::map_to(int n) const {
  return platform::profile::write_system_string("Ports", "COM" + std::to_string(n), device_);
}

void logger::reply(const std::vector<uint8_t>& bytes, uint32_t delay_ms) {
  // Called with mu_ held (from the model).
  if (silent_ || bytes.empty()) return;
  std::vector<uint8_t> b = bytes;
  apply_garble(b);
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(latency_ms_ + delay_ms);
  auto at = out_.end();
  while (at != out_.begin() && (at - 1)->due > due) --at;
  out_.insert(at, pending{due, std::move(b)});
}

void logger::reply_in_window(const std::vector<uint8_t>& bytes, uint32_t window_ms) {
  // Called with mu_ held (from the model).
  reply(bytes, uint32_t(uint64_t(window_ms) * reply_share_ / 100 / time_scale_));
}

void logger::set_reply_share(uint32_t percent) {
  std::lock_guard<std::mutex> g(mu_);
  reply_share_ = percent > 100 ? 100 : percent;
}

void logger::set_time_scale(uint32_t scale) {
  std::lock_guard<std::mutex> g(mu_);
  time_scale_ = scale ? scale : 1;
}

bool logger::take_garble(garble g) {
  for (auto it = garbles_.begin(); it != garbles_.end(); ++it)
    if (*it == g) {
      garbles_.erase(it);
      return true;
    }
  return false;
}

void logger::apply_garble(std::vector<uint8_t>& b) {
  if (garbles_.empty()) return;
  const garble g = garbles_.front();
  switch (g) {
    case garble::longer: b.push_back(0x5A); break;
    case garble::shorter: b.pop_back(); break;
    case garble::first_byte: b[0] = uint8_t(b[0] ^ 0x55); break;
    case garble::checksum: return;  // taken by the model that carries one
  }
  garbles_.erase(garbles_.begin());
}

void logger::set_silent(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  silent_ = on;
  if (on) out_.clear();
}

void logger::garble_next(garble g, int count) {
  std::lock_guard<std::mutex> lk(mu_);
  for (int i = 0; i < count; ++i) garbles_.push_back(g);
}

void logger::set_latency(uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  latency_ms_ = ms;
}

void logger::unplug() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
}

bool logger::apply_event(const std::vector<std::string>& w) {
  if (w.empty()) return false;
  if (w[0] == "silent") set_silent(true);
  else if (w[0] == "answer") set_silent(false);
  else if (w[0] == "unplug") unplug();
  else if (w[0] == "late" && w.size() > 1) set_latency(uint32_t(std::atol(w[1].c_str())));
  else if (w[0] == "reply" && w.size() > 1) set_reply_share(uint32_t(std::atol(w[1].c_str())));
  else if (w[0] == "garble") {
    garble g = garble::longer;
    if (w.size() > 1 && w[1] == "shorter") g = garble::shorter;
    else if (w.size() > 1 && w[1] == "first_byte") g = garble::first_byte;
    else if (w.size() > 1 && w[1] == "checksum") g = garble::checksum;
    else if (w.size() > 1 && w[1] != "longer") return false;
    garble_next(g, w.size() > 2 ? std::atoi(w[2].c_str()) : 1);
  } else {
    return false;
  }
  return true;
}

std::vector<uint8_t> logger::received() const {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

void logger::clear_received() {
  std::lock_guard<std::mutex> g(mu_);
  received_.clear();
}

std::vector<int> logger::rts_changes() const {
  std::lock_guard<std::mutex> g(mu_);
  return rts_;
}

uint32_t logger::baud() const {
  std::lock_guard<std::mutex> g(mu_);
  if (master_ < 0) return 0;
  termios t{};
  if (tcgetattr(master_, &t) != 0) return 0;
  return baud_of(cfgetospeed(&t));
}

void logger::run() {
  while (!stop_) {
    int timeout = 1;
    pollfd fds[2] = {{master_, POLLIN, 0}, {control_, POLLIN, 0}};
    ::poll(fds, control_ >= 0 ? 2 : 1, timeout);
    std::lock_guard<std::mutex> g(mu_);
    // Line levels first: they come before the bytes written after them.
    if (control_ >= 0) {
      char msg[32];
      ssize_t n;
      while ((n = recv(control_, msg, sizeof msg - 1, MSG_DONTWAIT)) > 0) {
        msg[n] = 0;
        if (std::strncmp(msg, "RTS ", 4) == 0) {
          const bool on = msg[4] == '1';
          rts_.push_back(on ? 1 : 0);
          if (on != powered_) {
            powered_ = on;
            if (!on) out_.clear();
            model_->on_power(*this, on);
          }
        }
      }
    }
    uint8_t buf[256];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        received_.push_back(buf[i]);
        if (powered_) model_->on_byte(*this, buf[i]);
      }
    }
    if (powered_) model_->on_idle(*this);
    const auto now = std::chrono::steady_clock::now();
    while (!out_.empty() && out_.front().due <= now) {
      (void)!::write(master_, out_.front().bytes.data(), out_.front().bytes.size());
      out_.erase(out_.begin());
    }
  }
}

}  // namespace sim::serial
