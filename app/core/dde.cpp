#include "app/core/dde.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/core/helpers.h"
#include "app/core/misc.h"
#include "app/core/params.h"
#include "platform/dde/dde.h"
#include "platform/trace/trace.h"

namespace dde = platform::dde;

namespace {

constexpr const char* service_name = "DQX";
constexpr const char* topic_name = "Current";

// The server is made and ended on the user-interface thread; the lock
// keeps a posting from the sampling thread off a server being ended.
std::mutex server_mu;
std::unique_ptr<dde::server> server;
std::atomic<bool> started{false};
std::atomic<uint32_t> last_advise_tick{0};
std::atomic<bool> advised_once{false};

bool is_item(const std::string& item) {
  return item == "Name" || item == "Value" || item == "Alarm" || item == "Units";
}

dde::answer dde_callback(dde::transaction type, uint32_t format, uint64_t, const std::string& s1,
                         const std::string& s2) {
  switch (type) {
    case dde::transaction::connect:
      return {s1 == topic_name && s2 == service_name, {}};
    case dde::transaction::advise_start:
      if (format != dde::cf_text) return {};
      {
        std::lock_guard<std::mutex> lk(server_mu);
        if (server) server->post_advise(s1, s2);
      }
      return {true, {}};
    case dde::transaction::advise_stop:
      return {true, {}};
    case dde::transaction::request:
    case dde::transaction::advise_request:
      if (format != dde::cf_text || !is_item(s2)) return {};
      return {true, dde_item_text(s2)};
  }
  return {};
}

}  // namespace

// Each line is built in full: a text longer than the original's 50 bytes a
// line (a very wide value format) is not cut, and the closing zero byte
// always has its place, also when no parameter is in use.
std::string dde_item_text(const std::string& item) {
  if (!is_item(item)) return {};
  int numbers[param_max];
  const int n = param_list_used(numbers, param_max);
  std::string text;
  text.reserve(size_t(n) * 50 + 1);
  for (int i = 0; i < n; ++i) {
    const int p = numbers[i];
    if (item == "Name") {
      text += param_name(p);
    } else if (item == "Value") {
      char value[128];
      param_format_value(value, sizeof value, param_current_value(p), p, param_format_no_width, 1);
      text += value;
    } else if (item == "Alarm") {
      text += std::to_string(param_alarm_state(p) - 1001);
    } else {
      text += param_units(p);
    }
    text += "\r\n";
  }
  text += '\0';
  return text;
}

void dde_start(hwnd) {
  if (started) return;
  auto s = std::make_unique<dde::server>(dde_callback);
  std::string why;
  if (!s->ok() || !s->register_service(service_name, &why)) {
    if (why.empty()) why = "the server could not start";
    platform::trace::linef("live-value server: the service %s could not be offered: %s", service_name, why.c_str());
    // Other programs would find no live values, or another's: say so.
    std::fprintf(stderr, "Tarvel: the live-value service %s is not offered: %s\n", service_name, why.c_str());
    return;
  }
  std::lock_guard<std::mutex> lk(server_mu);
  server = std::move(s);
  advised_once = false;
  started = true;
}

void dde_stop() {
  if (!started) return;
  std::unique_ptr<dde::server> ending;
  {
    std::lock_guard<std::mutex> lk(server_mu);
    started = false;
    ending = std::move(server);
  }
  ending.reset();
}

bool dde_is_started() { return started; }

void dde_advise() {
  if (!started) return;
  const uint32_t now = tick_count();
  if (advised_once && int32_t(now - last_advise_tick.load()) <= 1000) return;
  advised_once = true;
  last_advise_tick = now;
  std::lock_guard<std::mutex> lk(server_mu);
  if (!server) return;
  server->post_advise(topic_name, "Value");
  server->post_advise(topic_name, "Alarm");
}
