#include "platform/dde/dde.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dde/dde_wire.h"
#include "platform/sync/sync.h"
#include "platform/trace/trace.h"
#include "platform/ui/ui.h"

namespace platform::dde {

namespace {

constexpr const char* window_class_name = "TarvelLiveDataServer";
constexpr uint32_t msg_transaction = ui::msg_user + 0x7D01;
constexpr uint32_t msg_advise = ui::msg_user + 0x7D02;
constexpr size_t max_outbox = 8u << 20;  // a client that reads nothing is dropped beyond this
// A peer that opens connection after connection must not use up the
// program's descriptors: beyond this many conversations a new connection
// is closed at once.
constexpr size_t max_conversations = 64;
// When an accept fails for want of resources (no descriptor left), the
// listening socket stays readable: it is left alone this long before the
// next try, so the thread does not spin.
constexpr int accept_pause_ms = 200;

struct pending_call {
  transaction type;
  uint32_t format;
  uint64_t conversation;
  std::string s1, s2;
  answer result;
};

struct conversation {
  int fd = -1;
  bool connected = false;
  bool close_after_flush = false;
  bool dead = false;
  std::string topic;
  std::set<std::pair<std::string, uint32_t>> advises;  // item, format
  std::vector<uint8_t> in, out;
};

bool fill_address(const std::string& path, sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

std::string service_path(const std::string& service) {
  const std::string folder = sync::runtime_folder();
  if (folder.empty()) return {};
  std::string name = service;
  for (char& c : name)
    if (c == '/' || c == '\\' || c == 0) c = '_';
  return folder + "/dde-" + name;
}

struct server::impl {
  callback cb;
  ui::hwnd window = nullptr;
  std::thread io;
  std::atomic<bool> stop{false};
  int wake[2] = {-1, -1};
  mutable std::mutex mu;
  int listen_fd = -1;
  std::string path;
  std::map<uint64_t, conversation> convs;
  uint64_t next_conv = 1;
  std::vector<std::pair<std::string, std::string>> advise_queue;  // topic, item
  bool advise_posted = false;
  std::vector<int> retired;  // listening sockets to close on the next pass
  std::chrono::steady_clock::time_point accept_resumes{};  // no accept before this
  std::atomic<unsigned> refused{0};  // connections closed at once for want of room

  static ui::lresult proc(ui::hwnd w, uint32_t msg, ui::wparam wp, ui::lparam lp) {
    auto* self = reinterpret_cast<impl*>(ui::user_data(w));
    if (self && msg == msg_transaction) return self->on_transaction(*reinterpret_cast<pending_call*>(lp));
    if (self && msg == msg_advise) {
      self->on_advise();
      return 0;
    }
    return ui::default_window_proc(w, msg, wp, lp);
  }

  void poke() {
    if (wake[1] >= 0) {
      const char c = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake[1], &c, 1);
    }
  }

  // ---- on the server's thread ----

  ui::lresult on_transaction(pending_call& p) {
    p.result = cb ? cb(p.type, p.format, p.conversation, p.s1, p.s2) : answer{};
    std::lock_guard<std::mutex> lk(mu);
    auto it = convs.find(p.conversation);
    if (it == convs.end()) return 1;
    // The loop exists before any advise the callback posted is handled.
    if (p.type == transaction::advise_start && p.result.ok) it->second.advises.insert({p.s2, p.format});
    if (p.type == transaction::advise_stop) it->second.advises.erase({p.s2, p.format});
    return 1;
  }

  void on_advise() {
    std::vector<std::pair<std::string, std::string>> work;
    {
      std::lock_guard<std::mutex> lk(mu);
      work.swap(advise_queue);
      advise_posted = false;
    }
    for (const auto& [topic, item] : work) {
      std::vector<std::pair<uint64_t, uint32_t>> targets;
      {
        std::lock_guard<std::mutex> lk(mu);
        for (auto& [id, c] : convs)
          if (c.connected && !c.dead && c.topic == topic)
            for (const auto& [i, format] : c.advises)
              if (i == item) targets.push_back({id, format});
      }
      for (const auto& [id, format] : targets) {
        const answer a = cb ? cb(transaction::advise_request, format, id, topic, item) : answer{};
        if (!a.ok) continue;
        wire::frame f;
        f.kind = wire::k_advise;
        f.format = format;
        f.s1 = item;
        f.data = a.data;
        queue_frame(id, f);
      }
    }
    poke();
  }

  void queue_frame(uint64_t id, const wire::frame& f) {
    const std::vector<uint8_t> bytes = wire::encode(f);
    std::lock_guard<std::mutex> lk(mu);
    auto it = convs.find(id);
    if (it == convs.end() || it->second.dead) return;
    auto& out = it->second.out;
    if (out.size() + bytes.size() > max_outbox) {
      it->second.dead = true;
      return;
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
  }

  // ---- on the connection thread ----

  answer call(transaction type, uint32_t format, uint64_t conv, const std::string& s1, const std::string& s2) {
    pending_call p{type, format, conv, s1, s2, {}};
    if (stop || ui::send_message(window, msg_transaction, 0, reinterpret_cast<ui::lparam>(&p)) == 0)
      return {};
    return p.result;
  }

  void handle(uint64_t id, const wire::frame& f) {
    bool connected;
    std::string topic;
    {
      std::lock_guard<std::mutex> lk(mu);
      auto it = convs.find(id);
      if (it == convs.end()) return;
      connected = it->second.connected;
      topic = it->second.topic;
    }
    wire::frame reply;
    reply.kind = wire::k_ack;
    if (!connected) {
      if (f.kind == wire::k_connect) {
        const answer a = call(transaction::connect, 0, id, f.s2, f.s1);
        reply.ok = a.ok ? 1 : 0;
        std::lock_guard<std::mutex> lk(mu);
        auto it = convs.find(id);
        if (it != convs.end()) {
          it->second.connected = a.ok;
          it->second.topic = f.s2;
          if (!a.ok) it->second.close_after_flush = true;
        }
      } else {
        std::lock_guard<std::mutex> lk(mu);
        auto it = convs.find(id);
        if (it != convs.end()) it->second.close_after_flush = true;
      }
      queue_frame(id, reply);
      return;
    }
    switch (f.kind) {
      case wire::k_request: {
        const answer a = call(transaction::request, f.format, id, topic, f.s1);
        reply.kind = wire::k_data;
        reply.ok = a.ok ? 1 : 0;
        reply.format = f.format;
        reply.s1 = f.s1;
        reply.data = a.ok ? a.data : std::string();
        break;
      }
      case wire::k_advise_start:
        reply.ok = call(transaction::advise_start, f.format, id, topic, f.s1).ok ? 1 : 0;
        break;
      case wire::k_advise_stop: {
        // Every format of the item's loop ends.
        std::set<uint32_t> formats;
        {
          std::lock_guard<std::mutex> lk(mu);
          auto it = convs.find(id);
          if (it != convs.end())
            for (const auto& [i, format] : it->second.advises)
              if (i == f.s1) formats.insert(format);
        }
        bool ok = !formats.empty();
        for (uint32_t format : formats) ok = call(transaction::advise_stop, format, id, topic, f.s1).ok && ok;
        reply.ok = ok ? 1 : 0;
        break;
      }
      default: reply.ok = 0; break;  // a second connect
    }
    queue_frame(id, reply);
  }

  bool peer_is_this_user(int fd) {
    ucred cred{};
    socklen_t n = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 && cred.uid == geteuid();
  }

  void accept_all(int lfd) {
    for (;;) {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          trace::linef("live data: a connection cannot be taken now (%s)", std::strerror(errno));
          accept_resumes = std::chrono::steady_clock::now() + std::chrono::milliseconds(accept_pause_ms);
        }
        return;
      }
      if (!peer_is_this_user(fd)) {
        trace::linef("live data: a process of another user was refused");
        ::close(fd);
        continue;
      }
      std::lock_guard<std::mutex> lk(mu);
      if (convs.size() >= max_conversations) {
        if (refused++ == 0) trace::linef("live data: more than %zu conversations: a connection was refused", max_conversations);
        ::close(fd);
        continue;
      }
      conversation c;
      c.fd = fd;
      convs.emplace(next_conv++, std::move(c));
    }
  }

  // Reads what is waiting; false when the peer is gone or sent no frame.
  bool read_from(uint64_t id, int fd) {
    uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      std::lock_guard<std::mutex> lk(mu);
      auto& in = convs[id].in;
      in.insert(in.end(), buf, buf + n);
      if (in.size() > 4 * wire::max_client_frame) return false;
    }
    for (;;) {
      wire::frame f;
      int got;
      {
        std::lock_guard<std::mutex> lk(mu);
        got = wire::decode(convs[id].in, wire::max_client_frame, f);
      }
      if (got < 0) return false;
      if (got == 0) return true;
      handle(id, f);
    }
  }

  // Writes what is queued; false when the peer is gone.
  bool write_to(conversation& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      c.out.erase(c.out.begin(), c.out.begin() + n);
    }
    return !c.close_after_flush;
  }

  void run() {
    while (!stop) {
      std::vector<pollfd> fds;
      std::vector<uint64_t> ids;
      fds.push_back({wake[0], POLLIN, 0});
      int lfd;
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lk(mu);
        for (int fd : retired) ::close(fd);
        retired.clear();
        lfd = listen_fd;
        // After a failed accept the listening socket is not watched until
        // the pause is over.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(accept_resumes - std::chrono::steady_clock::now());
        if (lfd >= 0 && wait.count() > 0) {
          timeout = int(wait.count());
          lfd = -1;
        }
        if (lfd >= 0) fds.push_back({lfd, POLLIN, 0});
        for (auto& [id, c] : convs) {
          fds.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
          ids.push_back(id);
        }
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        char drain[64];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
      }
      if (stop) break;
      size_t k = 1;
      if (lfd >= 0) {
        if (fds[1].revents & POLLIN) accept_all(lfd);
        k = 2;
      }
      for (size_t i = 0; i < ids.size(); ++i) {
        const pollfd& p = fds[k + i];
        bool alive = true;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) alive = read_from(ids[i], p.fd);
        std::lock_guard<std::mutex> lk(mu);
        auto it = convs.find(ids[i]);
        if (it == convs.end()) continue;
        if (alive && !it->second.dead) alive = write_to(it->second);
        if (!alive || it->second.dead) {
          ::close(it->second.fd);
          convs.erase(it);
        }
      }
    }
  }
};

server::server(callback cb) : d_(std::make_unique<impl>()) {
  d_->cb = std::move(cb);
  ui::window_class wc;
  wc.name = window_class_name;
  wc.proc = &impl::proc;
  ui::register_class(wc);
  d_->window = ui::create_window(window_class_name, "", 0, 0, 0, 0, 0, nullptr, nullptr);
  if (d_->window == nullptr || ::pipe2(d_->wake, O_NONBLOCK | O_CLOEXEC) != 0) return;
  ui::set_user_data(d_->window, reinterpret_cast<intptr_t>(d_.get()));
  d_->io = std::thread([p = d_.get()] { p->run(); });
}

server::~server() {
  d_->stop = true;
  // Releases a connection thread waiting for this thread's answer.
  if (d_->window) ui::destroy_window(d_->window);
  d_->poke();
  if (d_->io.joinable()) d_->io.join();
  unregister_service();
  for (int fd : d_->retired) ::close(fd);
  for (auto& [id, c] : d_->convs) ::close(c.fd);
  d_->convs.clear();
  for (int fd : d_->wake)
    if (fd >= 0) ::close(fd);
}

bool server::ok() const { return d_->io.joinable(); }

bool server::register_service(const std::string& service, std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (!ok()) return fail("the server could not start");
  unregister_service();
  const std::string path = service_path(service);
  sockaddr_un a;
  if (!fill_address(path, a)) return fail("no runtime folder of this user's own");
  // A live server of the same service keeps it; a file left by a dead one goes.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    const bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(probe);
    if (live) return fail("its name " + path + " is taken by another program");
  }
  ::unlink(path.c_str());
  // Bound under a private name, given mode 0600, then moved into place, so
  // that the service is never reachable with wider permissions.
  const std::string temp = path + ".new" + std::to_string(getpid());
  sockaddr_un t;
  if (!fill_address(temp, t)) return fail("the runtime folder's path is too long");
  ::unlink(temp.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0 || ::chmod(temp.c_str(), 0600) != 0 ||
      ::rename(temp.c_str(), path.c_str()) != 0 || ::listen(fd, 16) != 0) {
    const std::string reason = path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    ::close(fd);
    return fail(reason);
  }
  {
    std::lock_guard<std::mutex> lk(d_->mu);
    d_->listen_fd = fd;
    d_->path = path;
  }
  d_->poke();
  return true;
}

void server::unregister_service() {
  std::string path;
  {
    std::lock_guard<std::mutex> lk(d_->mu);
    const int fd = d_->listen_fd;
    path = d_->path;
    d_->listen_fd = -1;
    d_->path.clear();
    if (fd < 0) return;
    // The connection thread may be polling it: it closes it on its next
    // pass (woken below); with no thread running it is closed here.
    if (d_->io.joinable() && !d_->stop) d_->retired.push_back(fd);
    else ::close(fd);
  }
  d_->poke();
  ::unlink(path.c_str());
}

void server::post_advise(const std::string& topic, const std::string& item) {
  bool post;
  {
    std::lock_guard<std::mutex> lk(d_->mu);
    for (const auto& q : d_->advise_queue)
      if (q.first == topic && q.second == item) return;  // already waiting
    d_->advise_queue.push_back({topic, item});
    post = !d_->advise_posted;
    d_->advise_posted = true;
  }
  if (post && d_->window) ui::post_message(d_->window, msg_advise, 0, 0);
}

int server::conversations() const {
  std::lock_guard<std::mutex> lk(d_->mu);
  return int(d_->convs.size());
}

unsigned server::refused() const { return d_->refused.load(); }

}  // namespace platform::dde
