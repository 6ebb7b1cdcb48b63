/*
 * Turns a family name from a simulation file into its register model and lets that model take the
 * line's words. The tesca name shares the Telva class.
 */
#include "sim/parallel/families/families.h"

#include "sim/parallel/families/dravo.h"
#include "sim/parallel/families/ebbla.h"
#include "sim/parallel/families/pellar.h"
#include "sim/parallel/families/quarn.h"
#include "sim/parallel/families/telva.h"

namespace sim::parallel {

std::shared_ptr<unit_model> make_unit_model(const std::string& name, const std::vector<std::string>& words,
                                            std::string& error) {
  error.clear();
  std::shared_ptr<unit_model> m;
  if (name == "telva") m = std::make_shared<telva_unit>();
  else if (name == "tesca") m = std::make_shared<telva_unit>(telva_variant::tesca);
  else if (name == "dravo") m = std::make_shared<dravo_unit>();
  else if (name == "quarn") m = std::make_shared<quarn_unit>();
  else if (name == "ebbla") m = std::make_shared<ebbla_unit>();
  else if (name == "pellar") m = std::make_shared<pellar_unit>();
  // An unknown name leaves m null and skips configure, so error stays empty; that is how callers
  // tell it from a refused word.
  if (m && !m->configure(words, error)) return nullptr;
  return m;
}

}  // namespace sim::parallel
