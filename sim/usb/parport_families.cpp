/*
 * Puts the parallel port's register models behind the USB adapter by wrapping a model in a
 * pp_family. make_pp_family builds a model from its name and words and hands it to behind_adapter,
 * which picks the wrapper by the model's dynamic type. The converter wrappers pass a conversion in
 * their own protocol to the model's adapter_reading and leave other protocols to pp_family. The
 * Pellar wrapper interprets whole command packets instead and keeps a half-sent configuration
 * between them. Wrapper and caller share one model, so what happens through the adapter shows in
 * the caller's object.
 */
#include "sim/usb/parport_families.h"

#include "sim/parallel/families/dravo.h"
#include "sim/parallel/families/ebbla.h"
#include "sim/parallel/families/families.h"
#include "sim/parallel/families/pellar.h"
#include "sim/parallel/families/quarn.h"
#include "sim/parallel/families/telva.h"

#include "platform/bytes/bytes.h"

namespace sim::usb {

namespace sp = sim::parallel;

namespace {

class model_family : public pp_family {
 public:
  virtual std::shared_ptr<sp::unit_model> model() const = 0;
};

// The family of one kind of register model.
template <class M>
class family_of : public model_family {
 public:
  explicit family_of(std::shared_ptr<M> m) : m_(std::move(m)) {}
  std::shared_ptr<sp::unit_model> model() const override { return m_; }

 protected:
  std::shared_ptr<M> m_;
};

class telva_family : public family_of<sp::telva_unit> {
 public:
  using family_of::family_of;
  int32_t reading(const pp_conversion& c) override {
    if (c.protocol != pp_protocol::telva) return pp_family::reading(c);
    return m_->adapter_reading(c.code, c.outputs, c.single);
  }
};

class dravo_family : public family_of<sp::dravo_unit> {
 public:
  using family_of::family_of;
  int32_t reading(const pp_conversion& c) override {
    if (c.protocol != pp_protocol::dravo) return pp_family::reading(c);
    return m_->adapter_reading(c.code, c.range, c.accessory);
  }
  uint8_t accessory() override { return m_->accessory() ? 1 : 0; }
};

class quarn_family : public family_of<sp::quarn_unit> {
 public:
  using family_of::family_of;
  int32_t reading(const pp_conversion& c) override {
    // Both resolutions are taken here, even one that is not the unit's; the model is told which
    // was asked for and can complain about a mismatch itself.
    if (c.protocol != pp_protocol::quarn8 && c.protocol != pp_protocol::quarn12) return pp_family::reading(c);
    return m_->adapter_reading(c.protocol == pp_protocol::quarn12);
  }
};

class ebbla_family : public family_of<sp::ebbla_unit> {
 public:
  using family_of::family_of;
  int32_t reading(const pp_conversion& c) override {
    // The Telva protocol is meant: this unit runs on the Telva firmware's commands. Its model
    // takes the variant byte where telva_unit takes the single flag.
    if (c.protocol != pp_protocol::telva) return pp_family::reading(c);
    return m_->adapter_reading(c.code, c.outputs, c.variant);
  }
};

namespace ppl = platform::parport::pellar;

// The Pellar firmware's commands (parport_families.h).
class pellar_family : public family_of<sp::pellar_unit> {
 public:
  using family_of::family_of;

  // Returns true on every path, so an untouched `reply` is what marks a command without an answer.
  // `d` must hold at least one byte, because d[0] is read before any length check.
  bool command(uint16_t release, const uint8_t* d, size_t n, std::vector<uint8_t>& reply) override {
    namespace pb = platform::bytes;
    const uint8_t gen = m_->generation(), variant = m_->variant();
    const uint16_t own = gen ? ppadapter_ids::pellar1 : ppadapter_ids::pellar0;
    // Both generations' images identify and initialise the unit behind
    // them (the driver's open identifies a unit before it knows which
    // image the unit needs); every other command is the own image's.
    const bool pellar_image = release == ppadapter_ids::pellar0 || release == ppadapter_ids::pellar1;
    // Code 1 has two forms: one byte identifies, three bytes read calibration memory. The length
    // test keeps the second form to the unit's own image.
    const bool either_image = (d[0] == 1 && n == 1) || d[0] == 8;
    if (release != own && !(pellar_image && either_image)) {
      m_->note("a Pellar command on the adapter's firmware " + sp::hex(release) + "; a generation-" +
               std::to_string(gen) + " unit needs " + sp::hex(own));
      return true;
    }
    auto wrong = [&](const char* what) {
      m_->note(std::string("a Pellar ") + what + " command of " + std::to_string(n) + " bytes");
      return true;
    };
    // Applies the model's length fault to an answer: a delta of -9 leaves 1 of 10 bytes, a
    // positive one appends zeros. The sum is signed, so a large negative delta stops at an empty
    // answer instead of wrapping.
    auto answer = [&](std::vector<uint8_t> bytes) {
      const int delta = m_->take_length_fault();
      bytes.resize(size_t(std::max<int64_t>(0, int64_t(bytes.size()) + delta)), 0);
      reply = std::move(bytes);
      return true;
    };
    // sequence_bad_ is left alone here; packet 0 of the next configuration clears it.
    if (d[0] != 2 && !bytes_.empty()) {
      m_->note("a configuration ended after " + std::to_string(bytes_.size()) + " bytes");
      packets_.clear();
      bytes_.clear();
    }
    switch (d[0]) {
      case 1: {
        if (n == 1) {
          const auto id = m_->identify();
          std::vector<uint8_t> r(10, 0);
          r[0] = id.hw_version;
          r[1] = id.variant;
          return answer(r);
        }
        if (n != 3) return wrong("calibration memory read");
        return answer(m_->read_nvr(uint32_t(d[1]) * 64, d[2]));
      }
      case 2: {
        if (n < 2 || n > 64) return wrong("configuration packet");
        // Packet 0 restarts the collection without a complaint, whatever came before.
        if (d[1] == 0) {
          packets_.clear();
          bytes_.clear();
          sequence_bad_ = false;
        }
        if (d[1] != uint8_t(packets_.size())) {
          m_->note("configuration packet " + std::to_string(d[1]) + " after " + std::to_string(packets_.size()) +
                   " packets");
          // Remembered rather than answered, since the host reads one verdict after the last
          // packet. The packet still counts, so the next number expected follows the packets
          // received.
          sequence_bad_ = true;
        }
        packets_.push_back(d[1]);
        bytes_.insert(bytes_.end(), d + 2, d + n);
        // The length check above keeps n - 2 from wrapping. 1854 bytes are 29 packets of 62 and
        // one of 56, which ends them; a size divisible by 62 has no short packet and needs the
        // second test.
        if (n - 2 < 62 || bytes_.size() == m_->configuration_size()) {
          const bool ok = !sequence_bad_ && m_->configure(variant, gen, bytes_.data(), bytes_.size());
          packets_.clear();
          bytes_.clear();
          return answer({uint8_t(ok ? 1 : 0)});
        }
        return true;
      }
      case 3: {
        if (n != 20) return wrong("start");
        ppl::start_block s;
        s.variant = d[1];
        s.generation = gen;
        s.rapid = d[2];
        // The bytes come in the order 8-15, 0-7, 24-31, 16-23: 0x20008001 arrives as 80 01 20 00.
        s.control_word = ppl::get_control_word(d + 3);
        s.prescaler = d[7];
        s.divider = d[8];
        s.mode = d[9];
        s.level = d[10];
        s.timebase = d[11];
        s.first = pb::get_u32(d + 12);
        s.second = pb::get_u32(d + 16);
        std::vector<uint8_t> r(20, 0);
        r[0] = m_->start(s) ? 1 : 0;
        return answer(r);
      }
      case 4: {
        if (n != 3) return wrong("stop");
        const ppl::stop_reply s = m_->stop(d[1], gen, d[2] != 0);
        std::vector<uint8_t> r(10, 0);
        // The trigger state takes three bytes; r[3] stays 0 and the phase starts at byte 4.
        r[0] = uint8_t(s.trigger);
        r[1] = uint8_t(s.trigger >> 8);
        r[2] = uint8_t(s.trigger >> 16);
        pb::put_u16(&r[4], s.phase);
        return answer(r);
      }
      case 5: {
        if (n != 1) return wrong("ready");
        std::vector<uint8_t> r(10, 0);
        r[0] = m_->ready() ? 1 : 0;
        return answer(r);
      }
      case 6: {
        if (n != 10) return wrong("block read");
        const uint32_t samples = pb::get_u32(d + 6), bps = ppl::bytes_per_sample(gen);
        // Multiplied in 64 bits: 0x40000000 samples of 4 bytes would wrap to 0 in 32 bits and pass
        // the bound.
        if (uint64_t(samples) * bps > max_block) {
          m_->note("a block read of " + std::to_string(samples) + " samples");
          return true;
        }
        // When prepare_read refuses, the answer keeps its full length in 0xFF, so 2 samples of
        // generation 1 give 8 such bytes.
        std::vector<uint8_t> r(size_t(samples) * bps, 0xFF);
        if (m_->prepare_read(d[1], gen, pb::get_u32(d + 2)))
          r.resize(m_->read_data(d[1], gen, bps, r.data(), samples));
        // Returning here leaves a pending length fault for the next real answer.
        if (r.empty()) return true;
        return answer(r);
      }
      case 8:
        if (n != 2) return wrong("init");
        m_->init(d[1]);
        return true;
      case 9: {
        if (n != 15) return wrong("ETS phases");
        // A foreign variant is noted but still answered. Mode, level, timebase and the two counts
        // are not looked at.
        if (d[1] != variant) m_->note("ETS phases for variant " + std::to_string(d[1]));
        const uint16_t count = pb::get_u16(d + 13);
        if (!m_->configured() || m_->gone() || !m_->answering()) return answer({0});
        std::vector<uint8_t> r(size_t(count) * 2, 0);
        for (uint16_t j = 0; j < count; ++j) pb::put_u16(&r[2u * j], m_->ets_phase());
        return answer(r);
      }
      default:
        m_->note("Pellar command " + std::to_string(d[0]) + " of " + std::to_string(n) + " bytes");
        return true;
    }
  }

 private:
  // The most a block read answers (a bound against a garbled count): 4-byte
  // samples of the largest block the driver asks for, 524288, twice over.
  static constexpr uint64_t max_block = 2u * 4u * 524288u;
  std::vector<uint8_t> packets_;  // sequence numbers of the configuration so far
  std::vector<uint8_t> bytes_;
  // Set by a packet out of order and kept until packet 0, so later packets in order cannot redeem
  // the configuration.
  bool sequence_bad_ = false;
};

}  // namespace

// The casts are tried in turn and the first match wins. A null model fails them all and gives
// nullptr.
std::shared_ptr<pp_family> behind_adapter(const std::shared_ptr<sp::unit_model>& model) {
  if (auto t = std::dynamic_pointer_cast<sp::telva_unit>(model)) return std::make_shared<telva_family>(t);
  if (auto d = std::dynamic_pointer_cast<sp::dravo_unit>(model)) return std::make_shared<dravo_family>(d);
  if (auto q = std::dynamic_pointer_cast<sp::quarn_unit>(model)) return std::make_shared<quarn_family>(q);
  if (auto e = std::dynamic_pointer_cast<sp::ebbla_unit>(model)) return std::make_shared<ebbla_family>(e);
  if (auto p = std::dynamic_pointer_cast<sp::pellar_unit>(model)) return std::make_shared<pellar_family>(p);
  return nullptr;
}

std::shared_ptr<pp_family> make_pp_family(const std::string& name, const std::vector<std::string>& words,
                                          std::string& error) {
  auto m = sp::make_unit_model(name, words, error);
  if (!m) {
    // A text from make_unit_model, such as one naming a bad word, is kept; the general one fills
    // in when there is none.
    if (error.empty()) error = "no parallel unit model named " + name;
    return nullptr;
  }
  auto f = behind_adapter(m);
  if (!f) error = "no adapter family for " + name;
  return f;
}

}  // namespace sim::usb
