#include "app/core/userdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/core/datafile.h"
#include "app/core/params.h"
#include "app/core/recording.h"
#include "app/core/lang.h"
#include "app/core/profile_helpers.h"
#include "app/core/sampling.h"
#include "app/core/settings.h"
#include "platform/fs/file.h"
#include "platform/fs/fs.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui_driver.h"

namespace {

namespace ui = platform::ui;
namespace fs = std::filesystem;

const app_identifier test_id = {0x12AB, 0x002B, 0xC0DE, {0x0A, 0x00, 0xFF, 0x10, 0x01, 0x23, 0x45, 0x67}};

class UserDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tarvel-userdir-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/start");
    fs::create_directories(root_ + "/data");
    setenv("TARVEL_HOME", (root_ + "/home").c_str(), 1);
    platform::fs::set_program_folder(TARVEL_BIN_DIR "/");
    ASSERT_TRUE(lang_load_module());
    ui::reset();
    ui::clear_shown_boxes();
    start_folder = root_ + "/start/";
    data_folder = root_ + "/data/";
    platform::fs::set_current_folder(start_folder);
    file_dialogs_init();
    datafile_path[0] = '\0';
    datafile_open_flag = false;
    block_cache_create();
    param_table_create();
    param_table_clear();
    working_settings_file = root_ + "/home/Recorder.dqy";
  }
  void TearDown() override {
    ui::reset();
    lang_free_module();
    platform::fs::set_program_folder("");
    unsetenv("TARVEL_HOME");
    fs::remove_all(root_);
  }
  void touch(const std::string& path) { std::ofstream(path) << "x"; }
  // A real data file of one parameter holding `samples` samples, left open.
  void make_data_file(const std::string& path, int samples) {
    param_range r;
    std::snprintf(r.units, sizeof r.units, "V");
    r.width = 8;
    r.places = 2;
    r.min = -10;
    r.max = 10;
    int number = 0;
    if (param_count() == 0) {
      ASSERT_EQ(param_define(r, 0, "Level", number), 1);
    }
    datafile_set_recording_file(path.c_str());
    ASSERT_TRUE(datafile_is_open());
    for (int i = 0; i < samples; ++i) {
      auto lock = datafile_lock();
      uint8_t* rec = block_cache_record(int32_t(datafile_hdr.next_sample), true);
      ASSERT_NE(rec, nullptr);
      record_set_time(rec, i);
      record_set_value(rec, 0, float(i) + 0.25f);
      ++datafile_hdr.next_sample;
      ++datafile_hdr.samples_held;
      datafile_hdr.last_sample_time = i;
      header_changed = true;
    }
    datafile_flush_header();
  }
  std::string root_;
};

TEST(UserDirName, IdentifierFolderIsWrittenWithoutLeadingZerosOrSeparators) {
  EXPECT_EQ(userdir_identifier_text(test_id), "12ab-2b-c0de-a0ff101234567");
}

TEST_F(UserDir, FolderAndWorkingFilesUnderTheHome) {
  userdir_create("Vesk Technology", test_id);
  const std::string folder = root_ + "/home/Vesk Technology/12ab-2b-c0de-a0ff101234567/";
  EXPECT_TRUE(platform::fs::folder_exists(folder));
  EXPECT_EQ(userdir_path("Vesk Technology", test_id), folder);
  userdir_create("Vesk Technology", test_id);  // an existing folder is left alone

  userdir_select_file("Vesk Technology", test_id, false);
  EXPECT_EQ(working_settings_file, folder + "Recorder.dqy");
  userdir_select_player_settings("Vesk Technology", test_id);
  EXPECT_EQ(working_settings_file, folder + "PLAYER.DQY");
  userdir_select_file("Vesk Technology", test_id, true);
  EXPECT_EQ(current_profile_file(), folder + "dqx.ini");
  EXPECT_EQ(working_settings_file, folder + "PLAYER.DQY") << "the preferences flag leaves it alone";
}

struct step_case {
  const char* name;
  bool up;
  const char* expected;
};

// A per-user folder (or company folder) that another user owns or others
// may write is refused with its reason; the preferences of a folder that
// is used are never written through a link planted in it.
TEST_F(UserDir, AFolderOthersCanChangeIsRefusedAndLinksAreNotFollowed) {
  const std::string company = root_ + "/home/Vesk Technology";
  const std::string folder = company + "/12ab-2b-c0de-a0ff101234567";
  std::string why;
  ASSERT_TRUE(userdir_create("Vesk Technology", test_id, &why)) << why;
  const std::string victim = root_ + "/data/victim.txt";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), (folder + "/dqx.ini").c_str()), 0);
  userdir_select_file("Vesk Technology", test_id, true);
  profile_write_string("Options", "Key", "value");
  EXPECT_FALSE(fs::is_symlink(folder + "/dqx.ini"));
  std::ifstream in(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep");

  for (const std::string& open : {folder, company}) {
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    EXPECT_FALSE(userdir_create("Vesk Technology", test_id, &why)) << open;
    EXPECT_EQ(why, open + " can be written by others (mode 0777)");
    ASSERT_EQ(chmod(open.c_str(), 0700), 0);
  }
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(userdir_create("Vesk Technology", test_id, &why));
    EXPECT_EQ(why, folder + " belongs to user 65534");
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(userdir_create("Vesk Technology", test_id, &why)) << why;
}

TEST(FileNames, StepNumber) {
  const std::vector<step_case> cases = {
      {"run9.dqx", true, "run10.DQX"},
      {"test.dqx", true, "test1.DQX"},
      {"run1", false, "run1.DQX"},
      {"run", false, "run0.DQX"},
      {"run12.dqx", false, "run11.DQX"},
      {"/data.v2/run9.dqx", true, "/data.v2/run10.DQX"},  // a dot in a folder is not the extension
      {"/data/2019/run", true, "/data/2019/run1.DQX"},
      {"/data/2019/7.dqx", true, "/data/2019/8.DQX"},
  };
  for (const step_case& c : cases) {
    char name[260];
    std::snprintf(name, sizeof name, "%s", c.name);
    file_name_step_number(name, sizeof name, c.up);
    EXPECT_STREQ(name, c.expected) << c.name;
  }
}

TEST(FileNames, StepNumberStaysWithinItsLimits) {
  char name[600];
  const std::string component(300, 'a');
  std::snprintf(name, sizeof name, "%s9.dqx", component.c_str());
  file_name_step_number(name, sizeof name, true);
  EXPECT_EQ(std::string(name), std::string(254, 'a') + "10.DQX");

  // A long folder near the caller's buffer: the whole name fits the buffer.
  char small[36];
  std::snprintf(small, sizeof small, "/%s/run99.dqx", std::string(25, 'f').c_str());
  file_name_step_number(small, sizeof small, true);
  EXPECT_EQ(std::string(small), "/" + std::string(25, 'f') + "/r100.DQX");
  EXPECT_LT(std::strlen(small), sizeof small);
}

TEST_F(UserDir, OpenBySettingsDataAndOtherNames) {
  const std::string setup = root_ + "/data/setup.dqy", upper = root_ + "/data/SETUP2.DQY";
  std::ofstream(setup) << "[Sampling]\r\nInterval=7\r\n";
  std::ofstream(upper) << "[Sampling]\r\nInterval=9\r\n";
  EXPECT_EQ(file_open(nullptr, setup.c_str()), 1);
  EXPECT_EQ(sampling.interval, 7) << "the settings file was loaded";
  EXPECT_EQ(file_open(nullptr, upper.c_str()), 1);
  EXPECT_EQ(sampling.interval, 9);
  EXPECT_EQ(std::string(datafile_path), start_folder + "NONAME.DQX") << "the next recording file";
  EXPECT_STREQ(current_file_name(), "NONAME.DQX") << "the loaded settings name no data file";

  datafile_path[0] = '\0';
  EXPECT_EQ(file_open(nullptr, "/x/notes.txt"), 0);
  EXPECT_STREQ(datafile_path, "") << "a name of another kind opens nothing";
  touch(root_ + "/data/run1.dqx");  // not a data file
  EXPECT_EQ(file_open(nullptr, (root_ + "/data/run1.dqx").c_str()), 0);
  const auto boxes = ui::shown_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, lang_text(46));
  EXPECT_EQ(boxes[0].text, lang_text(355));
  EXPECT_EQ(boxes[1].text, lang_text(48));
  EXPECT_EQ(boxes[1].flags & ui::mb_iconerror, ui::mb_iconerror);
}

TEST_F(UserDir, OpenDialogStartsInTheDataFolderAndReturnsToTheStartFolder) {
  make_data_file(root_ + "/data/run3.dqx", 2);
  datafile_path[0] = '\0';
  ui::queue_file_answer(std::string("run3.dqx"), 1);
  EXPECT_EQ(file_open(nullptr, nullptr), 1);
  EXPECT_EQ(std::string(datafile_path), root_ + "/data/run3.dqx");
  EXPECT_EQ(datafile_hdr.samples_held, 2u);
  const auto shown = ui::shown_file_dialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].request.file_name, "*.dqx") << "no file chosen yet: the pattern";
  EXPECT_EQ(shown[0].request.title, lang_text(44));
  ASSERT_EQ(shown[0].request.filters.size(), 3u);
  EXPECT_EQ(shown[0].request.filters[2].second, "*.*");
  EXPECT_EQ(platform::fs::current_folder(), start_folder);
  EXPECT_EQ(data_folder, root_ + "/data/");

  // Cancelling opens nothing.
  datafile_path[0] = '\0';
  EXPECT_EQ(file_open(nullptr, nullptr), 0);
  EXPECT_STREQ(datafile_path, "");
  EXPECT_EQ(ui::shown_file_dialogs().back().request.file_name, "run3.dqx");
}

TEST_F(UserDir, SaveAsFollowsTheChosenFilterEntry) {
  EXPECT_EQ(file_save_as(nullptr), 0);
  EXPECT_STREQ(current_file_name(), "NONAME.DQX");

  const std::string out = root_ + "/data/";
  make_data_file(out + "run.dqx", 3);
  ui::queue_file_answer(out + "copy.txt", 1);  // entry 1 decides: a data file
  EXPECT_EQ(file_save_as(nullptr), 1);
  ui::queue_file_answer(out + "setup.dqy", 2);
  EXPECT_EQ(file_save_as(nullptr), 1);
  ASSERT_TRUE(platform::fs::file_exists(out + "setup.dqy")) << "entry 2 writes the settings";
  ui::queue_file_answer(out + "table.txt", 3);
  EXPECT_EQ(file_save_as(nullptr), 1);
  ui::queue_file_answer(out + "table.csv", 4);
  EXPECT_EQ(file_save_as(nullptr), 1);
  std::string copy, tab, comma;
  ASSERT_TRUE(platform::fs::read_whole_file(out + "copy.txt", copy));
  EXPECT_EQ(copy.compare(2, 18, "Tarvel for Windows"), 0) << "a data file, whatever its extension";
  EXPECT_EQ(std::string(current_file_name()), out + "copy.txt");
  ASSERT_TRUE(platform::fs::read_whole_file(out + "table.txt", tab));
  ASSERT_TRUE(platform::fs::read_whole_file(out + "table.csv", comma));
  EXPECT_NE(tab.find("2\t2.25\r\n"), std::string::npos) << tab;
  EXPECT_NE(comma.find("2,2.25\r\n"), std::string::npos) << comma;
}

// Picking another filter entry gives the file-name field that entry's
// extension and makes it the default extension; a name without one keeps
// its text, and the all-files entry adds no extension.
TEST_F(UserDir, FilterHookGivesTheNameTheChosenEntrysExtension) {
  struct hook_case {
    int filter;
    int entry;
    const char* name;
    const char* field;
    const char* default_extension;
  };
  const hook_case cases[] = {
      {1, 3, "run1.dqx", "run1.txt", "txt"},
      {1, 4, "run1.dqx", "run1.csv", "csv"},
      {1, 2, "run1.txt", "run1.dqy", "dqy"},
      {1, 1, "run1.dqx", "run1.dqx", "dqx"},
      {1, 3, "run1", "run1", "txt"},
      {1, 3, "old.run.dqx", "old.txt", "txt"},             // from the first '.' on
      {1, 3, "/data.v2/run", "/data.v2/run", "txt"},       // a folder's '.' is not the name's
      {4, 2, "graph.bmp", "graph.jpg", "jpg"},
      {0, 3, "run1.dqx", "run1.*", ""},
  };
  for (const hook_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " entry " + std::to_string(c.entry));
    file_filter_build(c.filter);
    ui::file_dialog d;
    d.file_name = c.name;
    d.default_extension = "dqx";
    file_dialog_hook(d, c.entry);
    EXPECT_EQ(d.file_name, c.field);
    EXPECT_EQ(d.default_extension, c.default_extension);
  }
}

// Save As writes the settings or a text export only where it destroys no
// recording: the open data file, under any of its names, is refused with a
// message; a bare name gets the chosen entry's extension.
TEST_F(UserDir, SaveAsNeverWritesSettingsOrTextOverTheOpenDataFile) {
  const std::string out = root_ + "/data/";
  make_data_file(out + "run.dqx", 3);
  fs::create_symlink(out + "run.dqx", out + "link.dqx");
  std::string before;
  ASSERT_TRUE(platform::fs::read_whole_file(out + "run.dqx", before));
  const std::string refusal = lang_text(30001);
  ASSERT_FALSE(refusal.empty());
  struct refused_case {
    std::string answer;
    int entry;
  };
  const refused_case refused[] = {
      {out + "run.dqx", 2}, {out + "run.dqx", 3}, {out + "run.dqx", 4}, {out + "link.dqx", 3}, {"run.dqx", 2}};
  for (const refused_case& c : refused) {
    SCOPED_TRACE(c.answer + " entry " + std::to_string(c.entry));
    ui::clear_shown_boxes();
    ui::queue_file_answer(c.answer, c.entry);
    EXPECT_EQ(file_save_as(nullptr), 0);
    const auto boxes = ui::shown_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, refusal);
    std::string after;
    ASSERT_TRUE(platform::fs::read_whole_file(out + "run.dqx", after));
    EXPECT_EQ(after, before);
  }
  // A bare name takes the extension of the chosen entry (also in a
  // scripted answer), so it is no longer the data file's own name.
  ui::clear_shown_boxes();
  ui::queue_file_answer(std::string("run"), 3);
  EXPECT_EQ(file_save_as(nullptr), 1);
  EXPECT_TRUE(ui::shown_boxes().empty());
  std::string text, after;
  ASSERT_TRUE(platform::fs::read_whole_file(out + "run.txt", text));
  EXPECT_NE(text.find("2\t2.25\r\n"), std::string::npos) << text;
  ASSERT_TRUE(platform::fs::read_whole_file(out + "run.dqx", after));
  EXPECT_EQ(after, before);
  ui::queue_file_answer(std::string("setup"), 2);
  EXPECT_EQ(file_save_as(nullptr), 1);
  EXPECT_TRUE(platform::fs::file_exists(out + "setup.dqy"));
  ui::queue_file_answer(std::string("copy"), 1);
  EXPECT_EQ(file_save_as(nullptr), 1);
  EXPECT_EQ(std::string(datafile_path), out + "copy.dqx");
}

TEST_F(UserDir, RecordingFileIsTheNextNumberOfTheCurrentName) {
  make_data_file(root_ + "/data/run7.dqx", 1);
  ASSERT_EQ(file_open(nullptr, (root_ + "/data/run7.dqx").c_str()), 1);
  ui::queue_file_answer(std::nullopt);
  EXPECT_EQ(file_choose_recording(nullptr), 0);
  EXPECT_EQ(ui::shown_file_dialogs().back().request.file_name, "run8.DQX");
  ui::queue_file_answer(std::string("next.dqx"), 1);
  EXPECT_EQ(file_choose_recording(nullptr), 1);
  EXPECT_EQ(std::string(datafile_path), root_ + "/data/next.dqx");
  EXPECT_EQ(platform::fs::current_folder(), root_ + "/data/") << "this dialog stays in the data folder";
}

TEST_F(UserDir, DeleteRefusesTheWorkingSettingsAndDeletesAfterConfirming) {
  // The stepped name ends in ".DQX": the next file of the series is run2.DQX.
  const std::string a = root_ + "/data/run1.dqx", b = root_ + "/data/run2.DQX";
  touch(a);
  touch(b);
  touch(working_settings_file);

  // The working settings file is refused.
  ui::queue_file_answer(working_settings_file, 2);
  EXPECT_EQ(file_delete_dialog(nullptr), 0);
  EXPECT_TRUE(platform::fs::file_exists(working_settings_file));
  EXPECT_EQ(ui::shown_boxes().back().text, lang_text(602));

  // Cancelling deletes nothing.
  EXPECT_EQ(file_delete_dialog(nullptr), 0);

  // run1 confirmed; run2 exists, so the dialog comes again: run2 declined.
  ui::queue_file_answer(a, 1);
  ui::queue_file_answer(b, 1);
  ASSERT_TRUE(ui::driver::start_script("dialog 2013 press 121\ndialog 2013 press 2\n"));
  EXPECT_EQ(file_delete_dialog(nullptr), 0);
  ui::driver::stop();
  EXPECT_FALSE(platform::fs::file_exists(a));
  EXPECT_TRUE(platform::fs::file_exists(b));
}

TEST(FileNames, DeleteConfirmationShortensLongPaths) {
  const std::string path = "/home/someone/measurements/2026/december/week51/run10.dqx";
  ASSERT_EQ(path.size(), 57u);
  const std::string shown = file_delete_shorten_path(path);
  EXPECT_LE(shown.size(), 40u) << shown;
  EXPECT_EQ(shown, "/home/someone/.../week51/run10.dqx");
  EXPECT_EQ(file_delete_shorten_path("/short/run.dqx"), "/short/run.dqx");
}

TEST_F(UserDir, NeighboursAndSeries) {
  const std::string folder = root_ + "/data/";
  for (const char* n : {"a.dqx", "b.dqx", "c.dqx", "notes.txt"}) touch(folder + n);
  // The listing order is the file system's: find what it says about b.
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".dqx") order.push_back(e.path().filename());
  const auto at = std::find(order.begin(), order.end(), "b.dqx") - order.begin();

  char name[260];
  std::snprintf(name, sizeof name, "%sb.dqx", folder.c_str());
  const bool has_next = at + 1 < long(order.size());
  EXPECT_EQ(file_find_neighbour(name, sizeof name, true), has_next);
  if (has_next) {
    EXPECT_EQ(std::string(name), folder + order[size_t(at) + 1]);
  }
  std::snprintf(name, sizeof name, "%smissing.dqx", folder.c_str());
  EXPECT_FALSE(file_find_neighbour(name, sizeof name, true));

  // The next series name skips the files that exist.
  touch(folder + "run1.DQX");
  touch(folder + "run2.DQX");
  make_data_file(folder + "run0.dqx", 1);
  ASSERT_EQ(file_open(nullptr, (folder + "run0.dqx").c_str()), 1);
  file_new_series_name();
  EXPECT_EQ(std::string(datafile_path), folder + "run3.DQX");
}

TEST_F(UserDir, SeriesStepsFindTheirFilesWithoutRegardToCase) {
  // A series written elsewhere in lower case, among other data files: the
  // step finds run2.dqx although the stepped name is run2.DQX, whatever
  // the folder's listing order.
  const std::string folder = root_ + "/data/";
  for (const char* n : {"a.dqx", "m.dqx", "x.dqx", "z.dqx"}) make_data_file(folder + n, 1);
  for (int i = 1; i <= 3; ++i) make_data_file(folder + "run" + std::to_string(i) + ".dqx", i);
  ASSERT_EQ(file_open(nullptr, (folder + "run1.dqx").c_str()), 1);
  EXPECT_EQ(file_open_next_in_series(), 1);
  EXPECT_EQ(std::string(datafile_path), folder + "run2.dqx");
  EXPECT_EQ(file_open_next_in_series(), 1);
  EXPECT_EQ(std::string(datafile_path), folder + "run3.dqx");
  EXPECT_EQ(file_open_previous_in_series(), 1);
  EXPECT_EQ(std::string(datafile_path), folder + "run2.dqx");
  EXPECT_EQ(datafile_hdr.samples_held, 2u);

  // A new series name passes over the names taken in another case.
  ASSERT_EQ(file_open(nullptr, (folder + "run1.dqx").c_str()), 1);
  file_new_series_name();
  EXPECT_EQ(std::string(datafile_path), folder + "run4.DQX");
}

TEST_F(UserDir, RestartFileOpensByItsOwnName) {
  const std::string mixed = root_ + "/data/Run1.DQY";
  std::ofstream(mixed) << "[Sampling]\r\nInterval=11\r\n";
  file_open_from_command_line(mixed.c_str(), 260);
  EXPECT_EQ(sampling.interval, 11) << "opened by its own name, not a lower-cased one";
}

// The extension alone says what a restart file is: a ".dqx" or ".dqy"
// elsewhere in the name does not count.
TEST_F(UserDir, RestartFileIsTakenByItsExtension) {
  const std::string opened = root_ + "/data/opened.dqx";
  make_data_file(opened, 1);
  ASSERT_TRUE(datafile_open(opened.c_str())) << datafile_open_error();
  const std::string settings = root_ + "/data/x.dqx.dqy";
  std::ofstream(settings) << "[Sampling]\r\nInterval=12\r\n";
  file_open_from_command_line(settings.c_str(), 260);
  EXPECT_EQ(sampling.interval, 12);
  EXPECT_EQ(datafile_open_error(), "") << "a settings file was tried as data";
  EXPECT_EQ(std::string(datafile_path), opened);
  EXPECT_TRUE(ui::shown_boxes().empty()) << ui::shown_boxes()[0].text;

  const std::string data = root_ + "/data/Both.dqy.DQX";
  make_data_file(data, 1);
  datafile_path[0] = '\0';
  datafile_open_flag = false;
  file_open_from_command_line(data.c_str(), 260);
  EXPECT_EQ(std::string(datafile_path), data);
  EXPECT_EQ(std::string(current_file_name()), data) << "not replaced by a name read from it as settings";
  EXPECT_TRUE(ui::shown_boxes().empty()) << ui::shown_boxes()[0].text;

  // Neither extension: the name is only remembered.
  const std::string other = root_ + "/data/notes.dqy.txt";
  std::ofstream(other) << "[Sampling]\r\nInterval=13\r\n";
  sampling.interval = 99;
  file_open_from_command_line(other.c_str(), 260);
  EXPECT_EQ(sampling.interval, 99);
  EXPECT_EQ(std::string(current_file_name()), other);
}

}  // namespace
