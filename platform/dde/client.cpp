#include "platform/dde/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform::dde {

namespace {

using steady = std::chrono::steady_clock;

int remaining_ms(steady::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
  return left < 0 ? 0 : int(left);
}

}  // namespace

bool client::connect(const std::string& service, const std::string& topic, int timeout_ms) {
  disconnect();
  const std::string path = service_path(service);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    error_ = "no runtime folder for the service";
    return false;
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error_ = path + ": " + std::strerror(errno);
    disconnect();
    return false;
  }
  // Only a server of this user's own is taken at its word.
  ucred cred{};
  socklen_t n = sizeof cred;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0 || cred.uid != geteuid()) {
    error_ = path + ": the server is not this user's";
    disconnect();
    return false;
  }
  wire::frame f;
  f.kind = wire::k_connect;
  f.s1 = service;
  f.s2 = topic;
  if (!acked(f, timeout_ms)) {
    if (error_.empty()) error_ = "the server refused the topic " + topic;
    disconnect();
    return false;
  }
  return true;
}

void client::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
  advises_.clear();
}

bool client::send(const wire::frame& f) {
  if (fd_ < 0) return false;
  const std::vector<uint8_t> bytes = wire::encode(f);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("send: ") + std::strerror(errno);
      disconnect();
      return false;
    }
    done += size_t(n);
  }
  return true;
}

bool client::read_some(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0) return r == 0 || errno == EINTR;
  uint8_t buf[65536];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) {
    error_ = "the server closed the conversation";
    disconnect();
    return false;
  }
  in_.insert(in_.end(), buf, buf + n);
  return true;
}

std::optional<wire::frame> client::reply(int timeout_ms) {
  const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
  while (fd_ >= 0) {
    wire::frame f;
    const int got = wire::decode(in_, wire::max_server_frame, f);
    if (got < 0) {
      error_ = "the server sent a frame that does not parse";
      disconnect();
      return std::nullopt;
    }
    if (got > 0) {
      if (f.kind == wire::k_advise) {
        advises_.push_back(std::move(f));
        continue;
      }
      return f;
    }
    const int left = remaining_ms(end);
    if (left == 0) {
      error_ = "no answer in time";
      return std::nullopt;
    }
    if (!read_some(left)) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> client::request(const std::string& item, uint32_t format, int timeout_ms) {
  wire::frame f;
  f.kind = wire::k_request;
  f.format = format;
  f.s1 = item;
  if (!send(f)) return std::nullopt;
  const auto r = reply(timeout_ms);
  if (!r || r->kind != wire::k_data || !r->ok) {
    if (r) error_ = "the server has no data for " + item;
    return std::nullopt;
  }
  return r->data;
}

bool client::acked(const wire::frame& f, int timeout_ms) {
  if (!send(f)) return false;
  const auto r = reply(timeout_ms);
  return r && r->kind == wire::k_ack && r->ok;
}

bool client::advise_start(const std::string& item, uint32_t format, int timeout_ms) {
  wire::frame f;
  f.kind = wire::k_advise_start;
  f.format = format;
  f.s1 = item;
  return acked(f, timeout_ms);
}

bool client::advise_stop(const std::string& item, int timeout_ms) {
  wire::frame f;
  f.kind = wire::k_advise_stop;
  f.s1 = item;
  return acked(f, timeout_ms);
}

bool client::next_advise(std::string& item, std::string& data, int timeout_ms) {
  const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (!advises_.empty()) {
      item = advises_.front().s1;
      data = advises_.front().data;
      advises_.pop_front();
      return true;
    }
    if (fd_ < 0) return false;
    wire::frame f;
    const int got = wire::decode(in_, wire::max_server_frame, f);
    if (got < 0) {
      error_ = "the server sent a frame that does not parse";
      disconnect();
      return false;
    }
    if (got > 0) {
      if (f.kind == wire::k_advise) advises_.push_back(std::move(f));
      continue;
    }
    const int left = remaining_ms(end);
    if (left == 0) return false;
    if (!read_some(left)) return false;
  }
}

}  // namespace platform::dde
