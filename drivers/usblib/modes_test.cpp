// Acquisition modes and their buffers: the sample ring, the read-out with
// its calibration, overflow and trigger marks, trigger timing, the buffer
// chain, the streaming reader's stop, and a stream through many buffers on
// both back ends that loses and repeats no sample.
#include "drivers/usblib/modes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "drivers/usblib/vesk_usb_device.h"
#include "drivers/usblib/winusb_device.h"
#include "platform/fs/fs.h"
#include "platform/project_constants.h"
#include "platform/sync/sync.h"
#include "drivers/usblib/testing/stream_models.h"
#include "sim/usb/libusb_double.h"
#include "sim/usb/test_bus.h"

namespace {

using namespace usblib;
namespace pc = platform::constants;
namespace kd = platform::usb::kernel;
using usblib::testing::CountingStream;
using usblib::testing::CountingUnit;

// The smallest concrete BlockMode. Its Collect and ProcessData do nothing, so the tests fill
// Ring() by hand and know exactly which samples GetValues can find.
class PlainMode : public BlockMode {
 public:
  void Collect() override {}
  void Stop() override {}
  VeskStatus Ready(int16_t* r) override {
    *r = IsReady();
    return VESK_OK;
  }
  void ProcessData(int, int, int) override {}
};

// Entry i of the list is the channel of sample i in each set. With {1, 5} the second sample of a
// set belongs to channel 5 and takes offset[5] and gain[5].
ModeSettings channels(std::vector<uint16_t> list, uint32_t method = 0, uint8_t variant = 4) {
  ModeSettings s;
  s.active_channels = uint8_t(list.size());
  for (size_t i = 0; i < list.size(); ++i) s.channels[i] = list[i];
  s.method = method;
  s.variant = variant;
  return s;
}

TEST(SampleRing, HoldsFourMoreAndDropsTheOldest) {
  SampleRingBuffer ring(100);
  EXPECT_EQ(ring.Capacity(), 104u);
  // A ring made for 100 holds 104, so the values 0 to 103 fill it exactly and the next push has to
  // drop one.
  for (uint16_t i = 0; i < 104; ++i) ring.PushValues(&i, 1);
  EXPECT_EQ(ring.Count(), 104u);
  const uint16_t next = 104;
  ring.PushValues(&next, 1);
  EXPECT_EQ(ring.Count(), 104u);
  uint16_t out[200];
  // The count goes in as the wish and comes back as what was delivered. CopyNewest gives 102, 103,
  // 104 and takes nothing out of the ring.
  uint32_t n = 3;
  ring.CopyNewest(out, n);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(out[0], 102);
  EXPECT_EQ(out[2], 104);  // the newest last
  n = 2;
  ring.PopOldest(out, n);
  EXPECT_EQ(out[0], 1);  // 0 was dropped
  EXPECT_EQ(out[1], 2);
  // Skips 3 to 7. The AdvanceRead after it drops 8, which is why the next PopOldest begins at 9.
  n = 5;
  ring.SkipValues(n);
  EXPECT_EQ(n, 5u);
  ring.AdvanceRead();
  EXPECT_EQ(ring.Count(), 104u - 2 - 5 - 1);
  // Asking for more than is held is no error: the count is cut to the 96 left (104 - 2 - 5 - 1).
  n = 200;
  ring.PopOldest(out, n);
  EXPECT_EQ(n, 96u);
  EXPECT_EQ(out[0], 9);
  ring.AdvanceRead();  // never below empty
  EXPECT_EQ(ring.Count(), 0u);
  n = 10;
  ring.CopyNewest(out, n);
  EXPECT_EQ(n, 0u);
  // One sample goes in first, so that Reset has something to clear.
  ring.PushValues(out, 1);
  ring.Reset();
  EXPECT_EQ(ring.Count(), 0u);
}

TEST(SampleRing, ABatchIsTheSameAsEachInTurn) {
  // Batches of every size against the ring's edges, compared with pushes
  // one at a time.
  for (uint32_t batch : {1u, 3u, 7u, 13u, 14u, 30u}) {
    // Both rings hold 14 samples. Batch 13 stays just below that, 14 fills a ring in one push, and
    // 30 is more than two whole rings, so only its last 14 values may remain.
    SampleRingBuffer bulk(10), single(10);
    uint16_t next = 0;
    for (int round = 0; round < 9; ++round) {
      std::vector<uint16_t> values(batch);
      for (auto& v : values) v = next++;
      bulk.PushValues(values.data(), batch);
      for (uint16_t v : values) single.PushValues(&v, 1);
      // Popping in every third round moves the read position, so later batches cross the end of
      // the storage at other places. With batch 1 only 3 samples are there by round 2, and both
      // rings must cut the wish of 4 to 3.
      if (round % 3 == 2) {
        uint32_t a = 4, b = 4;
        uint16_t x[4], y[4];
        bulk.PopOldest(x, a);
        single.PopOldest(y, b);
        ASSERT_EQ(a, b);
        EXPECT_TRUE(std::equal(x, x + a, y)) << batch;
      }
      // 14 is the whole capacity, so this compares all that the two rings hold, oldest to newest,
      // without consuming it.
      uint32_t a = 14, b = 14;
      uint16_t x[14], y[14];
      bulk.CopyNewest(x, a);
      single.CopyNewest(y, b);
      ASSERT_EQ(a, b) << batch;
      EXPECT_TRUE(std::equal(x, x + a, y)) << batch << " round " << round;
    }
  }
}

TEST(ModeReadOut, WholeSetsAndTheMethodDecidesConsumption) {
  PlainMode mode;
  ModeSettings s = channels({1, 2, 3});
  mode.SetOwner(&s);
  ASSERT_EQ(mode.AllocateBuffers(100), VESK_OK);
  std::vector<uint16_t> raw(10);
  // Ten samples, 100 to 109, at three channels make three whole sets and one sample over. A single
  // block read takes the newest nine, 101 to 109.
  for (uint16_t i = 0; i < 10; ++i) raw[i] = uint16_t(100 + i);
  mode.Ring()->PushValues(raw.data(), 10);
  uint16_t out[32];
  uint32_t sets = 5;
  ASSERT_EQ(mode.GetValues(out, nullptr, &sets, nullptr, nullptr), VESK_OK);
  EXPECT_EQ(sets, 3u);  // the newest 9 of the 10 samples
  EXPECT_EQ(out[0], 101);
  // Single block: the same samples again.
  sets = 5;
  ASSERT_EQ(mode.GetValues(out, nullptr, &sets, nullptr, nullptr), VESK_OK);
  EXPECT_EQ(sets, 3u);
  // Streaming: each sample once.
  s.method = 2;
  // The mode reads the settings through the pointer given to SetOwner, so the changed method
  // counts at once. Streaming reads start at the oldest sample: two sets are 100 to 105.
  sets = 2;
  ASSERT_EQ(mode.GetValues(out, nullptr, &sets, nullptr, nullptr), VESK_OK);
  EXPECT_EQ(sets, 2u);
  EXPECT_EQ(out[0], 100);
  // Four samples are left, 106 to 109. One whole set goes out and 109 stays in the ring until two
  // more samples complete its set.
  sets = 5;
  ASSERT_EQ(mode.GetValues(out, nullptr, &sets, nullptr, nullptr), VESK_OK);
  EXPECT_EQ(sets, 1u);
  EXPECT_EQ(out[0], 106);
  // A lone sample is less than a set. The read still succeeds and reports zero sets, so a polling
  // caller must look at the count and not only at the status.
  sets = 5;
  ASSERT_EQ(mode.GetValues(out, nullptr, &sets, nullptr, nullptr), VESK_OK);
  EXPECT_EQ(sets, 0u);
}

TEST(ModeReadOut, Refusals) {
  PlainMode mode;
  ModeSettings s = channels({1});
  mode.SetOwner(&s);
  uint16_t out[4];
  uint32_t sets = 1;
  // No buffers have been allocated yet. The null and zero-count refusals that follow come in this
  // same state, so those checks go before the one for samples.
  EXPECT_EQ(mode.GetValues(out, nullptr, &sets, nullptr, nullptr), VESK_NO_SAMPLES_AVAILABLE);
  EXPECT_EQ(mode.GetValues(nullptr, nullptr, &sets, nullptr, nullptr), VESK_NULL_PARAMETER);
  EXPECT_EQ(mode.GetValues(out, nullptr, nullptr, nullptr, nullptr), VESK_NULL_PARAMETER);
  sets = 0;
  EXPECT_EQ(mode.GetValues(out, nullptr, &sets, nullptr, nullptr), VESK_INVALID_PARAMETER);
  EXPECT_EQ(mode.AllocateBuffers(0), VESK_INVALID_PARAMETER);
  EXPECT_EQ(mode.AllocateBuffers(0xFFFFFFFFu), VESK_MEMORY_FAIL);
  // Neither refused allocation leaves a ring behind.
  EXPECT_EQ(mode.RingSize(), 0u);
  ASSERT_EQ(mode.AllocateBuffers(8), VESK_OK);
  // Pointers from Ring() stay valid over an allocation of the same size.
  SampleRingBuffer* ring = mode.Ring();
  ASSERT_EQ(mode.AllocateBuffers(8), VESK_OK);
  EXPECT_EQ(mode.Ring(), ring);  // the same size: emptied, not made again
  sets = 1;
  ASSERT_TRUE(mode.SetState(7, 100));
  EXPECT_EQ(mode.GetValues(out, nullptr, &sets, nullptr, nullptr), VESK_NOT_RESPONDING);
  // The state goes back to 0 first, so that the next refusal comes from the last status alone.
  ASSERT_TRUE(mode.SetState(0, 100));
  mode.SetLastStatus(VESK_NOT_RESPONDING);
  EXPECT_EQ(mode.GetValues(out, nullptr, &sets, nullptr, nullptr), VESK_NOT_RESPONDING);
}

TEST(ModeReadOut, CalibrationOverflowAndTriggerMarks) {
  struct row {
    uint8_t variant;
    // Readings are cut to this value. For variant 3 it is 4092, the largest 12-bit number that
    // passes the 0xFFC mask.
    uint16_t max_value;
    int16_t offset;
    // 16384 stands for a factor of one: 3000 at 8192 gives 3000 * 8192 / 16384 = 1500.
    uint16_t gain;
    uint16_t raw;
    uint16_t value;
    // Whether the sample's channel must be marked in the overflow word, for readings cut at the
    // top as well as those cut at 0.
    bool overflow;
  };
  // In the fifth row the gain alone would turn 4095 into about 2999. A raw sample at the maximum
  // must still read as the maximum, or an overdriven input would look like a normal reading.
  const row rows[] = {
      {3, 4092, 0, 16384, 4095, 4092, true},   // masked to 12 bits, at the maximum
      {4, 4095, 0, 16384, 4095, 4095, true},   // calibrated values keep it
      {4, 4095, 0, 16384, 2000, 2000, false},
      {3, 4092, 0, 16384, 2001, 2000, false},  // 0xFFC mask
      {4, 4095, 0, 12000, 4095, 4095, true},   // gain below 1 at the maximum reads the maximum
      {4, 4095, 0, 8192, 3000, 1500, false},
      {4, 4095, -50, 16384, 20, 0, true},      // negative after the offset: 0
      {3, 4092, -50, 16384, 20, 0, true},      // also through the mask
      {4, 4095, 100, 32768, 3000, 4095, true}, // above the maximum: cut
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "variant " << int(r.variant) << " raw " << r.raw << " gain " << r.gain);
    PlainMode mode;
    ModeSettings s = channels({1, 5}, 0, r.variant);
    s.max_value = r.max_value;
    s.offset[5] = r.offset;
    s.gain[5] = r.gain;
    mode.SetOwner(&s);
    ASSERT_EQ(mode.AllocateBuffers(4), VESK_OK);
    // The first sample belongs to channel 1, whose offset and gain stay at their defaults. 1000
    // has its two low bits clear, so it reads 1000 with and without the mask.
    const uint16_t raw[2] = {1000, r.raw};
    mode.Ring()->PushValues(raw, 2);
    uint16_t out[2];
    uint32_t sets = 1;
    // Starts with all bits set, so the check also shows that the bits of channels without overflow
    // are cleared.
    uint16_t overflow = 0xFFFF;
    int32_t trigger = 0;
    ASSERT_EQ(mode.GetValues(out, nullptr, &sets, &overflow, &trigger), VESK_OK);
    EXPECT_EQ(out[0], r.variant == 4 ? 1000 : 1000 & 0xFFC);
    EXPECT_EQ(out[1], r.value);
    // The bit follows the channel number, not the place in the set: channel 5 is bit 4, though it
    // is the second sample here.
    EXPECT_EQ(overflow, r.overflow ? 1u << 4 : 0u);
    EXPECT_EQ(trigger, -1);  // no triggering
  }
  // A trigger marker (bit 15) gives the trigger index and is cleared.
  PlainMode mode;
  ModeSettings s = channels({1, 2});
  s.trigger_enabled = true;
  mode.SetOwner(&s);
  mode.SetTriggerSets(2, 2);
  mode.SetTriggerValues(true, 100, 300, 1);
  ASSERT_EQ(mode.AllocateBuffers(8), VESK_OK);
  // The marked sample is the second one of the third set, index 5 in the interleaved output. Bit
  // 15 has to be taken off the value, or 6 would read as 0x8006.
  const uint16_t raw[8] = {1, 2, 3, 4, 5, uint16_t(0x8000 | 6), 7, 8};
  mode.Ring()->PushValues(raw, 8);
  uint16_t out[8];
  uint32_t sets = 4;
  int32_t trigger = 0;
  ASSERT_EQ(mode.GetValues(out, nullptr, &sets, nullptr, &trigger), VESK_OK);
  EXPECT_EQ(trigger, 5);
  EXPECT_EQ(out[5], 6);
  // Without a marker the index comes from the pre-trigger sets.
  const uint16_t plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A single block read leaves its samples in the ring, so the marked one is cleared out before
  // the unmarked ones go in.
  mode.Ring()->Reset();
  mode.Ring()->PushValues(plain, 8);
  sets = 4;
  ASSERT_EQ(mode.GetValues(out, nullptr, &sets, nullptr, &trigger), VESK_OK);
  // Two pre-trigger sets of two channels are 4 samples, plus 1 for the second sample of the set:
  // index 5.
  EXPECT_EQ(trigger, 2 * 2 + 1);
}

TEST(ModeTiming, TriggerTimeOffset) {
  PlainMode mode;
  ModeSettings s = channels({1});
  s.trigger_enabled = true;
  s.interval_us = 10;
  // threshold[0] is used while trigger_direction is false and threshold[1] while it is true.
  s.threshold[0] = 200;
  s.threshold[1] = 250;
  mode.SetOwner(&s);
  int64_t ns = 1;
  EXPECT_EQ(mode.GetTriggerTimeOffset(&ns), VESK_OK);
  EXPECT_EQ(ns, 0);  // no trigger values yet
  // 100 is the sample before the crossing and 300 the one after. The offset is the interval times
  // (threshold - after) / (after - before), a straight line between the two.
  mode.SetTriggerValues(true, 100, 300, 0);
  EXPECT_EQ(mode.GetTriggerTimeOffset(&ns), VESK_OK);
  EXPECT_EQ(ns, 10 * 1000 * (200 - 300) / 200);  // -5000 ns: the crossing lies before the sample
  s.trigger_direction = true;
  mode.GetTriggerTimeOffset(&ns);
  // With the other threshold this is 10000 * (250 - 300) / 200 = -2500 ns.
  EXPECT_EQ(ns, 10 * 1000 * (250 - 300) / 200);
  // Two equal samples have no slope, and the formula would divide by zero. The offset is 0 then.
  mode.SetTriggerValues(true, 300, 300, 0);
  mode.GetTriggerTimeOffset(&ns);
  EXPECT_EQ(ns, 0);
  // Times of a single block: from the pre-trigger sets and the offset.
  s.trigger_direction = false;
  // Brings back the offset of -5000 ns, which the equal samples above had made 0.
  mode.SetTriggerValues(true, 100, 300, 0);
  mode.SetTriggerSets(2, 2);
  ASSERT_EQ(mode.AllocateBuffers(4), VESK_OK);
  const uint16_t raw[4] = {1, 2, 3, 4};
  mode.Ring()->PushValues(raw, 4);
  uint16_t out[4];
  double times[4];
  uint32_t sets = 4;
  ASSERT_EQ(mode.GetValues(out, times, &sets, nullptr, nullptr), VESK_OK);
  EXPECT_DOUBLE_EQ(times[0], -(10.0 * 1000 * 2) - (-5000.0) / 1000);
  EXPECT_DOUBLE_EQ(times[3] - times[0], 30.0);
  // In microseconds throughout: two sets of 10 us before the trigger.
  s.times_in_us = true;
  mode.Ring()->PushValues(raw, 4);
  sets = 4;
  ASSERT_EQ(mode.GetValues(out, times, &sets, nullptr, nullptr), VESK_OK);
  // This is -20 + 5 = -15 us for the first set. With 10 us between sets the fourth lies at +15 us.
  EXPECT_DOUBLE_EQ(times[0], -(10.0 * 2) - (-5000.0) / 1000);
  EXPECT_DOUBLE_EQ(times[3] - times[0], 30.0);
  s.times_in_us = false;
  s.method = 1;
  mode.GetTriggerTimeOffset(&ns);
  EXPECT_EQ(ns, 0);  // only single blocks
}

TEST(BufferChainTest, CursorsRingAndMarks) {
  BufferChain chain;
  // Sequence numbers count up from 0 in the order of appending.
  BufferNode* a = chain.Append(new uint8_t[4], 4, true);
  BufferNode* b = chain.Append(new uint8_t[4], 4, true);
  EXPECT_EQ(a->sequence, 0u);
  EXPECT_EQ(b->sequence, 1u);
  EXPECT_EQ(a->first_tag, 0xFFFF);
  EXPECT_FALSE(chain.IsRing());
  EXPECT_EQ(chain.CurrentBuffer(), a->data);
  EXPECT_TRUE(chain.AdvanceRead());
  // The failed advance leaves the read cursor on b, and the next append relies on that.
  EXPECT_FALSE(chain.AdvanceRead());  // end of a linear chain
  // The new node goes in behind b, the read node, and its next pointer closes the ring a, b, c, a.
  BufferNode* c = chain.AppendAfterCurrent(new uint8_t[4], 4, true);
  EXPECT_TRUE(chain.IsRing());
  EXPECT_EQ(c->next, a);
  EXPECT_TRUE(chain.AdvanceRead());
  EXPECT_TRUE(chain.AdvanceRead());
  EXPECT_EQ(chain.ReadNode(), a);  // round the ring
  // The write cursor has not moved from a, and the read cursor has just come round to a. So a
  // state set through one is seen through the other.
  chain.SetWriteState(1);
  EXPECT_EQ(chain.GetWriteState(), 1);
  EXPECT_EQ(chain.GetReadState(), 1);  // the same node
  // The mark lands on c, the node before a, and one AdvanceMark carries it over the join of the
  // ring to a, where the write cursor stands.
  chain.MarkHead(true);
  EXPECT_TRUE(c->mark);
  chain.AdvanceMark();
  EXPECT_FALSE(c->mark);
  EXPECT_TRUE(a->mark);
  EXPECT_TRUE(chain.IsWriteMarked());
  // Takes a out while the read cursor stands on it. The cursor must move on to b and c must point
  // to b, or both would lead to a node that is gone.
  chain.RemoveHead();
  EXPECT_EQ(chain.Count(), 2u);
  EXPECT_EQ(chain.ReadNode(), b);
  EXPECT_EQ(c->next, b);
  chain.ResetWriteCursor();
  EXPECT_EQ(chain.WriteNode(), b);
}

TEST(StreamingModeRun, ProcessesUntilStoppedAndRestsWhilePausedOrFailed) {
  class Counting : public StreamingMode {
   public:
    void Collect() override {}
    void Stop() override { running_ = false; }
    VeskStatus Ready(int16_t*) override { return VESK_OK; }
    // Runs on the worker thread. The fifth call sets the pause from inside, so no sixth can slip
    // in before it. paused_once keeps the later calls from pausing again.
    void ProcessData(int, int, int) override {
      if (++calls >= 5 && !paused_once) {
        paused_once = true;
        SetPause(true);
      }
    }
    void ReleaseBuffers() override {}
    bool HasStarted() override { return true; }
    std::atomic<int> calls{0};
    std::atomic<bool> paused_once{false};
  } mode;
  EXPECT_TRUE(mode.IsFinished());
  EXPECT_EQ(mode.BusyStatus(0), VESK_BUSY);
  EXPECT_EQ(mode.GetModeKind(), 1);
  Thread t(&mode);
  t.Start();
  while (!mode.paused_once) std::this_thread::yield();
  // Long enough for a worker that ignored the pause to add more calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(mode.calls.load(), 5);  // nothing while paused
  EXPECT_FALSE(mode.IsFinished());
  // The failure is set before the pause is lifted. The other way round, the worker could run a few
  // calls in between and the count of 5 would not hold.
  mode.SetLastStatus(VESK_NOT_RESPONDING);
  mode.SetPause(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(mode.calls.load(), 5);  // nor after a failure
  // Clearing the status is enough to go on: the same thread resumes without a new start.
  mode.SetLastStatus(VESK_OK);
  while (mode.calls.load() < 10) std::this_thread::yield();
  mode.Stop();
  EXPECT_TRUE(t.Join(5000));
  EXPECT_TRUE(mode.IsFinished());
  PlainMode block;
  EXPECT_EQ(block.BusyStatus(0), VESK_NOT_SUPPORTED);
  EXPECT_EQ(block.GetModeKind(), 2);
  EXPECT_TRUE(block.IsIdle());
}

TEST(StreamingReader, StopBeforeAnyRunEndsAtOnce) {
  StreamingCollection c(nullptr, 64);
  EXPECT_EQ(c.GetState(), StreamingCollection::made);
  // No thread ever ran this reader, so Stop must not wait for one to confirm the end.
  c.Stop();
  EXPECT_EQ(c.GetState(), StreamingCollection::stopped);
  // Without a chain or a manager the run ends at once as done.
  StreamingCollection d(nullptr, 64);
  // Begins at zero, so the wait below can only succeed through a release made by the run itself.
  platform::sync::semaphore ready(0, 10);
  d.SetDataReadySemaphore(&ready);
  EXPECT_EQ(d.Run(), 1u);
  EXPECT_EQ(d.GetState(), StreamingCollection::stopped);
  EXPECT_EQ(ready.wait(0), platform::sync::wait_result::signalled);  // released once at the end
}

// ---- a stream through many buffers ----

// On the kernel or the generic driver's side, over the simulated bus or
// over the libusb backend on its double.
class Streaming : public sim::usb::test_bus, public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    sim::usb::test_bus::SetUp();
    platform::fs::set_program_folder(std::string(TARVEL_BIN_DIR) + "/");
    VeskUsbDevice::SetCloseDelay(0);
    // The first parameter picks the driver side and the second puts the libusb double beneath it.
    // The double is made after the base SetUp because it is built on bus_.
    if (std::get<1>(GetParam())) {
      double_ = std::make_unique<sim::usb::libusb_double>(bus_);
      double_->install(generic());
    }
  }
  void TearDown() override {
    // The back end is taken out before the double is destroyed, so the platform layer does not
    // keep a pointer to a dead object.
    platform::usb::install(nullptr);
    double_.reset();
    platform::fs::set_program_folder("");
    sim::usb::test_bus::TearDown();
  }
  bool generic() const { return std::get<0>(GetParam()); }
  std::unique_ptr<sim::usb::libusb_double> double_;
};

TEST_P(Streaming, ManyBuffersLoseAndRepeatNoSample) {
  auto cfg = sim::usb::make_unit(pc::usb_vendor_id, pc::usb_pid_orrin, 1, "AB12345");
  cfg.bound = generic() ? sim::usb::binding::generic : sim::usb::binding::kernel;
  auto u = bus_->attach(cfg);
  const uint32_t buffer_bytes = 8192, buffers = 6;
  // A buffer holds 4096 two-byte samples, which makes 1228800 in all. Each of the six buffers is
  // used again about fifty times.
  const uint64_t total = uint64_t(buffer_bytes / 2) * 300;  // 300 buffers through a ring of 6
  CountingUnit source(total);
  source.install(*u);

  // No read ends by a time-out here: only data or an abort end it.
  kd::set_request_timeout(0x7FFFFFFF);
  OperationManager m;
  ASSERT_EQ(m.AttachDevice(nullptr, 1, nullptr), VESK_OK);
  m.Start();
  CountingStream mode(buffers, buffer_bytes);
  // Method 2 makes each read consume its samples. Without that the count below would take the same
  // ones twice.
  ModeSettings s = channels({1}, 2, 4);
  mode.SetOwner(&s);
  mode.SetOperationManager(&m);
  // The sample ring has room for the whole stream, so a slow test thread cannot cause a loss by
  // letting the ring drop its oldest samples.
  ASSERT_EQ(mode.AllocateBuffers(uint32_t(total)), VESK_OK);
  // The mode has to be set before the Step, since the worker looks at it as soon as the step wakes
  // it.
  m.SetMode(&mode);
  m.Step();
  while (!mode.HasStarted()) std::this_thread::yield();

  uint64_t got = 0;
  uint16_t expected = 0;
  uint64_t out_of_order = 0;
  std::vector<uint16_t> out(4096);
  // If samples get lost the total is never reached. The deadline turns that into a failed check
  // instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got < total && std::chrono::steady_clock::now() < deadline) {
    uint32_t sets = uint32_t(out.size());
    ASSERT_EQ(mode.GetValues(out.data(), nullptr, &sets, nullptr, nullptr), VESK_OK);
    for (uint32_t i = 0; i < sets; ++i) {
      if (out[i] != expected) ++out_of_order;
      // The unit counts from 0 to 3999 and starts over. Going on from the received value makes one
      // gap count once, not for each sample after it.
      expected = uint16_t((out[i] + 1) % 4000);
    }
    got += sets;
    if (!sets) std::this_thread::yield();
  }
  EXPECT_EQ(got, total);
  EXPECT_EQ(source.sent(), total);
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(mode.Reader()->BuffersRead(), 300u);

  // The unit has nothing more: the reader waits on a read that will not
  // end by itself. Stopping aborts it instead of waiting out its time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  // Stop takes the mode from the manager and Step wakes the worker to see it. The manager has then
  // let go of the mode, so the test stops the mode itself.
  m.Stop();
  m.Step();
  mode.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(mode.Reader()->GetState(), StreamingCollection::stopped);
  EXPECT_GE(u->aborts(pc::usb_ep_data_in), 1u);
}

TEST_P(Streaming, AShortReadStopsTheReaderWithItsError) {
  auto cfg = sim::usb::make_unit(pc::usb_vendor_id, pc::usb_pid_orrin, 1, "AB12345");
  cfg.bound = generic() ? sim::usb::binding::generic : sim::usb::binding::kernel;
  auto u = bus_->attach(cfg);
  CountingUnit source(1000);  // less than one buffer
  source.install(*u);
  // The unit sends 2000 of the 4096 bytes asked for, and this short time-out ends the read that
  // waits for the rest.
  kd::set_request_timeout(30);
  OperationManager m;
  ASSERT_EQ(m.AttachDevice(nullptr, 1, nullptr), VESK_OK);
  BufferChain chain;
  chain.Append(new uint8_t[4096], 4096, true);
  StreamingCollection reader(&m, 4096);
  reader.SetChain(&chain);
  platform::sync::semaphore ready(0, 10);
  reader.SetDataReadySemaphore(&ready);
  // Called directly on the test thread, so the run is over when it returns. The result is 1, as it
  // is for a run without a chain, so the short read shows only in GetError.
  EXPECT_EQ(reader.Run(), 1u);
  EXPECT_EQ(reader.GetError(), 2);
  EXPECT_EQ(reader.GetState(), StreamingCollection::stopped);
  EXPECT_EQ(ready.wait(0), platform::sync::wait_result::signalled);  // a waiting mode still wakes
}

// Two booleans give four runs, named KernelSimulated, KernelOverLibusb, GenericSimulated and
// GenericOverLibusb.
INSTANTIATE_TEST_SUITE_P(Kernel_Generic, Streaming, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Generic" : "Kernel") +
                                  (std::get<1>(info.param) ? "OverLibusb" : "Simulated");
                         });

}  // namespace
