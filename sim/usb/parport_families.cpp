#include "sim/usb/parport_families.h"

#include "sim/parallel/families/dravo.h"
#include "sim/parallel/families/ebbla.h"
#include "sim/parallel/families/families.h"
#include "sim/parallel/families/quarn.h"
#include "sim/parallel/families/telva.h"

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
    if (c.protocol != pp_protocol::quarn8 && c.protocol != pp_protocol::quarn12) return pp_family::reading(c);
    return m_->adapter_reading(c.protocol == pp_protocol::quarn12);
  }
};

class ebbla_family : public family_of<sp::ebbla_unit> {
 public:
  using family_of::family_of;
  int32_t reading(const pp_conversion& c) override {
    if (c.protocol != pp_protocol::telva) return pp_family::reading(c);
    return m_->adapter_reading(c.code, c.outputs, c.variant);
  }
};

}  // namespace

std::shared_ptr<pp_family> behind_adapter(const std::shared_ptr<sp::unit_model>& model) {
  if (auto t = std::dynamic_pointer_cast<sp::telva_unit>(model)) return std::make_shared<telva_family>(t);
  if (auto d = std::dynamic_pointer_cast<sp::dravo_unit>(model)) return std::make_shared<dravo_family>(d);
  if (auto q = std::dynamic_pointer_cast<sp::quarn_unit>(model)) return std::make_shared<quarn_family>(q);
  if (auto e = std::dynamic_pointer_cast<sp::ebbla_unit>(model)) return std::make_shared<ebbla_family>(e);
  return nullptr;
}

std::shared_ptr<pp_family> make_pp_family(const std::string& name, const std::vector<std::string>& words,
                                          std::string& error) {
  auto m = sp::make_unit_model(name, words, error);
  if (!m) {
    if (error.empty()) error = "no parallel unit model named " + name;
    return nullptr;
  }
  auto f = behind_adapter(m);
  if (!f) error = "no adapter family for " + name;
  return f;
}

}  // namespace sim::usb
