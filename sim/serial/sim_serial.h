// Simulated serial loggers: each logger serves the far end of a
// pseudo-terminal pair from a thread of its own, hears the RTS and DTR
// levels through the line-control socket of the platform's COM ports, and
// hands every byte it receives to its model, which answers with replies.
// A logger can be told to stay silent, garble replies, answer late, or be
// unplugged (the pty closed). Times are real milliseconds.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::serial {

class logger;

// A logger's protocol. Called on the logger's thread under its lock.
class model {
 public:
  virtual ~model() = default;
  // RTS went on (powered) or off (reset).
  virtual void on_power(logger&, bool /*on*/) {}
  // A byte arrived while powered.
  virtual void on_byte(logger& l, uint8_t b) = 0;
  // Called about every millisecond while powered (streaming models).
  virtual void on_idle(logger&) {}
};

// How a garbled reply is spoiled.
enum class garble { longer, shorter, first_byte, checksum };

class logger {
 public:
  explicit logger(std::unique_ptr<model> m);
  ~logger();
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  bool ok() const { return master_ >= 0; }
  // The terminal a driver opens.
  const std::string& device() const { return device_; }
  // Maps COM port n to this logger in the system profile ([Ports] COMn).
  bool map_to(int n) const;

  // ---- for models (on the logger's thread) ----
  // Queues reply bytes, sent after the logger's latency plus `delay_ms`.
  void reply(const std::vector<uint8_t>& bytes, uint32_t delay_ms = 0);
  // Queues a measuring reply whose driver waits `window_ms` of its own
  // clock for it: sent the logger's reply share of that window late.
  void reply_in_window(const std::vector<uint8_t>& bytes, uint32_t window_ms);
  bool powered() const { return powered_; }
  // A garble wanted for the next reply, consumed by the first model reply
  // that can take it (models that carry checksums take `checksum`).
  bool take_garble(garble g);

  // ---- faults and inspection (any thread) ----
  void set_silent(bool on);
  void garble_next(garble g, int count = 1);
  void set_latency(uint32_t ms);
  // Each measuring reply comes `percent` (0..100) of the driver's reply
  // window after its command: a healthy logger answering late.
  void set_reply_share(uint32_t percent);
  // The driver's clock runs `scale` times real time (a test's fast clock):
  // windows in its milliseconds are that much shorter in real time.
  void set_time_scale(uint32_t scale);
  // Closes the pty: the driver's side hangs up.
  void unplug();
  // A fault by its words: "silent", "answer", "unplug", "late <ms>",
  // "reply <percent>", "garble [longer|shorter|first_byte|checksum]
  // [count]"; false for others.
  bool apply_event(const std::vector<std::string>& words);
  bool unplugged() const { return master_ < 0; }
  std::vector<uint8_t> received() const;
  void clear_received();
  // RTS level changes heard so far (1 on, 0 off), in order.
  std::vector<int> rts_changes() const;
  // The line rate the driver set, read from the terminal (0 before).
  uint32_t baud() const;
  // Runs `f` on the model under the logger's lock.
  template <typename M>
  void with(const std::function<void(M&)>& f) {
    std::lock_guard<std::mutex> g(mu_);
    f(static_cast<M&>(*model_));
  }

 private:
  struct pending {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  void run();
  void apply_garble(std::vector<uint8_t>& b);

  std::unique_ptr<model> model_;
  std::string device_;
  int master_ = -1;
  int slave_ = -1;  // held so the terminal stays up between driver opens
  int control_ = -1;
  std::string control_path_;
  mutable std::mutex mu_;
  std::vector<pending> out_;
  std::vector<uint8_t> received_;
  std::vector<int> rts_;
  std::vector<garble> garbles_;
  uint32_t latency_ms_ = 1;
  uint32_t reply_share_ = 0;  // percent of the reply window
  uint32_t time_scale_ = 1;
  bool silent_ = false;
  bool powered_ = true;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The models, by name ("ivrel", "hulst", "morsk", "frell", "corvo"), with
// their settings from "key=value" words; nullptr for an unknown name or
// setting.
std::unique_ptr<model> make_model(const std::string& name, const std::vector<std::string>& options,
                                  std::string* error = nullptr);

}  // namespace sim::serial
