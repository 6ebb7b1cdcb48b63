/*
 * Simulates three parallel ports down to their registers and hands them to the platform as its
 * back end. A conversion first asks the plugged family for a reading, then runs the platform's
 * routine, which works on the same port through its register calls and finds the reading on the
 * status register. Each port guards its state with its own lock, and the board guards the driver
 * settings with another.
 */
#include "sim/parallel/sim_parallel.h"

#include "platform/bytes/bytes.h"
#include "sim/parallel/pellar_sys.h"

namespace sim::parallel {

void family::on_write(lpt_port&, int, uint8_t) {}
uint8_t family::status(lpt_port& p) { return p.status_register(); }
uint16_t family::on_conversion(lpt_port&, uint32_t, const uint8_t*) { return 0; }

lpt_port::lpt_port(int lpt) : lpt_(lpt) {}

void lpt_port::set_base_address(uint16_t base) {
  std::lock_guard<std::mutex> g(m_);
  base_ = base;
}

// The old unit may be destroyed by this assignment, with the lock held, so a family's destructor
// must not call the port's locking methods.
void lpt_port::plug(std::shared_ptr<family> f) {
  std::lock_guard<std::mutex> g(m_);
  family_ = std::move(f);
}

std::shared_ptr<family> lpt_port::unit() const {
  std::lock_guard<std::mutex> g(m_);
  return family_;
}

void lpt_port::set_counter(counter_mode mode, uint32_t start, uint32_t per_conversion, uint32_t per_read) {
  std::lock_guard<std::mutex> g(m_);
  mode_ = mode;
  count_ = start;
  per_conversion_ = per_conversion;
  per_read_ = per_read;
  real_ = pp::realtime_counter(frequency_, start);
}

void lpt_port::set_frequency(uint32_t counts_per_second) {
  std::lock_guard<std::mutex> g(m_);
  frequency_ = counts_per_second ? counts_per_second : 1;
  // The new clock starts from the present count, read at the old rate, so a change of frequency
  // does not make the counter jump.
  real_ = pp::realtime_counter(frequency_, counter_locked());
}

// With `first` 7 and unit readings 10 and 20, the next two conversions answer 7 and 10, and 20
// waits for the third.
void lpt_port::set_pipelined(bool on, uint16_t first) {
  std::lock_guard<std::mutex> g(m_);
  pipelined_ = on;
  previous_ = first;
}

void lpt_port::set_gone(bool gone) {
  std::lock_guard<std::mutex> g(m_);
  gone_ = gone;
}

void lpt_port::on_converted(conversion_hook h) {
  std::lock_guard<std::mutex> g(m_);
  hook_ = std::move(h);
}

std::vector<register_write> lpt_port::log() const {
  std::lock_guard<std::mutex> g(m_);
  return {log_.begin() + long(log_start_), log_.end()};
}

void lpt_port::clear_log() {
  std::lock_guard<std::mutex> g(m_);
  log_.clear();
  log_start_ = 0;
}

void lpt_port::set_log_limit(size_t n) {
  std::lock_guard<std::mutex> g(m_);
  // A limit of 0 would keep the trimming loop in write from ever ending, as no log is shorter than
  // 0 entries.
  log_limit_ = n ? n : 1;
}

uint64_t lpt_port::conversions() const {
  std::lock_guard<std::mutex> g(m_);
  return conversions_;
}

uint16_t lpt_port::base_address() {
  std::lock_guard<std::mutex> g(m_);
  return gone_ ? 0 : base_;
}

// The caller holds m_. The mutex is not recursive, so code under the lock must use this and not
// counter().
uint32_t lpt_port::counter_locked() { return mode_ == counter_mode::real_time ? real_.now() : count_; }

uint32_t lpt_port::counter() {
  std::lock_guard<std::mutex> g(m_);
  const uint32_t now = counter_locked();
  // The step follows the read: from 500 with 3 per read, two calls return 500 and 503. The 32-bit
  // count wraps to 0.
  if (mode_ == counter_mode::stepped) count_ += per_read_;
  return now;
}

uint32_t lpt_port::frequency() {
  std::lock_guard<std::mutex> g(m_);
  return frequency_;
}

uint8_t lpt_port::read(uint16_t address) {
  std::lock_guard<std::mutex> g(m_);
  if (!base_ || gone_) return 0xFF;
  switch (address - base_) {
    case 0: return data_;
    // With serving_ 0x0A5C, control bits 1 and status_ 0x7F, a read during a conversion gives
    // 0x5F: nibble 5 on top, the low status bits below.
    case 1: {
      // During a conversion the control register's low bits select the
      // nibble of the reading that the status register's high bits carry.
      if (converting_) return uint8_t(((serving_ >> (4 * (control_ & 3))) & 0xF) << 4 | (status_ & 0x0F));
      return family_ ? family_->status(*this) : status_;
    }
    case 2: return control_;
  }
  return 0xFF;
}

void lpt_port::write(uint16_t address, uint8_t value) {
  std::lock_guard<std::mutex> g(m_);
  if (!base_ || gone_) return;
  const int reg = address - base_;
  // A write to the status register passes: it is logged and shown to the family, but changes no
  // register here.
  if (reg < 0 || reg > 2) return;
  while (log_.size() - log_start_ >= log_limit_) ++log_start_;
  // Dropped entries stay in the vector until they outnumber the kept ones, so the costly move of
  // the rest is rare. At the default limit that happens with 65536 dropped and 65535 kept.
  if (log_start_ > 4096 && log_start_ * 2 > log_.size()) {
    log_.erase(log_.begin(), log_.begin() + long(log_start_));
    log_start_ = 0;
  }
  log_.push_back({counter_locked(), address, value});
  // The register changes before the family is told, so on_write already sees the new value through
  // the port.
  if (reg == 0) data_ = value;
  else if (reg == 2) control_ = value;
  if (family_) family_->on_write(*this, reg, value);
}

bool lpt_port::convert(uint32_t code, const uint8_t* request, pp::conversion& out) {
  uint16_t answered = 0;
  conversion_hook hook;
  {
    std::lock_guard<std::mutex> g(m_);
    if (gone_ || !base_ || !pp::is_conversion(code)) return false;
    const uint16_t reading = family_ ? family_->on_conversion(*this, code, request + 2) : uint16_t(0xFFFF);
    answered = reading;
    if (pipelined_) {
      answered = previous_;
      previous_ = reading;
    }
    serving_ = answered;
    // A family's own register sequence is answered by the family itself.
    converting_ = pp::routine_for(code) == &pp::default_conversion;
    ++conversions_;
    // The copy lets the hook run after the lock is released, even if on_converted replaces it
    // meanwhile.
    hook = hook_;
  }
  // The lock must be free here: the routine reads and writes this port through methods that take
  // it themselves, and would deadlock.
  const bool ok = pp::routine_for(code)(*this, request, out);
  {
    std::lock_guard<std::mutex> g(m_);
    converting_ = false;
    // The count moves on only after the routine, so the conversion's own register writes are
    // logged with times before this step.
    if (mode_ == counter_mode::stepped) count_ += per_conversion_;
  }
  // The hook runs even when the routine failed, and on a pipelined port it gets the delayed
  // reading that was answered.
  if (hook) hook(code, request + 2, answered);
  return ok;
}

namespace {
std::mutex& installed_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

board::board() {
  for (int i = 0; i < pp::lpt_count; ++i) ports_[i] = std::make_shared<lpt_port>(i + 1);
  ports_[0]->set_base_address(0x378);
}

std::shared_ptr<board> board::install() {
  std::lock_guard<std::mutex> g(installed_mutex());
  auto b = std::make_shared<board>();
  pp::install(b);
  return b;
}

void board::uninstall() {
  std::lock_guard<std::mutex> g(installed_mutex());
  pp::install(nullptr);
}

std::shared_ptr<lpt_port> board::port(int lpt) const {
  if (lpt < 1 || lpt > pp::lpt_count) return nullptr;
  return ports_[lpt - 1];
}

void board::set_driver_version(uint16_t v) {
  std::lock_guard<std::mutex> g(m_);
  version_ = v;
}

void board::set_driver_missing(bool missing) {
  std::lock_guard<std::mutex> g(m_);
  missing_ = missing;
}

// A port without a base address still opens here; its conversions fail instead.
std::shared_ptr<pp::port> board::open(int lpt) {
  std::lock_guard<std::mutex> g(m_);
  if (missing_ || lpt < 1 || lpt > pp::lpt_count) return nullptr;
  return ports_[lpt - 1];
}

void board::set_vxd(bool present, uint16_t io_base) {
  std::lock_guard<std::mutex> g(m_);
  vxd_present_ = present;
  vxd_io_base_ = io_base;
}

void board::set_abort_word(uint16_t w) {
  std::lock_guard<std::mutex> g(m_);
  abort_word_ = w;
}

bool board::vxd_present() {
  std::lock_guard<std::mutex> g(m_);
  return vxd_present_ && !missing_;
}

uint16_t board::vxd_io_base() {
  std::lock_guard<std::mutex> g(m_);
  return vxd_io_base_;
}

uint16_t board::vxd_abort_word() {
  std::lock_guard<std::mutex> g(m_);
  return abort_word_;
}

// Reading goes through counter(), so on a stepped counter this call also advances LPT1's count.
bool board::vxd_counter(uint32_t& out) {
  out = ports_[0]->counter();
  return true;
}

void board::set_pellar_driver(bool installed) {
  std::lock_guard<std::mutex> g(m_);
  pellar_installed_ = installed;
}

void board::set_pellar_version(uint16_t v) {
  std::lock_guard<std::mutex> g(m_);
  pellar_version_ = v;
}

uint16_t board::pellar_version() const {
  std::lock_guard<std::mutex> g(m_);
  return pellar_version_;
}

std::shared_ptr<pp::pellar_device> board::open_pellar(int lpt) {
  std::shared_ptr<lpt_port> p;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!pellar_installed_ || lpt < 1 || lpt > pp::lpt_count) return nullptr;
    p = ports_[lpt - 1];
  }
  // Unlike open, this refuses a port that is gone or has no address. The port is asked after the
  // board's lock is released, so the two locks are not nested.
  if (!p->base_address()) return nullptr;
  return std::make_shared<pellar_sys>(*this, p);
}

uint16_t board::driver_version() {
  std::lock_guard<std::mutex> g(m_);
  return version_;
}

}  // namespace sim::parallel
