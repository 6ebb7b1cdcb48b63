// Live data exchange between programs: a server offers a service with
// topics and items; a client connects to a service and topic, then
// requests an item's data once or starts an advise loop, in which the
// server sends the item's data again whenever it is told the item changed.
//
// The service is a stream socket in the user's runtime folder
// ("dde-<service>", mode 0600); a peer of another user is refused by the
// socket's permissions and, should they be opened, by its credentials.
// Each client connection is one conversation. Messages are length-prefixed
// frames written field by field, little-endian (see dde_wire.h).
//
// The server is tied to the thread that creates it (the user-interface
// thread): every transaction reaches its callback on that thread, inside
// its message loop, as a message sent to a hidden window. `post_advise`
// may be called from any thread; the advise requests it causes run on the
// server's thread too.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::dde {

// Clipboard formats: only text is offered.
constexpr uint32_t cf_text = 1;

enum class transaction : uint8_t {
  connect = 1,     // s1 topic, s2 service; answer ok to accept
  advise_start,    // s1 topic, s2 item; answer ok to start the loop
  advise_stop,     // s1 topic, s2 item
  request,         // s1 topic, s2 item; answer ok with the data
  advise_request,  // s1 topic, s2 item; answer ok with the data
};

struct answer {
  bool ok = false;
  std::string data;  // the item's bytes (a text includes its closing zero byte)
};

using callback = std::function<answer(transaction type, uint32_t format, uint64_t conversation,
                                      const std::string& s1, const std::string& s2)>;

// The socket path of a service in the runtime folder (empty when there is
// no runtime folder).
std::string service_path(const std::string& service);

class server {
 public:
  // Starts on the calling thread; `ok()` tells whether it could.
  explicit server(callback cb);
  ~server();  // on the same thread: unregisters, ends every conversation
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  bool ok() const;
  // Offers the service; false when it cannot (no runtime folder, or a live
  // server of the same service holds its name), with the reason in `why`.
  bool register_service(const std::string& service, std::string* why = nullptr);
  void unregister_service();
  // Sends the item's new data to every conversation advising it.
  void post_advise(const std::string& topic, const std::string& item);
  // Conversations open now (at most 64: a connection beyond them is closed
  // at once) and the connections so refused.
  int conversations() const;
  unsigned refused() const;

  struct impl;

 private:
  std::unique_ptr<impl> d_;
};

}  // namespace platform::dde
