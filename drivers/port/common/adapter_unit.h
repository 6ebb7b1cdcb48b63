// The adapters of a port driver (ports 101..110): one record per adapter
// and one worker thread per open adapter that owns its device, opens and
// programs it, runs its isochronous stream and decodes it into a ring of
// points. The driver's calls talk to the worker through a request word
// and a one-count token: a caller that takes the token and keeps it parks
// the worker, so single conversions and output changes run on the
// caller's thread while the worker waits.
//
// This is the path as the Telva driver has it (its command block, its
// three-byte stream, its divider search and its unit information); the
// families' stream shapes come from adapter.h.
#pragma once
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/port/common/adapter.h"
#include "drivers/port/common/memmgr.h"
#include "platform/sync/sync.h"

namespace port::adapter {

enum unit_state : int32_t { US_CLOSED = 0, US_IDLE = 1, US_RUNNING = 2, US_BLOCK_FULL = 3, US_BLOCK_COMPLETED = 4 };
enum unit_request : int32_t { request_close = 0, request_idle = 1, request_start = 2, request_stop = 4, request_none = 6 };
enum open_progress_result { progress_failed = 0, progress_opening = 1, progress_done = 2 };

constexpr int first_port = 101;
constexpr int unit_count = 10;
constexpr int max_channels = 22;
constexpr uint32_t command_size = 28;
constexpr uint32_t no_limit = platform::sync::infinite;
constexpr uint32_t open_base_ms = 40000;  // the open's progress runs against this

struct usb_unit {
  std::unique_ptr<platform::sync::thread> worker;
  device dev;  // hUsb
  std::unique_ptr<platform::sync::semaphore> token;
  uint16_t pending = 0;
  std::atomic<uint32_t> wait_ms{50};
  std::atomic<bool> running{false};
  std::atomic<int32_t> state{US_CLOSED};
  std::atomic<int32_t> request{request_none};
  int error = 0;
  int adapter = 0;
  bool iso_opened = false;
  uint8_t variant = 1;
  uint16_t product = 0, release = 0;
  int method = 0;
  int listed = 0, converted = 0;
  uint8_t codes[max_channels + 1] = {};
  int trigger_slot = 0;
  uint8_t outputs = 0;
  uint16_t divider = 0, oversampling = 1;
  // trigger settings
  bool trigger_enabled = false, auto_trigger = false;
  uint8_t trigger_code = 0;
  int direction = 0;
  uint32_t auto_ms = 0;
  int16_t threshold = 0, delay = 0;
  // trigger state
  bool previous_above = false;
  uint32_t triggered = 0;
  int32_t countdown = 0, remaining = 0;
  // ring
  memmgr::handle ring = memmgr::no_handle;
  uint32_t ring_bytes = 0, ring_length = 0;
  uint32_t no_of_values = 0;
  uint32_t sums[max_channels + 1] = {};
  uint16_t counts[max_channels + 1] = {};
  std::atomic<uint32_t> write_index{0};
  uint32_t read_index = 0, total = 0;
  uint32_t start_frame = 0;
  uint32_t open_start = 0;
  uint8_t stored[64] = {};
  bool ten_bit = false;  // a USB Telva unit of the 10-bit variant
  uint16_t versions[3] = {};
  uint8_t command[command_size] = {};
  bool last_was_start = false;
  uint8_t last_start[command_size] = {};
  std::unique_ptr<stream> iso;
  uint32_t auto_frames = 0xFFFFFFFFu;
};

class usb_units {
 public:
  // The family's stream: its shape, the frames without a good read before
  // a restart, and what an over-long frame does (the Telva driver's by
  // default; ebbla32 restarts after 1000 frames).
  struct stream_policy {
    stream_kind kind = stream_kind::telva;
    uint32_t recovery_frames = 20;
    stream::over_long over_long = stream::over_long::recover;
  };
  // What another family's firmware and driver do otherwise than the Telva
  // driver's (the defaults): the command block's length, whether the open
  // tests the kernel driver's version and the USB product, the re-plug
  // tries and renumeration, whether a changed set-up of a running stream
  // only sends a new start, and the unit-information line 1 of an adapter
  // (empty: the Telva driver's texts).
  struct family_options {
    uint32_t command_bytes = command_size;
    bool check_version = true;
    bool check_product = true;
    int tries = 37;
    bool renumerate = true;
    bool restart_sends_start_only = false;
    std::function<std::string(const usb_unit& u, int port)> line1;
  };
  explicit usb_units(memmgr::manager& mm) : usb_units(mm, stream_policy{}) {}
  usb_units(memmgr::manager& mm, const stream_policy& policy);
  ~usb_units();

  bool select_usb_unit(int port);
  // 1 the open is done or under way, 0 it failed, -1 an open of this
  // adapter is already in progress.
  short usb_open_unit(int port, int model_code);
  // The open's progress (percent may be null).
  int open_progress(int* percent);
  // The synchronous open: programming on the caller's thread, then the
  // worker's open, waited for.
  bool open_sync(int port, int model_code);
  // The open that waits for the worker: it starts the worker, lets it open
  // the adapter and bring it to `release` (request 1, waited for at most
  // `wait_ms`), then keeps the token. True when the adapter is idle; the
  // variant byte is sent in every command.
  bool open_waiting(int port, uint16_t product, uint16_t release, uint8_t variant, uint32_t wait_ms = 30000);
  void set_family(const family_options& f) {
    family_ = f;
    tries_ = f.tries;
  }
  void usb_close_unit(int port);

  uint32_t usb_set_interval(uint32_t block_us, uint32_t points, const uint8_t* codes, int channels);
  void usb_set_trigger(bool enabled, bool auto_trigger, uint32_t auto_ms, uint8_t code, int direction,
                       int16_t threshold, int16_t delay);
  void usb_run(uint32_t points, int method);
  bool ready();
  void stop();
  int32_t usb_get_values(int32_t* times, uint16_t* values, uint32_t count);
  uint16_t usb_get_single(uint8_t code);
  void usb_set_output_bit(int bit, bool on);
  int usb_get_unit_info(char* text, int length, int line, int port);

  usb_unit* current() { return current_; }
  usb_unit& unit_of(int port) { return units_[port - first_port]; }
  // The worker's waits while programming the adapter (the caller's messages).
  void set_while_waiting(std::function<bool()> f) { while_waiting_ = std::move(f); }
  // The firmware image of the USB Telva unit (a project placeholder).
  void set_unit_image(std::vector<uint8_t> image) { image_ = std::move(image); }
  // Tries of the re-plug wait (37 as written; tests take fewer).
  void set_program_tries(int n) { tries_ = n; }

 private:
  void post_worker_request(usb_unit& u, int32_t req, uint32_t timeout_ms);
  void give_back(usb_unit& u);
  uint32_t worker(usb_unit& u);
  void pass(usb_unit& u);
  bool usb_open_device(usb_unit& u);
  open_plan plan_for(const usb_unit& u) const;
  bool get_buffers(usb_unit& u);
  void free_buffers(usb_unit& u);
  void start_block(usb_unit& u);
  uint32_t usb_get_frame(usb_unit& u);
  bool iso_open(usb_unit& u);
  void iso_start(usb_unit& u);
  void iso_restart(usb_unit& u);
  void iso_stop(usb_unit& u);
  void iso_close(usb_unit& u);
  void iso_poll(usb_unit& u);
  bool decode_reading(usb_unit& u, const reading& r);
  bool read_stored_block(usb_unit& u);
  void send_command(usb_unit& u, uint8_t command, int channels, const uint8_t* codes);
  uint32_t point_time_us(const usb_unit& u) const;

  memmgr::manager& mm_;
  stream_policy policy_;
  family_options family_;
  usb_unit units_[unit_count];
  usb_unit* current_ = nullptr;
  std::function<bool()> while_waiting_;
  std::vector<uint8_t> image_;
  int tries_ = 37;
  std::mutex open_m_;
};

// The stored block's check: the 16-bit sum of 188 and bytes 0..61 taken
// as signed bytes equals the little-endian word at 62.
bool stored_block_valid(const uint8_t* block, uint32_t n);

}  // namespace port::adapter
