// The adapters of a port driver (ports 101..110): one record per adapter
// and one worker thread per open adapter that owns its device, opens and
// programs it, runs its isochronous stream and decodes it into a ring of
// points. The driver's calls talk to the worker through a request word
// and a one-count token: a caller that takes the token and keeps it parks
// the worker, so single conversions and output changes run on the
// caller's thread while the worker waits.
//
// The path is shared by the Telva, Dravo and Quarn drivers; what differs
// per family (the model codes and the firmware each wants, the command
// block, the divider search, the time of a point, the single conversion,
// the steps that finish an open and the unit-information line) is a
// family_rules object the driver hands in. The default rules are the
// Telva driver's; the families' stream shapes come from adapter.h.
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
  // Callers waiting for the token: the worker, which takes it again as soon
  // as it let it go, stands back while there are any.
  std::atomic<int32_t> callers_waiting{0};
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
  // What the family's rules set: the unit's stream shape, whether a point
  // carries two channels told apart in the stream (dravo32), the family's
  // range byte and accessory flag (dravo32), the model code asked for.
  stream_kind kind = stream_kind::telva;
  bool both_channels = false;
  uint8_t range = 0;
  bool accessory = false;
  int model = 0;
  uint32_t command_bytes = command_size;
};

class usb_units;

// What differs per converter family on the adapter path (the Telva
// driver's rules by default).
class family_rules {
 public:
  virtual ~family_rules() = default;
  // The product, release, variant byte and stream shape of a model code;
  // false for a code the family does not have.
  virtual bool model(int code, usb_unit& u) const;
  // The open's plan beyond product and release (images, version test,
  // tries, renumeration).
  virtual void plan(const usb_unit& u, open_plan& p) const { (void)u, (void)p; }
  // The command block of `command` (0 stop, 1 start, 2 single) into
  // `out` (u.command_bytes long); the channel codes are those given.
  virtual void command(const usb_unit& u, uint8_t command, int channels, const uint8_t* codes, uint8_t* out) const;
  // The steps after the worker has the unit idle and the caller holds the
  // token (stored blocks, identify); false: the open fails with u.error.
  virtual bool finish_open(usb_units& units, usb_unit& u) const;
  // The steps before the worker is told to close (the caller holds the token).
  virtual void closing(usb_units& units, usb_unit& u) const;
  // The divider and oversampling for a block; the achieved time (0: none).
  virtual uint32_t interval(usb_unit& u, uint32_t block_us, uint32_t points) const;
  // One point's time in microseconds.
  virtual double point_time_us(const usb_unit& u) const;
  // One single conversion (the caller holds the token, the unit is idle).
  virtual uint16_t single(usb_units& units, usb_unit& u, uint8_t code) const;
  // Line 1 of an open unit.
  virtual std::string open_line(const usb_unit& u, int ql) const;
  // Line 1 of a unit that is not open, and lines 2 and up.
  virtual std::string closed_line(const usb_unit& u, int ql) const;
  virtual std::string other_line(const usb_unit& u, int line) const;
  // Whether a point with the trigger disabled counts as triggered from
  // the first one (quarn32), and the pre-trigger countdown's floor.
  virtual bool untriggered_from_start() const { return false; }
  // Whether a changed set-up of a stream still open only sends a new
  // start command (ebbla32) rather than closing and opening the stream.
  virtual bool restart_sends_start_only() const { return false; }
  virtual int32_t countdown_floor() const { return 5; }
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
  explicit usb_units(memmgr::manager& mm) : usb_units(mm, stream_policy{}) {}
  usb_units(memmgr::manager& mm, const stream_policy& policy, const family_rules* rules = nullptr);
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
  void usb_close_unit(int port);

  uint32_t usb_set_interval(uint32_t block_us, uint32_t points, const uint8_t* codes, int channels);
  void usb_set_trigger(bool enabled, bool auto_trigger, uint32_t auto_ms, uint8_t code, int direction,
                       int16_t threshold, int16_t delay);
  void usb_run(uint32_t points, int method);
  bool ready();
  void stop();
  int32_t usb_get_values(int32_t* times, uint16_t* values, uint32_t count);
  uint16_t usb_get_single(uint8_t code);
  // Parks the current unit's worker (as stop does) unless this caller
  // already holds it; true when single conversions can run.
  bool park();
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
  int program_tries() const { return tries_; }
  const std::vector<uint8_t>& unit_image() const { return image_; }

  // For the families' rules: a command written and its reply read on
  // the caller's thread (the token held).
  bool exchange(usb_unit& u, const uint8_t* command, uint32_t n, uint8_t* reply, uint32_t reply_n, uint32_t& got);
  void send_command(usb_unit& u, uint8_t command, int channels, const uint8_t* codes);
  void leave_stream(usb_unit& u);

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

  memmgr::manager& mm_;
  stream_policy policy_;
  family_rules default_rules_;
  const family_rules* rules_;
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
// A USB unit's stored block through `command` (the Telva unit's 4, the
// Quarn unit's 3): 64 bytes that pass the check, into u.stored.
bool read_stored_block(usb_units& units, usb_unit& u, uint8_t command);
// A USB unit's one-argument command sent eight times at open, 50 ms
// apart, with 0 and 1 alternately (the Telva unit's 5, the Quarn unit's 4).
void send_alternating(usb_units& units, usb_unit& u, uint8_t command);
// The divider search of every family: for each divider below `limit`
// the point rate `rate(d)` (stopping once it exceeds `allowed`, 0: no
// cap), the oversampling g = block x rate / 10^6 / points (1..65535) and
// the time t = g x points x 10^6 / rate; the divider and oversampling
// whose t is nearest the block time are kept (a later divider wins a
// tie). The best t, 0 when none.
uint32_t search_divider(usb_unit& u, uint32_t block_us, uint32_t points, uint32_t limit, double allowed,
                        const std::function<double(uint32_t)>& rate);

}  // namespace port::adapter
