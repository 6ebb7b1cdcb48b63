#include "app/core/datafile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/core/datafile_test_util.h"
#include "app/core/recording.h"
#include "app/core/settings.h"
#include "platform/bytes/bytes.h"

namespace {

using namespace datafile_testing;
namespace bytes = platform::bytes;

// The fixed signature field: the text, then NULs.
void put_signature(bytes::writer& w) {
  const char text[] = "Tarvel for Windows\r\nz";
  w.raw(text, sizeof text - 1);
  w.zeros(40 - (sizeof text - 1));
}

// An older-form header (484 or 584 bytes), field by field, and its file:
// the records and a settings text after them.
struct old_file {
  uint16_t size;
  uint32_t version;
  std::vector<uint16_t> params;
  uint32_t held;
  int32_t start_time;
  std::string notes;
};

std::vector<uint8_t> old_header(const old_file& f, uint32_t settings_length) {
  const int room = f.size == 584 ? 100 : 50;
  const uint32_t n = uint32_t(f.params.size());
  bytes::writer w;
  w.u16(f.size);
  put_signature(w);
  w.u32(f.version);
  w.u32(n);
  for (int i = 0; i < room; ++i) w.u16(i < int(n) ? f.params[size_t(i)] : 0);
  w.u32(f.held);       // next sample index
  w.u32(f.held);       // samples held
  w.u32(100000);       // MaxSamples
  w.u32(1);            // Interval
  w.u16(5);            // TimeUnits
  w.u32(0);
  w.u16(0);
  w.u32(0);
  w.u32(4 + 4 * n);    // record size
  w.u32(settings_length);
  w.i32(722815 + 7);   // start day
  w.i32(f.start_time);
  w.i32(0);            // first sample time
  w.i32(1000);         // planned duration
  w.text(f.notes, 200);
  w.i32(int32_t(f.held) - 1);  // last sample time
  w.zeros(78);
  EXPECT_EQ(w.size(), f.size);
  return w.data();
}

std::vector<uint8_t> old_file_bytes(const old_file& f, const std::string& settings) {
  std::vector<uint8_t> out = old_header(f, uint32_t(settings.size()));
  const uint32_t n = uint32_t(f.params.size());
  const uint32_t rs = 4 + 4 * n;
  const uint32_t rpb = 16384 / rs;
  bytes::writer w;
  for (uint32_t i = 0; i < f.held; ++i) {
    w.i32(int32_t(i));
    for (uint32_t k = 0; k < n; ++k) w.f32(float(i) * 0.5f + float(k) * 1000.0f);
  }
  // Versions 0 and 1 end their data with the last record, the later ones
  // with the last whole block.
  if (f.version >= 2) w.zeros((rpb - f.held % rpb) % rpb * rs);
  out.insert(out.end(), w.data().begin(), w.data().end());
  out.insert(out.end(), settings.begin(), settings.end());
  return out;
}

class DataFile : public DataFileTest {};

TEST_F(DataFile, NewHeaderIsWrittenFieldByFieldAndReopensEqual) {
  define("Flow", "l/min");
  define("Level", "m");
  define("Temp", "degC");
  sampling.interval = 2;
  sampling.time_units = 5;
  sampling.max_samples = 100;
  sampling.stop_after = 1;
  sampling.max_time = 300;
  sampling.max_time_units = 6;
  // The recording clock fields keep what the header held.
  datafile_hdr.start_ms = 11;
  datafile_hdr.last_ms = 22;
  datafile_hdr.day_count = 3;
  datafile_set_recording_file(path("new.dqx").c_str());
  ASSERT_TRUE(datafile_is_open());

  bytes::writer w;
  w.u16(1684);
  put_signature(w);
  w.u32(5);                                    // version
  w.u32(3);                                    // N
  for (int i = 0; i < 250; ++i) w.u16(i < 3 ? uint16_t(i + 1) : 0);
  w.u32(0);                                    // next sample index
  w.u32(0);                                    // samples held
  w.u32(100);                                  // MaxSamples
  w.u32(2);                                    // Interval
  w.u16(5);                                    // TimeUnits
  w.u32(0);
  w.u16(0);
  w.u32(0);
  w.u32(16);                                   // record size 4 + 4 x 3
  w.u32(0);                                    // settings length
  w.i32(0);                                    // start day
  w.i32(0);                                    // start time
  w.i32(0);                                    // first sample time
  w.i32(200);                                  // planned duration
  w.zeros(1000);                               // notes
  w.i32(0);                                    // last sample time
  w.u16(1);                                    // StopAfter
  w.u16(6);                                    // MaxTimeUnits
  w.u32(300);                                  // MaxTime
  w.u32(11);
  w.u32(22);
  w.u32(3);
  w.zeros(58);
  ASSERT_EQ(w.size(), 1684u);
  EXPECT_EQ(file_bytes(path("new.dqx")), w.data());
  EXPECT_EQ(records_per_block, 1024u);
  EXPECT_EQ(bytes_per_block, 16384u);

  const std::vector<uint8_t> before = datafile_header_encode(datafile_hdr);
  datafile_hdr = datafile_header{};
  ASSERT_TRUE(datafile_open(path("new.dqx").c_str())) << datafile_open_error();
  EXPECT_EQ(datafile_header_encode(datafile_hdr), before);
  EXPECT_EQ(datafile_hdr.param_count, 3u);
  EXPECT_EQ(datafile_hdr.max_time, 300u);
  EXPECT_EQ(datafile_hdr.day_count, 3u);
}

TEST_F(DataFile, OlderHeaderFormsOpenAndReadTheirSamples) {
  struct form {
    old_file file;
    int32_t summary_start;  // the start as seconds after midnight
  };
  const std::vector<form> forms = {
      {{484, 0, {1, 2}, 7, 3600, "version 0"}, 3600},          // seconds (version 0 too)
      {{484, 1, {3}, 5, 90, "version 1"}, 90 * 60},             // minutes
      {{484, 2, {4, 5, 6}, 1100, 100, "fifty"}, 100},
      {{584, 2, {7, 8, 9, 10}, 900, 200, "a hundred"}, 200},
  };
  const std::string settings = "[Sampling]\r\nMode=1\r\n";
  for (const form& c : forms) {
    SCOPED_TRACE("header " + std::to_string(c.file.size) + " version " + std::to_string(c.file.version));
    const std::string name = path("old" + std::to_string(c.file.version) + "_" + std::to_string(c.file.size) + ".dqx");
    write_bytes(name, old_file_bytes(c.file, settings));
    ASSERT_TRUE(datafile_open(name.c_str())) << datafile_open_error();
    EXPECT_EQ(datafile_hdr.header_size, c.file.size);
    EXPECT_EQ(datafile_hdr.version, c.file.version);
    EXPECT_EQ(datafile_hdr.param_count, c.file.params.size());
    for (size_t k = 0; k < c.file.params.size(); ++k) EXPECT_EQ(datafile_hdr.params[k], c.file.params[k]);
    EXPECT_EQ(datafile_hdr.samples_held, c.file.held);
    EXPECT_STREQ(datafile_hdr.notes, c.file.notes.c_str());
    EXPECT_EQ(datafile_hdr.last_sample_time, int32_t(c.file.held) - 1);
    EXPECT_EQ(datafile_hdr.settings_length, settings.size());
    recording_summary_record s;
    recording_summary(s);
    EXPECT_EQ(s.start_time, c.summary_start);
    expect_samples(c.file.held);
  }
}

TEST_F(DataFile, VersionFourOpensAsVersionFive) {
  define("A", "V");
  create_file("v4.dqx");
  std::vector<uint8_t> b = file_bytes(path("v4.dqx"));
  bytes::put_u32(b.data() + 42, 4);
  write_bytes(path("v4.dqx"), b);
  ASSERT_TRUE(datafile_open(path("v4.dqx").c_str())) << datafile_open_error();
  EXPECT_EQ(datafile_hdr.version, 5u);
}

TEST_F(DataFile, A584FileIsWrittenBackAs584AfterANotesChange) {
  const old_file f{584, 2, {1, 2, 3}, 10, 0, "old notes"};
  const std::string settings = "[Sampling]\r\nMode=1\r\n";
  write_bytes(path("f584.dqx"), old_file_bytes(f, settings));
  const std::vector<uint8_t> before = file_bytes(path("f584.dqx"));
  ASSERT_TRUE(datafile_open(path("f584.dqx").c_str())) << datafile_open_error();
  std::snprintf(datafile_hdr.notes, sizeof datafile_hdr.notes, "%s", "new notes");
  header_changed = true;
  datafile_flush_header();
  EXPECT_FALSE(header_changed);

  old_file changed = f;
  changed.notes = "new notes";
  const std::vector<uint8_t> expected_header = old_header(changed, uint32_t(settings.size()));
  const std::vector<uint8_t> after = file_bytes(path("f584.dqx"));
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(std::equal(expected_header.begin(), expected_header.end(), after.begin()));
  // Records and settings text after the header are untouched.
  EXPECT_TRUE(std::equal(before.begin() + 584, before.end(), after.begin() + 584));
}

TEST_F(DataFile, SamplesAcrossBlocksReadBackExactly) {
  struct layout {
    int params;
    uint32_t samples, per_block, block_bytes;
  };
  for (const layout c : {layout{1, 2049, 2048, 16384}, layout{2, 1366, 1365, 16380}, layout{2, 4096, 1365, 16380}}) {
    SCOPED_TRACE("record size " + std::to_string(4 + 4 * c.params) + ", " + std::to_string(c.samples) + " samples");
    param_table_clear();
    sampling.max_samples = 1000000;
    for (int k = 0; k < c.params; ++k) define(k ? "B" : "A", "V");
    create_file("blocks.dqx");
    EXPECT_EQ(records_per_block, c.per_block);
    EXPECT_EQ(bytes_per_block, c.block_bytes);
    put_samples(0, c.samples);
    // The samples before and after each boundary, before the file is closed.
    expect_samples(c.samples);
    ASSERT_TRUE(datafile_finish(1));
    const uint64_t blocks = (c.samples + c.per_block - 1) / c.per_block;
    EXPECT_EQ(datafile_data_end(), 1684 + blocks * c.block_bytes);
    EXPECT_EQ(std::filesystem::file_size(path("blocks.dqx")), datafile_data_end() + datafile_hdr.settings_length);

    ASSERT_TRUE(datafile_open(path("blocks.dqx").c_str())) << datafile_open_error();
    EXPECT_EQ(datafile_hdr.samples_held, c.samples);
    expect_samples(c.samples);
  }
}

TEST_F(DataFile, SettingsTailStaysIntactWhileBlocksAreWrittenBehindIt) {
  define("A", "V");
  create_file("tail.dqx");
  put_samples(0, 100);
  ASSERT_TRUE(datafile_periodic_save());
  const uint32_t length = datafile_hdr.settings_length;
  ASSERT_GT(length, 0u);
  const std::string text = file_text(working_settings_file);
  ASSERT_EQ(text.size(), length);
  for (uint32_t upto : {2100u, 4200u, 6300u}) {
    put_samples(datafile_hdr.next_sample, upto);  // one more block move each
    // The header on the disk counts the blocks written, and the text
    // follows them, the last thing in the file.
    const std::string file = file_text(path("tail.dqx"));
    datafile_header on_disk;
    std::string reason;
    ASSERT_TRUE(datafile_header_decode(reinterpret_cast<const uint8_t*>(file.data()), file.size(), on_disk, reason));
    EXPECT_EQ(on_disk.samples_held, upto / 2048 * 2048);
    const uint64_t end = datafile_header_data_end(on_disk);
    ASSERT_EQ(file.size(), end + length) << upto;
    EXPECT_EQ(file.substr(end), text) << upto;
  }
}

TEST_F(DataFile, CircularFileExportsOldestFirstWithTheIntlSeparators) {
  define("Flow", "l/min", 2);
  define("Level", "m", 1);
  sampling.max_samples = 4;
  sampling.end_action = 2;
  sampling.time_units = 5;
  create_file("circle.dqx");
  put_samples(0, 4);
  {
    auto lock = datafile_lock();
    datafile_hdr.next_sample = 0;  // wrapped: record 0 is overwritten next
  }
  put_sample(4, 4);
  ASSERT_EQ(datafile_hdr.next_sample, 1u);
  ASSERT_EQ(datafile_hdr.samples_held, 4u);
  prefs.decimal_separator = ',';
  datafile_export_text(path("circle.txt").c_str(), 0);
  EXPECT_EQ(file_text(path("circle.txt")),
            "Time\tFlow\tLevel\r\n"
            "Seconds\t( l/min )\t( m )\r\n"
            "1\t0,50\t1000,5\r\n"
            "2\t1,00\t1001,0\r\n"
            "3\t1,50\t1001,5\r\n"
            "4\t2,00\t1002,0\r\n");
  datafile_export_text(path("circle.csv").c_str(), 1);
  const std::string csv = file_text(path("circle.csv"));
  EXPECT_EQ(csv.substr(0, csv.find("\r\n", csv.find("\r\n") + 2) + 2), "Time,Flow,Level\r\nSeconds,( l/min ),( m )\r\n");
  datafile_export_text(path("circle.prn").c_str(), 2);
  EXPECT_NE(file_text(path("circle.prn")).find("\r\n2 1,00 1001,0\r\n"), std::string::npos);
}

TEST_F(DataFile, FindSampleAndIterateByCountAndByTime) {
  define("A", "V");
  sampling.max_samples = 1000;
  create_file("walk.dqx");
  for (uint32_t i = 0; i < 1000; ++i) put_sample(int32_t(2 * i), i);  // times 0, 2, ... 1998
  EXPECT_EQ(datafile_find_sample(-5), 0u);
  EXPECT_EQ(datafile_find_sample(0), 0u);
  EXPECT_EQ(datafile_find_sample(501), 251u);  // the first at or after
  EXPECT_EQ(datafile_find_sample(502), 251u);
  EXPECT_EQ(datafile_find_sample(1998), 999u);
  EXPECT_EQ(datafile_find_sample(5000), 1000u);  // none: samples held

  std::vector<int32_t> times;
  datafile_for_each_sample(
      0, 999, [&](const float* row, int32_t t) { times.push_back(t); EXPECT_EQ(row[0], float(t) * 0.25f); return 0; },
      300, false);
  ASSERT_EQ(times.size(), 301u);
  // Steps of 3 samples (6 time units), with one extra step each time the
  // remainder of 100 per step passes 300.
  EXPECT_EQ(std::vector<int32_t>(times.begin(), times.begin() + 5), (std::vector<int32_t>{0, 6, 12, 18, 26}));

  // By time: the callback asks for two samples before the window.
  times.clear();
  int before = 0;
  datafile_for_each_sample(
      100, 110, [&](const float*, int32_t t) { times.push_back(t); return t < 100 && ++before < 2 ? 1 : 0; }, 0, true);
  EXPECT_EQ(times, (std::vector<int32_t>{98, 96, 100, 102, 104, 106, 108, 110}));
}

// Valid file, then one field broken per case: each is refused with a reason
// and leaves the file on the disk and the file open before as they were.
TEST_F(DataFile, BadHeadersAreRefusedAndChangeNothing) {
  define("A", "V");
  create_file("good.dqx");
  put_samples(0, 10);
  ASSERT_TRUE(datafile_finish(1));
  const std::vector<uint8_t> good = file_bytes(path("good.dqx"));
  ASSERT_TRUE(datafile_open(path("good.dqx").c_str()));
  const std::vector<uint8_t> open_header = datafile_header_encode(datafile_hdr);

  struct breakage {
    const char* name;
    void (*apply)(std::vector<uint8_t>&);
    const char* reason_word;
  };
  const breakage cases[] = {
      {"wrong size for its version", [](std::vector<uint8_t>& b) { bytes::put_u16(b.data(), 584); }, "size"},
      {"version 6", [](std::vector<uint8_t>& b) { bytes::put_u32(b.data() + 42, 6); }, "version"},
      {"another product", [](std::vector<uint8_t>& b) { b[2] = 'X'; }, "not a Tarvel"},
      {"N 251", [](std::vector<uint8_t>& b) { bytes::put_u32(b.data() + 46, 251); bytes::put_u32(b.data() + 578, 1008); },
       "parameters"},
      {"record size mismatch", [](std::vector<uint8_t>& b) { bytes::put_u32(b.data() + 578, 12); }, "record size"},
      {"parameter number 0", [](std::vector<uint8_t>& b) { bytes::put_u16(b.data() + 50, 0); }, "parameter list"},
      {"MaxSamples 0", [](std::vector<uint8_t>& b) { bytes::put_u32(b.data() + 558, 0); }, "MaxSamples"},
      {"samples held beyond MaxSamples",
       [](std::vector<uint8_t>& b) { bytes::put_u32(b.data() + 554, 600); bytes::put_u32(b.data() + 550, 600);
                                     bytes::put_u32(b.data() + 558, 500); },
       "MaxSamples"},
      {"next index beyond the file", [](std::vector<uint8_t>& b) { bytes::put_u32(b.data() + 550, 400); }, "next sample"},
      {"samples beyond the file",
       [](std::vector<uint8_t>& b) { bytes::put_u32(b.data() + 554, 5000); bytes::put_u32(b.data() + 550, 5000); },
       "beyond the end"},
      {"settings length beyond the file", [](std::vector<uint8_t>& b) { bytes::put_u32(b.data() + 582, 900000); },
       "settings length"},
      {"settings length above the limit", [](std::vector<uint8_t>& b) { bytes::put_u32(b.data() + 582, 2000000); },
       "settings length"},
      {"cut inside the header", [](std::vector<uint8_t>& b) { b.resize(1000); }, "shorter"},
  };
  for (const breakage& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = good;
    c.apply(b);
    write_bytes(path("bad.dqx"), b);
    EXPECT_FALSE(datafile_open(path("bad.dqx").c_str()));
    EXPECT_NE(datafile_open_error().find(c.reason_word), std::string::npos) << datafile_open_error();
    EXPECT_EQ(file_bytes(path("bad.dqx")), b);
    EXPECT_STREQ(datafile_path, path("good.dqx").c_str());
    EXPECT_EQ(datafile_header_encode(datafile_hdr), open_header);
    EXPECT_TRUE(datafile_is_open());
  }
}

TEST_F(DataFile, AFileCutInsideItsLastBlockOpensWithTheSamplesBeforeTheCut) {
  define("A", "V");
  create_file("cut.dqx");
  put_samples(0, 2049);  // block 1 holds one record
  ASSERT_TRUE(datafile_finish(1));
  std::vector<uint8_t> b = file_bytes(path("cut.dqx"));
  b.resize(1684 + 16384 + 4);  // record 2048 and the settings text are gone
  write_bytes(path("cut.dqx"), b);
  datafile_hdr = datafile_header{};
  platform::ui::clear_shown_boxes();
  ASSERT_TRUE(datafile_open(path("cut.dqx").c_str())) << datafile_open_error();
  EXPECT_EQ(datafile_hdr.samples_held, 2048u);
  EXPECT_EQ(datafile_hdr.settings_length, 0u);
  expect_samples(2048);
  ASSERT_EQ(box_texts().size(), 1u);
  EXPECT_NE(box_texts()[0].find("2048 of its 2049 samples"), std::string::npos) << box_texts()[0];
  EXPECT_EQ(file_bytes(path("cut.dqx")), b);
}

TEST_F(DataFile, SaveAsCopiesTheSamplesAndNeverCopiesAFileOntoItself) {
  define("A", "V");
  create_file("orig.dqx");
  put_samples(0, 3000);
  ASSERT_TRUE(datafile_finish(1));
  const std::vector<uint8_t> original = file_bytes(path("orig.dqx"));

  // Another spelling of the same file is the same file.
  datafile_save_as((root_ + "/./orig.dqx").c_str());
  EXPECT_EQ(file_bytes(path("orig.dqx")), original);

  datafile_save_as(path("copy.dqx").c_str());
  EXPECT_STREQ(datafile_path, path("copy.dqx").c_str());
  ASSERT_TRUE(datafile_open(path("copy.dqx").c_str())) << datafile_open_error();
  EXPECT_EQ(datafile_hdr.samples_held, 3000u);
  expect_samples(3000);
  EXPECT_EQ(file_bytes(path("orig.dqx")), original);
}


// Save As and the text exports make their file whole under a temporary name
// beside the target and rename it over the target only then: on a new name,
// over an existing file, and when the disk fills or the rename fails, the
// name holds either what it held or the whole new file, nothing is left
// behind, and a failure says "Unable to write file". A data file another
// copy holds is not replaced under it.
TEST_F(DataFile, SaveAsAndExportsReplaceTheirTargetOnlyWhenWhole) {
  define("A", "V");
  create_file("orig.dqx");
  put_samples(0, 3000);  // two blocks
  ASSERT_TRUE(datafile_finish(1));
  const std::vector<uint8_t> original = file_bytes(path("orig.dqx"));
  const std::vector<uint8_t> old_bytes = {'o', 'l', 'd'};
  auto leftovers = [this] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_)) n += e.path().filename().string().find(".part") != std::string::npos;
    return n;
  };
  struct step {
    const char* what;
    bool export_text;    // else Save As
    bool existing;       // the target holds a file before
    const char* fault;   // "write" or "rename" fails, or none
  };
  const step steps[] = {
      {"save as, new name", false, false, nullptr},   {"save as, existing name", false, true, nullptr},
      {"save as, full disk", false, true, "write"},   {"save as, full disk, new", false, false, "write"},
      {"save as, rename fails", false, true, "rename"}, {"export, new name", true, false, nullptr},
      {"export, existing name", true, true, nullptr}, {"export, full disk", true, true, "write"},
      {"export, full disk, new", true, false, "write"}, {"export, rename fails", true, true, "rename"},
  };
  int n = 0;
  for (const step& st : steps) {
    SCOPED_TRACE(st.what);
    const std::string target = path("target" + std::to_string(n++) + (st.export_text ? ".txt" : ".dqx"));
    if (st.existing) write_bytes(target, old_bytes);
    int writes = 0;
    if (st.fault) {
      // The disk fills after the first write into the folder's new files.
      const std::string fault = st.fault;
      platform::fs::set_io_fault_hook([&, fault](const char* op, const std::string& p) {
        if (fault == "write" && std::strcmp(op, "write") == 0 && p.find(".part") != std::string::npos)
          return ++writes > 1 ? ENOSPC : 0;
        return fault == "rename" && std::strcmp(op, "rename") == 0 ? EXDEV : 0;
      });
    }
    platform::ui::clear_shown_boxes();
    if (st.export_text)
      datafile_export_text(target.c_str(), 0);
    else
      datafile_save_as(target.c_str());
    platform::fs::set_io_fault_hook({});
    EXPECT_EQ(leftovers(), 0) << "no temporary file is left";
    if (st.fault) {
      EXPECT_EQ(count_boxes("Unable to write file"), 1);
      if (st.existing)
        EXPECT_EQ(file_bytes(target), old_bytes) << "the file that was there keeps every byte";
      else
        EXPECT_FALSE(std::filesystem::exists(target));
      EXPECT_STREQ(datafile_path, path("orig.dqx").c_str()) << "a failed copy is not the open file";
      continue;
    }
    EXPECT_EQ(count_boxes("Unable to write file"), 0);
    if (st.export_text) {
      const std::string text = file_text(target);
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3002) << "two headings and every sample";
      continue;
    }
    EXPECT_STREQ(datafile_path, target.c_str());
    const std::vector<uint8_t> copy = file_bytes(target);
    ASSERT_TRUE(datafile_open(target.c_str())) << datafile_open_error();
    EXPECT_EQ(datafile_hdr.samples_held, 3000u);
    expect_samples(3000);
    EXPECT_GT(datafile_hdr.settings_length, 0u) << "the copy holds its settings text";
    EXPECT_EQ(copy.size(), datafile_data_end() + datafile_hdr.settings_length);
    ASSERT_TRUE(datafile_open(path("orig.dqx").c_str())) << datafile_open_error();
  }
  EXPECT_EQ(file_bytes(path("orig.dqx")), original);

  // A file that a player has open is left to it.
  write_bytes(path("victim.dqx"), old_bytes);
  {
    platform::fs::file holder = platform::fs::file::open(path("victim.dqx"), platform::fs::access::read,
                                                         platform::fs::share::read_write,
                                                         platform::fs::disposition::open_existing);
    ASSERT_TRUE(holder.is_open());
    platform::ui::clear_shown_boxes();
    datafile_save_as(path("victim.dqx").c_str());
  }
  EXPECT_EQ(file_bytes(path("victim.dqx")), old_bytes);
  EXPECT_EQ(count_boxes("Unable to write file"), 1);
  EXPECT_STREQ(datafile_path, path("orig.dqx").c_str());
}

// The settings text is read where the header puts it, at the data end.
// Bytes after it (an appended file, a sparse tail) leave the names and
// units as recorded and are named in a warning; a text cut short is lost
// with a warning, the samples all open.
TEST_F(DataFile, TheSettingsTextIsReadAtTheDataEndWhateverFollowsIt) {
  const int flow = define("Flow", "l/min", 2);
  create_file("tail.dqx");
  put_samples(0, 10);
  settings_save("");  // the text that goes behind the samples names them
  ASSERT_TRUE(datafile_finish(1));
  const std::vector<uint8_t> whole = file_bytes(path("tail.dqx"));
  const uint64_t end = datafile_data_end();
  const uint32_t length = datafile_hdr.settings_length;
  ASSERT_GT(length, 0u);
  ASSERT_EQ(whole.size(), end + length);

  struct tail_case {
    const char* name;
    std::vector<uint8_t> bytes;
    int warning;             // the text of the one warning box, 0 none
    bool names_come_back;    // the recorded names and units are loaded
  };
  std::vector<uint8_t> appended = whole;
  const std::string other = "[Sampling]\r\nInterval=7\r\n[Param1]\r\nName=Other\r\n";
  appended.insert(appended.end(), other.begin(), other.end());
  std::vector<uint8_t> sparse = whole;
  sparse.resize(whole.size() + 65536, 0);
  std::vector<uint8_t> cut_text = whole;
  cut_text.resize(size_t(end + length / 2));
  std::vector<uint8_t> cut_padding = whole;  // after the last record, inside its block
  cut_padding.resize(size_t(end - 100));
  const tail_case cases[] = {
      {"whole", whole, 0, true},
      {"another file appended", appended, 47012, true},
      {"a sparse tail", sparse, 47012, true},
      {"the text cut short", cut_text, 47011, false},
      {"cut after the last record", cut_padding, 47011, false},
  };
  for (const tail_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path("tail.dqx"), c.bytes);
    param_table_clear();
    datafile_hdr = datafile_header{};
    platform::ui::clear_shown_boxes();
    ASSERT_TRUE(datafile_open(path("tail.dqx").c_str())) << datafile_open_error();
    EXPECT_EQ(datafile_hdr.samples_held, 10u);
    expect_samples(10);
    if (c.warning) {
      ASSERT_EQ(box_texts().size(), 1u);
      EXPECT_EQ(box_texts()[0], lang_text(c.warning));
    } else {
      EXPECT_TRUE(box_texts().empty());
    }
    EXPECT_EQ(std::string(param_name(flow)), c.names_come_back ? "Flow" : "") << "names from the tail";
    if (c.names_come_back) {
      EXPECT_STREQ(param_units(flow), "l/min");
    }
    EXPECT_EQ(datafile_hdr.settings_length, c.names_come_back ? length : 0u);
    EXPECT_EQ(file_bytes(path("tail.dqx")), c.bytes) << "opening changes nothing on the disk";
  }

  // A header written back to a file with bytes after its text puts the
  // text read at the data end back where it belongs, the end of the file.
  write_bytes(path("tail.dqx"), appended);
  ASSERT_TRUE(datafile_open(path("tail.dqx").c_str())) << datafile_open_error();
  std::snprintf(datafile_hdr.notes, sizeof datafile_hdr.notes, "checked");
  header_changed = true;
  datafile_flush_header();
  const std::vector<uint8_t> written = file_bytes(path("tail.dqx"));
  ASSERT_EQ(written.size(), whole.size());
  EXPECT_TRUE(std::equal(whole.begin() + std::ptrdiff_t(end), whole.end(), written.begin() + std::ptrdiff_t(end)));
}

// A file without its settings text (made by an older build, or a recording
// that ended before the text was written) opens with a warning that says
// so, and its values are shown in a general format, never rounded to whole
// numbers by the display range of a parameter it does not name. One whose
// records go on past what its header counts says that, not that bytes
// follow a settings text it does not have. A file of only its header
// exports nothing and says why.
TEST_F(DataFile, AFileWithoutItsSettingsTextSaysSoAndShowsItsValuesWhole) {
  define("Level", "m", 3);
  create_file("bare.dqx");
  put_samples(0, 3000);  // two blocks
  ASSERT_TRUE(datafile_finish(1));
  std::vector<uint8_t> bare = file_bytes(path("bare.dqx"));
  bare.resize(size_t(datafile_data_end()));
  platform::bytes::put_u32(bare.data() + 582, 0);  // no settings text
  std::vector<uint8_t> stale = bare;               // its header counts the first block only
  platform::bytes::put_u32(stale.data() + 550, 1000);
  platform::bytes::put_u32(stale.data() + 554, 1000);
  stale.resize(stale.size() - 5000);  // and it ends inside its second block

  struct bare_case {
    const char* name;
    const std::vector<uint8_t>& bytes;
    uint32_t samples;
    std::string warning;
  };
  const bare_case cases[] = {
      {"no settings text", bare, 3000, lang_text(47015)},
      {"records past the header's count", stale, 1000, lang_text(47014) + "\r\n" + lang_text(47015)},
  };
  for (const bare_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path("bare.dqx"), c.bytes);
    param_table_clear();  // the parameters of the run that opens it
    platform::ui::clear_shown_boxes();
    ASSERT_TRUE(datafile_open(path("bare.dqx").c_str())) << datafile_open_error();
    EXPECT_EQ(datafile_hdr.samples_held, c.samples);
    ASSERT_EQ(box_texts().size(), 1u);
    EXPECT_EQ(box_texts()[0], c.warning);
    datafile_export_text(path("bare.txt").c_str(), 0);
    const std::string text = file_text(path("bare.txt"));
    EXPECT_NE(text.find("\r\n1\t0.5\r\n"), std::string::npos) << text.substr(0, 200);
    EXPECT_NE(text.find("\r\n7\t3.5\r\n"), std::string::npos) << text.substr(0, 200);
  }

  // Only a header: nothing to export, and a word why.
  create_file("empty.dqx");
  platform::ui::clear_shown_boxes();
  datafile_export_text(path("empty.txt").c_str(), 0);
  EXPECT_FALSE(std::filesystem::exists(path("empty.txt")));
  EXPECT_EQ(box_texts(), std::vector<std::string>{lang_text(47013)});
}

// A circular file that has wrapped and lost records at its end is refused:
// which record is the oldest can no longer be known. One that lost only
// its settings text opens with all its records.
TEST_F(DataFile, AWrappedCircularFileCutShortIsRefused) {
  define("A", "V");
  record_ring("ring.dqx", 3000, 10);
  ASSERT_EQ(datafile_hdr.next_sample, 10u);
  ASSERT_TRUE(datafile_finish(1));
  const std::vector<uint8_t> whole = file_bytes(path("ring.dqx"));
  const uint64_t end = datafile_data_end();
  ASSERT_TRUE(datafile_open(path("ring.dqx").c_str())) << datafile_open_error();
  const std::vector<uint8_t> open_header = datafile_header_encode(datafile_hdr);

  std::vector<uint8_t> cut = whole;
  cut.resize(1684 + 16384 + 40);  // inside the last block
  write_bytes(path("cut.dqx"), cut);
  platform::ui::clear_shown_boxes();
  EXPECT_FALSE(datafile_open(path("cut.dqx").c_str()));
  EXPECT_NE(datafile_open_error().find("circular"), std::string::npos) << datafile_open_error();
  EXPECT_STREQ(datafile_path, path("ring.dqx").c_str());
  EXPECT_EQ(datafile_header_encode(datafile_hdr), open_header);
  EXPECT_EQ(file_bytes(path("cut.dqx")), cut);

  // Cut in its text, or after its last record: every record is there.
  for (const uint64_t size : {end + 5, end - 16}) {
    std::vector<uint8_t> text_cut = whole;
    text_cut.resize(size_t(size));
    write_bytes(path("textcut.dqx"), text_cut);
    ASSERT_TRUE(datafile_open(path("textcut.dqx").c_str())) << datafile_open_error();
    EXPECT_EQ(datafile_hdr.samples_held, 3000u);
    EXPECT_EQ(datafile_hdr.next_sample, 10u);
    EXPECT_EQ(read_record(10).first, 10);  // the oldest
    EXPECT_EQ(read_record(9).first, 3009);  // the newest
  }
}

}  // namespace

namespace {

using namespace datafile_testing;

class DataFileWalks : public DataFileTest {
 protected:
  // Every time each walk and the export give, in order.
  static std::vector<int32_t> by_count(int64_t first, int64_t last, int32_t count) {
    std::vector<int32_t> t;
    datafile_for_each_sample(first, last, [&](const float*, int32_t time) { t.push_back(time); return 0; }, count,
                             false);
    return t;
  }
  static std::vector<int32_t> by_time(int32_t first, int32_t last) {
    std::vector<int32_t> t;
    datafile_for_each_sample(first, last, [&](const float*, int32_t time) { t.push_back(time); return 0; }, 0, true);
    return t;
  }
  std::vector<int32_t> exported() {
    datafile_export_text(path("walk.txt").c_str(), 0);
    const std::string text = file_text(path("walk.txt"));
    std::vector<int32_t> t;
    size_t at = text.find("\r\n", text.find("\r\n") + 2) + 2;  // after the two headings
    while (at < text.size()) {
      t.push_back(std::stoi(text.substr(at)));
      at = text.find("\r\n", at) + 2;
    }
    return t;
  }
};

// A full circular file whose next sample index is back at 0 holds its
// records in order from record 0: cut inside its last block, it opens with
// the records that fit, as a file that is not circular does. One whose
// oldest record lies elsewhere is refused.
TEST_F(DataFileWalks, AFullCircleCutShortOpensOnlyWhenItsOldestRecordIsTheFirst) {
  define("A", "V");
  record_ring("full.dqx", 3000, 0);  // the next sample overwrites record 0
  ASSERT_TRUE(datafile_finish(1));
  std::vector<uint8_t> cut = file_bytes(path("full.dqx"));
  cut.resize(1684 + 16384 + 40);  // inside the second (last) block
  write_bytes(path("cut.dqx"), cut);
  ASSERT_TRUE(datafile_open(path("cut.dqx").c_str())) << datafile_open_error();
  EXPECT_EQ(datafile_hdr.samples_held, 2048u + 5);
  EXPECT_EQ(datafile_oldest_index(datafile_hdr), 0u);
  EXPECT_EQ(by_count(0, 5000, 5000).front(), 0);
  EXPECT_EQ(by_count(0, 5000, 5000).back(), 2052);

  {
    auto lock = datafile_lock();
    datafile_hdr = datafile_header{};
  }
  std::vector<uint8_t> moved = file_bytes(path("full.dqx"));
  bytes::writer w;
  w.u32(1);  // next sample index 1: the oldest record is record 1
  std::copy(w.data().begin(), w.data().end(), moved.begin() + 2 + 40 + 4 + 4 + 500);
  moved.resize(1684 + 16384 + 40);
  write_bytes(path("moved.dqx"), moved);
  EXPECT_FALSE(datafile_open(path("moved.dqx").c_str()));
  EXPECT_NE(datafile_open_error().find("circular"), std::string::npos) << datafile_open_error();
}

// A wrapped circular file, opened while the sampling settings say the end
// action is not the circle: the find, both walks and the export take the
// oldest record from the file's own header, and all agree.
TEST_F(DataFileWalks, ACircularFileIsWalkedFromItsOldestRecordByEveryWalk) {
  define("A", "V");
  record_ring("ring.dqx", 3000, 700);  // times 700..3699 remain, the oldest at record 700
  {
    auto lock = datafile_lock();
    datafile_hdr.first_sample_time = 700;
  }
  ASSERT_TRUE(datafile_finish(1));
  for (int end_action : {2, 0, 1, 3}) {
    ASSERT_TRUE(datafile_open(path("ring.dqx").c_str())) << datafile_open_error();
    sampling.end_action = end_action;
    ASSERT_EQ(datafile_oldest_index(datafile_hdr), 700u);
    std::vector<int32_t> all(3000);
    for (int32_t i = 0; i < 3000; ++i) all[size_t(i)] = 700 + i;
    EXPECT_EQ(datafile_find_sample(700), 0u) << end_action;
    EXPECT_EQ(datafile_find_sample(2999), 2299u) << end_action;  // record 2999 holds time 2999
    EXPECT_EQ(datafile_find_sample(3000), 2300u) << end_action;  // record 0 holds time 3000
    EXPECT_EQ(datafile_find_sample(3699), 2999u) << end_action;
    EXPECT_EQ(by_count(0, 2999, 3000), all) << end_action;
    EXPECT_EQ(by_time(700, 3699), all) << end_action;
    // The one before the window first (the callback asks for no more).
    EXPECT_EQ(by_time(2990, 3010), std::vector<int32_t>(all.begin() + 2289, all.begin() + 2311)) << end_action;
    EXPECT_EQ(exported(), all) << end_action;
  }
}

// A row of 250 parameters whose every value is long: each row holds its
// 251 fields, and each value is the formatter's whole text.
TEST_F(DataFileWalks, AWideRowIsNeverCut) {
  for (int k = 0; k < 250; ++k) define("P", "V", 2);
  create_file("wide.dqx");
  {
    auto lock = datafile_lock();
    ASSERT_EQ(datafile_hdr.param_count, 250u);
    for (int32_t i = 0; i < 3; ++i) {
      uint8_t* rec = block_cache_record(uint32_t(i), true);
      record_set_time(rec, -2000000000 + i);
      for (int k = 0; k < 250; ++k) record_set_value(rec, k, -8.5e29f + float(k) * 1e27f);
      ++datafile_hdr.next_sample;
      ++datafile_hdr.samples_held;
    }
  }
  char value[64];
  param_format_value(value, sizeof value, -8.5e29f, 1, param_format_no_width, 1);
  ASSERT_GT(std::strlen(value), 31u);
  for (int kind : {0, 1}) {
    datafile_export_text(path("wide.txt").c_str(), kind);
    const std::string text = file_text(path("wide.txt"));
    const char sep = kind == 0 ? '\t' : ',';
    size_t at = text.find("\r\n", text.find("\r\n") + 2) + 2;
    for (int32_t i = 0; i < 3; ++i) {
      const size_t end = text.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      std::vector<std::string> fields;
      for (size_t p = at; p <= end;) {
        const size_t q = std::min(text.find(sep, p), end);
        fields.push_back(text.substr(p, q - p));
        p = q + 1;
      }
      ASSERT_EQ(fields.size(), 251u) << "row " << i;
      EXPECT_EQ(fields[0], std::to_string(-2000000000 + i));
      for (int k = 0; k < 250; ++k) {
        param_format_value(value, sizeof value, -8.5e29f + float(k) * 1e27f, k + 1, param_format_no_width, 1);
        ASSERT_EQ(fields[size_t(k) + 1], value) << "row " << i << " field " << k;
      }
      at = end + 2;
    }
    EXPECT_EQ(at, text.size());
  }
}

// A file holding more than 2^31 samples (a sparse file: a header and a few
// written blocks) is found in and walked by unsigned indexes.
TEST_F(DataFileWalks, AFileOfMoreThanTwoToThe31SamplesIsWalked) {
  define("A", "V");
  const uint32_t held = (1u << 31) + 4096;  // two whole blocks past 2^31
  datafile_header h{};
  h.header_size = datafile_header_v5;
  std::memcpy(h.signature, datafile_signature, std::strlen(datafile_signature));
  h.version = 5;
  h.param_count = 1;
  h.params[0] = 1;
  h.next_sample = held;
  h.samples_held = held;
  h.max_samples = 4294967295u;
  h.interval = 1;
  h.time_units = 5;
  h.record_size = 8;
  h.first_sample_time = 0;
  h.last_sample_time = int32_t((held - 1) / 2);
  const auto time_of = [](uint32_t i) { return int32_t(i / 2); };
  const uint32_t rpb = 2048;
  platform::fs::file f = platform::fs::file::open(path("big.dqx"), platform::fs::access::read_write,
                                                  platform::fs::share::none, platform::fs::disposition::create_always);
  ASSERT_TRUE(f.is_open());
  const std::vector<uint8_t> head = datafile_header_encode(h);
  ASSERT_TRUE(f.write_exact(0, head.data(), head.size()));
  // The first block, and the last eight blocks, with their records.
  std::vector<uint32_t> blocks{0};
  for (uint32_t b = held / rpb - 8; b < held / rpb; ++b) blocks.push_back(b);
  for (uint32_t b : blocks) {
    bytes::writer w;
    for (uint32_t r = 0; r < rpb; ++r) {
      w.i32(time_of(b * rpb + r));
      w.f32(float(r));
    }
    ASSERT_TRUE(f.write_exact(1684 + uint64_t(b) * 16384, w.data().data(), w.size()));
  }
  const uint64_t end = datafile_header_data_end(h);
  ASSERT_EQ(end, 1684 + uint64_t(held / rpb) * 16384);
  ASSERT_TRUE(f.truncate(end));
  f.close();

  ASSERT_TRUE(datafile_open(path("big.dqx").c_str())) << datafile_open_error();
  ASSERT_EQ(datafile_hdr.samples_held, held);
  const uint32_t mid = held - 5000;
  EXPECT_EQ(datafile_find_sample(time_of(mid)), mid & ~1u);  // the first of the two records of that time
  EXPECT_EQ(datafile_find_sample(h.last_sample_time + 1), held);
  EXPECT_EQ(datafile_find_sample(-1), 0u);
  std::vector<int32_t> want{time_of((mid & ~1u) - 1)};  // the one before the window
  for (uint32_t i = mid & ~1u; time_of(i) <= time_of(mid) + 3; ++i) want.push_back(time_of(i));
  EXPECT_EQ(by_time(time_of(mid), time_of(mid) + 3), want);
  want.clear();
  for (uint32_t i = held - 10; i < held; ++i) want.push_back(time_of(i));
  EXPECT_EQ(by_count(int64_t(held) - 10, int64_t(held) - 1, 10), want);
  EXPECT_EQ(by_count(int64_t(held) - 10, int64_t(held) + 5, 10), want);
  const std::vector<int32_t> spread = by_count(0, int64_t(held) - 1, 4);
  ASSERT_EQ(spread.size(), 4u);
  EXPECT_EQ(spread[0], 0);
}

}  // namespace

namespace {

using namespace datafile_testing;

// A large export (made in batches, by several threads): every line is the
// time and each value as param_format_value gives it, oldest first across
// the wrap of a circular file.
TEST_F(DataFileWalks, ALargeExportIsMadeInOrderLineByLine) {
  const uint32_t params = 100;
  for (uint32_t k = 0; k < params; ++k) define("P", "V", int(k % 9));
  sampling.max_samples = 2500;
  sampling.end_action = 2;
  create_file("large.dqx");
  auto value = [](uint32_t i, uint32_t k) { return float(int32_t((i * 7919u + k * 104729u) % 200001u) - 100000) / 64.0f; };
  for (uint32_t i = 0; i < 3000; ++i) {
    auto lock = datafile_lock();
    datafile_hdr.next_sample %= datafile_hdr.max_samples;
    uint8_t* rec = block_cache_record(datafile_hdr.next_sample, true);
    ASSERT_NE(rec, nullptr);
    record_set_time(rec, int32_t(i) * 3);
    for (uint32_t k = 0; k < params; ++k) record_set_value(rec, int(k), value(i, k));
    ++datafile_hdr.next_sample;
    if (datafile_hdr.samples_held < datafile_hdr.max_samples) ++datafile_hdr.samples_held;
  }
  ASSERT_EQ(datafile_oldest_index(datafile_hdr), 500u);
  prefs.decimal_separator = ',';
  datafile_export_text(path("large.csv").c_str(), 1);
  const std::string text = file_text(path("large.csv"));
  size_t at = text.find("\r\n", text.find("\r\n") + 2) + 2;
  std::string want;
  char field[64];
  for (uint32_t i = 500; i < 3000; ++i) {
    want = std::to_string(int32_t(i) * 3);
    for (uint32_t k = 0; k < params; ++k) {
      param_format_value(field, sizeof field, value(i, k), int(k) + 1, param_format_no_width, 1);
      want += ',';
      want += field;
    }
    want += "\r\n";
    ASSERT_EQ(text.compare(at, want.size(), want), 0) << "sample " << i << ": " << text.substr(at, 80);
    at += want.size();
  }
  EXPECT_EQ(at, text.size());
}

}  // namespace

namespace {

using namespace datafile_testing;

class DataFileWrites : public DataFileTest {
 protected:
  // Counts the opens and writes of one file.
  void watch(const std::string& name) {
    platform::fs::set_io_fault_hook([this, name](const char* op, const std::string& p) {
      if (p == name) ++(std::string(op) == "open" ? opens_ : writes_);
      return 0;
    });
  }
  int opens_ = 0, writes_ = 0;
};

// The recording keeps its data-file descriptor across block moves and
// takes the sharing lock only while it writes: another copy opens the file
// between two moves, and one that holds it sends the moves to the queue.
TEST_F(DataFileWrites, BlockMovesKeepTheDescriptorAndLockOnlyWhileWriting) {
  define("A", "V");
  create_file("held.dqx");
  const std::string name = path("held.dqx");
  watch(name);
  put_samples(0, 2048 * 10 + 5);  // ten block moves
  EXPECT_EQ(opens_, 1);
  EXPECT_TRUE(filestore_is_empty());
  {
    platform::fs::file player = platform::fs::file::open(name, platform::fs::access::read,
                                                         platform::fs::share::read_write,
                                                         platform::fs::disposition::open_existing);
    ASSERT_TRUE(player.is_open()) << "the file is free between two block moves";
    put_samples(2048 * 10 + 5, 2048 * 11 + 5);  // a move while the player holds it
    EXPECT_EQ(filestore_count(), 1u);
  }
  put_samples(2048 * 11 + 5, 2048 * 12 + 5);  // the next move writes the queue too
  EXPECT_TRUE(filestore_is_empty());
  EXPECT_EQ(opens_, 2) << "the recording's one and the player's";
  platform::fs::set_io_fault_hook({});
  ASSERT_TRUE(datafile_finish(1));
  ASSERT_TRUE(datafile_open(name.c_str())) << datafile_open_error();
  EXPECT_EQ(datafile_hdr.samples_held, 2048u * 12 + 5);
  expect_samples(2048 * 12 + 5);
}

// A recording file removed under its name is not written through the
// descriptor held for it: its blocks wait in the queue as for a file that
// cannot be opened, and reach a file made again under the name.
TEST_F(DataFileWrites, AFileRemovedWhileRecordedIsNotWrittenThroughTheOldDescriptor) {
  define("A", "V");
  create_file("gone.dqx");
  const std::string name = path("gone.dqx");
  put_samples(0, 2048 * 2 + 5);  // two block moves: the descriptor is held
  EXPECT_TRUE(filestore_is_empty());
  const std::vector<uint8_t> before = file_bytes(name);
  ASSERT_EQ(::unlink(name.c_str()), 0);
  put_samples(2048 * 2 + 5, 2048 * 3 + 5);
  EXPECT_EQ(filestore_count(), 1u);
  write_bytes(name, before);
  put_samples(2048 * 3 + 5, 2048 * 4 + 5);
  EXPECT_TRUE(filestore_is_empty());
  ASSERT_TRUE(datafile_finish(1));
  ASSERT_TRUE(datafile_open(name.c_str())) << datafile_open_error();
  EXPECT_EQ(datafile_hdr.samples_held, 2048u * 4 + 5);
  expect_samples(2048 * 4 + 5);
}

// Periodic saves write only the bytes of the write block that changed; the
// file is byte for byte the one whole-block writes make: the header, every
// block that holds samples (zeros in its unused records, nothing of the
// settings text that stood there before), and the text at the end. Also
// across the wrap of a circular file, and with blocks that waited in the
// queue while the file was busy.
TEST_F(DataFileWrites, PeriodicSavesWriteOnlyWhatChangedAndLeaveTheSameBytes) {
  define("A", "V");
  // A settings text longer than what a save adds to a block.
  std::string long_text = "[Sampling]\r\n";
  for (int k = 0; long_text.size() < 3000; ++k) long_text += "Key" + std::to_string(k) + "=some value\r\n";
  write_bytes(working_settings_file, std::vector<uint8_t>(long_text.begin(), long_text.end()));
  for (const bool circular : {false, true}) {
    SCOPED_TRACE(circular ? "circular" : "linear");
    const uint32_t max = circular ? 5000 : 1000000;
    sampling.max_samples = int32_t(max);
    sampling.end_action = circular ? 2 : 0;
    const std::string name = path(circular ? "ring.dqx" : "line.dqx");
    create_file(circular ? "ring.dqx" : "line.dqx");
    std::vector<std::pair<int32_t, float>> model(max, {0, 0.0f});
    std::vector<bool> written(max, false);
    platform::fs::file busy;
    // The last block of the linear file holds 25 records: fewer bytes than
    // the settings text that stood where they are.
    const uint32_t total = circular ? 7000 : 3 * 2048 + 25;
    for (uint32_t i = 0; i < total; ++i) {
      if (i == 4500) busy = platform::fs::file::open(name, platform::fs::access::read, platform::fs::share::read,
                                                     platform::fs::disposition::open_existing);
      if (i == 4700) busy.close();
      {
        auto lock = datafile_lock();
        if (circular) datafile_hdr.next_sample %= datafile_hdr.max_samples;
        const uint32_t at = datafile_hdr.next_sample;
        ASSERT_LT(at, max);
        uint8_t* rec = block_cache_record(at, true);
        ASSERT_NE(rec, nullptr);
        record_set_time(rec, int32_t(i));
        record_set_value(rec, 0, value_of(i, 0));
        model[at] = {int32_t(i), value_of(i, 0)};
        written[at] = true;
        ++datafile_hdr.next_sample;
        datafile_hdr.last_sample_time = int32_t(i);
        if (datafile_hdr.samples_held < datafile_hdr.max_samples) ++datafile_hdr.samples_held;
      }
      if (i % 10 == 9) (void)datafile_periodic_save();
      if (i == 3000) {
        // The settings change once on the way: the text grows.
        const std::string more = file_text(working_settings_file) + "[Notes]\r\nText=longer now\r\n";
        write_bytes(working_settings_file, std::vector<uint8_t>(more.begin(), more.end()));
      }
    }
    ASSERT_TRUE(datafile_finish(1));
    EXPECT_TRUE(filestore_is_empty());
    bytes::writer w;
    const std::vector<uint8_t> header = datafile_header_encode(datafile_hdr);
    w.raw(header.data(), header.size());
    const uint32_t held = datafile_hdr.samples_held;
    const uint32_t blocks = (held + 2047) / 2048;
    for (uint32_t r = 0; r < blocks * 2048; ++r) {
      w.i32(r < max && written[r] ? model[r].first : 0);
      w.f32(r < max && written[r] ? model[r].second : 0.0f);
    }
    const std::string text = file_text(working_settings_file);
    w.raw(text.data(), text.size());
    const std::vector<uint8_t> got = file_bytes(name);
    ASSERT_EQ(got.size(), w.size());
    size_t first_difference = 0;
    while (first_difference < got.size() && got[first_difference] == w.data()[first_difference]) ++first_difference;
    EXPECT_EQ(first_difference, got.size());
  }
}

// A periodic save writes the block and the header, and the settings text
// only when the working settings have changed since it was last appended.
TEST_F(DataFileWrites, APeriodicSaveAppendsTheSettingsTextOnlyWhenItChanged) {
  define("A", "V");
  create_file("save.dqx");
  const std::string name = path("save.dqx");
  put_samples(0, 100);
  ASSERT_TRUE(datafile_periodic_save());  // the first: the text is appended
  const std::string first = file_text(working_settings_file);
  EXPECT_EQ(file_text(name).substr(size_t(datafile_data_end())), first);
  int settings_opens = 0;
  platform::fs::set_io_fault_hook([&](const char* op, const std::string& p) {
    if (p == name && std::string(op) == "write") ++writes_;
    if (p == working_settings_file && std::string(op) == "open") ++settings_opens;
    return 0;
  });
  put_samples(100, 200);
  ASSERT_TRUE(datafile_periodic_save());
  EXPECT_EQ(writes_, 2) << "the block and the header";
  EXPECT_EQ(settings_opens, 0) << "the settings file appended last is not read again";
  EXPECT_EQ(file_text(name).substr(size_t(datafile_data_end())), first);
  const std::string changed = first + "[Notes]\r\nText=new\r\n";
  write_bytes(working_settings_file, std::vector<uint8_t>(changed.begin(), changed.end()));
  writes_ = 0;
  put_samples(200, 300);
  ASSERT_TRUE(datafile_periodic_save());
  EXPECT_GT(writes_, 2);
  EXPECT_EQ(file_text(name).substr(size_t(datafile_data_end())), changed);
  EXPECT_EQ(datafile_hdr.settings_length, changed.size());
  // A settings save makes a new file under the name: it is seen too.
  settings_save("");
  const std::string saved = file_text(working_settings_file);
  ASSERT_NE(saved, changed);
  put_samples(300, 400);
  ASSERT_TRUE(datafile_periodic_save());
  EXPECT_EQ(file_text(name).substr(size_t(datafile_data_end())), saved);
  platform::fs::set_io_fault_hook({});
  ASSERT_TRUE(datafile_finish(1));
  ASSERT_TRUE(datafile_open(name.c_str())) << datafile_open_error();
  expect_samples(400);
}

}  // namespace

namespace {

using namespace datafile_testing;

// A disk that stops taking the export's writes ends the export (in its
// batches made by several threads) without a hang; what was written before
// stays whole lines.
// An export whose writes fail stops at the first failed write and leaves
// no cut file under the chosen name; the next export writes it whole.
TEST_F(DataFileTest, AnExportWhoseWritesFailEnds) {
  for (int k = 0; k < 40; ++k) define("P", "V", 3);
  create_file("fail.dqx");
  put_samples(0, 8000);  // three batches
  const std::string name = path("fail.txt");
  int writes = 0;
  platform::fs::set_io_fault_hook([&](const char* op, const std::string& p) {
    return std::string(op) == "write" && p.find("fail.txt.part") != std::string::npos && ++writes > 2 ? ENOSPC : 0;
  });
  datafile_export_text(name.c_str(), 0);
  platform::fs::set_io_fault_hook({});
  EXPECT_GT(writes, 2);
  EXPECT_LT(writes, 6) << "the export stops at the first failed write";
  EXPECT_FALSE(std::filesystem::exists(name));
  EXPECT_EQ(count_boxes("Unable to write file"), 1);
  datafile_export_text(name.c_str(), 0);
  const std::string text = file_text(name);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

}  // namespace
