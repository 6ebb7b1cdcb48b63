// Ebbla scale files from arbitrary bytes: the same bytes as a file beside
// the parallel-port driver (read by its line rules into its table) and as
// the joined text the USB driver parses. The table keeps its limits, every
// record converts readings and thresholds of every method without a
// crash, and a record written out reads back as the same record.
#include <string>

#include "drivers/common/ebbla_scale/ebbla_scale.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/targets.h"
#include "platform/fs/fs.h"

namespace fuzz {

int ebbla_scale(const uint8_t* data, size_t size) {
  namespace es = ::ebbla_scale;
  const std::string dir = environment() + "ebq/";
  platform::fs::make_folders(dir);
  put_file("ebq/a.ebq", data, size);
  put_file("ebq/B.EBQ", data, size);
  const es::table t = es::load_folder(dir);
  require(t.records.size() <= es::max_records, "the table keeps its record limit");
  require(t.pool_used <= es::pool_bytes, "the pool keeps its limit");
  for (const es::scaling& s : t.records) {
    require(s.long_name.size() <= es::long_name_size && s.short_name.size() <= es::short_name_size &&
                s.units.size() <= es::units_size,
            "texts fit their fields");
    require(s.places <= 4, "places have a divider");
    for (uint16_t raw : {0, 1, 2047, 2048, 4045, 4094, 4095, 65535})
      for (int unit = 0; unit < 3; ++unit) {
        es::scale_reading(s, raw, int16_t(raw), unit);
        es::threshold_to_raw(s, int16_t(raw), 250, unit);
      }
    // Written out and read back: the same record, where its texts can be
    // written as lines at all.
    const es::section sec = es::to_section(s);
    const std::string text = es::write_lines({sec});
    if (es::read_lines(text).front().entries.size() == sec.entries.size()) {
      es::table back;
      es::add_file_records(text, back);
      require(back.records.size() == 1 && back.records.front() == s, "a written record reads back unchanged");
    }
  }
  std::vector<es::scale_record> joined;
  es::parse_scale_text(std::string(reinterpret_cast<const char*>(data), size), joined);
  require(joined.size() <= es::max_sections, "the joined form keeps its section limit");
  return 0;
}

}  // namespace fuzz
