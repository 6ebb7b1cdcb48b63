// The older USB Telva unit (the first hardware generation): it runs on the
// maker's kernel-mode driver only, takes short commands on its command
// pipe and streams its conversions over an isochronous pipe. The driver
// averages, triggers and stores the samples itself, on a worker thread of
// the unit object that owns the stream; callers reach the worker through
// a requested-state handshake.
//
// The pieces that need no unit are free-standing here so that they can be
// checked on their own: the 64-byte EEPROM image, the choice of timer
// reload and oversampling, and the assembly of the stream's bytes into
// averaged frames with the trigger.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/usb/telva/telva_device.h"
#include "drivers/usblib/modes.h"
#include "drivers/usblib/threads.h"
#include "drivers/usblib/vesk_usb_device.h"

namespace telva {

// ---- the EEPROM image ----
constexpr size_t normal_eeprom_size = 64;
using NormalEeprom = std::array<uint8_t, normal_eeprom_size>;
// 188 plus the sum of bytes 0 to 61 taken as signed bytes, modulo 65536.
uint16_t NormalEepromChecksum(const NormalEeprom& e);
bool NormalEepromValid(const NormalEeprom& e);  // the checksum in bytes 62-63 fits
void SealNormalEeprom(NormalEeprom& e);
NormalEeprom DefaultNormalEeprom();
// 1 (TelvaA) or 2 (TelvaB) from the image's variant code; a code other
// than 1 counts as 0 (TelvaA).
uint8_t NormalVariant(const NormalEeprom& e);

constexpr int normal_channels = 11;
constexpr uint16_t normal_full_scale = 4095;
// The multiplexer code of channel 1 to 11.
uint8_t MultiplexerCode(int channel);

// ---- timing ----
// One frame (one conversion of every slot, M times over) lasts
// M x (65536 - reload) x slots ticks of a 4 MHz clock.
struct NormalTiming {
  uint16_t reload = 0;
  uint32_t oversampling = 1;  // M
  uint32_t achieved_us = 0;   // of n frames
};
// The reload whose achieved time for n frames of `slots` slots is nearest
// to `us` (a later reload wins a tie). n and slots must not be 0.
NormalTiming ChooseNormalTiming(uint32_t us, uint32_t n, uint32_t slots);
// The time of one frame in microseconds.
double NormalFrameUs(const NormalTiming& t, uint32_t slots);

// ---- frames ----
// What one collection is set to.
struct NormalRun {
  uint32_t slots = 1;        // conversions per round
  uint32_t listed = 1;       // the first `listed` slots are the caller's channels
  int trigger_slot = -1;     // the slot the trigger watches, -1 none
  uint32_t oversampling = 1;
  bool variant_a = true;     // averages lose their low two bits
  int method = 0;
  bool trigger_on = false;
  bool falling = false;
  uint16_t threshold = 0;
  uint32_t pre = 5, post = 1;  // frames
};

// The stream's bytes into frames: a byte with bit 0 set is a header (the
// one before it names the slot, this one holds a reading's low bits), a
// byte with bit 0 clear completes a reading of the slot the earlier
// header named. A frame is complete when the last slot has M readings;
// its listed channels' averages go into the ring, and the trigger runs on
// the trigger slot's average.
class NormalFrames {
 public:
  enum class Outcome { running, collected, done };
  void Start(const NormalRun& run, usblib::SampleRingBuffer* ring);
  // Processes the bytes of one transfer; `done` stops at the frame that
  // ends a single collection (method 0), the rest is not processed.
  Outcome Process(const uint8_t* bytes, size_t n);
  // The auto-trigger's time has come: the trigger counts as fired (once).
  void ForceTrigger();
  // The headers and partial sums go (the bytes that follow do not join
  // those that came before, as after a transfer that was lost).
  void Resynchronise();
  bool Fired() const { return fired_; }
  uint64_t Frames() const { return frames_; }
  uint64_t DroppedFrames() const { return dropped_; }

 private:
  Outcome EndFrame();

  NormalRun run_;
  usblib::SampleRingBuffer* ring_ = nullptr;
  std::vector<uint32_t> sum_, count_;
  uint8_t last_header_ = 0, previous_header_ = 0;
  bool have_last_ = false, have_previous_ = false;
  uint32_t pre_left_ = 0, post_left_ = 0;
  bool above_ = false, compared_ = false, fired_ = false, force_ = false;
  Outcome outcome_ = Outcome::running;
  uint64_t frames_ = 0, dropped_ = 0;
  std::vector<uint16_t> out_;
};

// ---- the unit ----
// Whether a free older unit is attached: its EEPROM read (and checked)
// and its LED lit, the unit closed again. Raises what the library raises
// for a kernel-mode driver that is too old.
bool ProbeNormalUnit();

class TelvaNormal : public TelvaDevice {
 public:
  // Worker states, and the requested state that means no request.
  enum : int { idle = 1, collecting = 2, collected = 3, done = 4, lost = 5, no_request = 6 };

  // Starts the worker, which opens the first free older unit and sets it
  // up, and waits for it. `Opened()` says whether that worked.
  TelvaNormal();
  ~TelvaNormal() override;
  bool Opened() const { return opened_; }

  uint32_t Run() override;
  VeskStatus Open(std::unique_ptr<usblib::UsbDevice>) override { return usblib::VESK_OK; }
  void StartWorker() override {}
  VeskStatus StartRun(uint32_t no_of_values, int32_t method) override;
  VeskStatus Ready(int16_t* ready) override;
  VeskStatus StopRun() override;
  VeskStatus GetValues(double* times, uint16_t* values, uint32_t* count, uint16_t* overflow,
                       int32_t* trigger) override;
  VeskStatus GetSingle(int16_t channel, int16_t* value) override;
  VeskStatus GetUnitInfo(char* string, int16_t length, int16_t* required, int32_t info) override;
  VeskStatus SetDo(int16_t state, int16_t output) override;
  VeskStatus MaxValue(int16_t* max_value) override;
  VeskStatus SetInterval(uint32_t* us, uint32_t ideal, const int16_t* channels, int16_t count) override;
  VeskStatus SetTrigger(uint16_t enabled, uint16_t auto_trigger, uint16_t auto_ms, uint16_t channel,
                        uint16_t direction, uint16_t threshold, uint16_t hysteresis, float delay) override;
  VeskStatus Ping() override { return Done(usblib::VESK_NOT_SUPPORTED); }
  VeskStatus GetTriggerTimeOffset(int64_t*) override { return Done(usblib::VESK_NOT_SUPPORTED); }
  VeskStatus WriteEeprom(uint8_t* image, uint32_t length, bool write_to_device) override;
  int ReadEeprom(uint8_t* image) override;
  VeskStatus SetLed(int16_t state) override;
  bool InfoLine(int32_t info, std::string& text) override;
  VeskStatus LastStatus() const override { return last_status_; }
  bool InfoSizeCountsTerminator() const override { return false; }

  // Sets the requested state and waits until the worker reports it; 7 when
  // it does not within the bound.
  VeskStatus SetWorkerState(int state);
  int WorkerState() const { return state_; }
  const NormalEeprom& Eeprom() const { return eeprom_; }
  uint8_t Variant() const { return variant_; }

 private:
  VeskStatus Done(VeskStatus s) {
    last_status_ = s;
    return s;
  }
  // The worker's parts.
  bool SetUp();
  void Serve();
  void StartCollecting();
  void StopStream();
  void ReadStream();
  // Command exchanges on the unit's pipes; false when a transfer fails.
  bool Command(const uint8_t* bytes, uint32_t n, uint8_t* reply = nullptr, uint32_t reply_n = 0);
  bool Single(uint8_t code, uint16_t& value);
  bool ReadEepromImage(NormalEeprom& e);
  int Requested();
  void Report(int state);
  void Become(int state);

  std::unique_ptr<usblib::VeskUsbDevice> device_;
  usblib::Thread worker_{this};
  std::atomic<bool> opened_{false}, failed_{false};
  std::atomic<VeskStatus> last_status_{usblib::VESK_OK};
  usblib::DriverVersion driver_version_;
  NormalEeprom eeprom_{};
  uint8_t variant_ = 1;
  uint8_t outputs_ = 0;
  std::mutex command_lock_;

  // The handshake: the requested state under the stream lock, the state
  // the worker reports.
  std::mutex stream_lock_;
  std::condition_variable changed_;
  int requested_ = no_request;
  std::atomic<int> state_{idle};

  // The collection's settings (set by callers while the worker is idle).
  std::vector<uint8_t> slot_codes_;
  uint32_t listed_ = 0;
  int trigger_slot_ = -1;
  NormalTiming timing_;
  bool trigger_on_ = false, auto_trigger_ = false, falling_ = false;
  uint16_t auto_ms_ = 0, trigger_channel_ = 0, threshold_ = 0;
  float delay_ = 0;
  int method_ = 0;
  uint32_t count_ = 0;
  std::unique_ptr<usblib::SampleRingBuffer> ring_;
  uint32_t ring_values_ = 0;

  // The worker's own.
  NormalFrames frames_;
  std::vector<uint8_t> stream_buffer_;
  uint32_t start_frame_ = 0;
  bool auto_due_ = false;      // the auto-trigger has yet to fire
  uint16_t auto_frames_ = 0;   // after this many USB frames
};

}  // namespace telva
