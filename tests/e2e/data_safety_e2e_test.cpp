// The program ended or starved as a user's machine would end or starve it,
// with a headless recording running: a kill -9 at any moment, SIGTERM,
// SIGINT and SIGHUP, a disk that fills, a unit unplugged while it streams.
// Each time the data file stays whole and loses at most its last few
// seconds, or the samples go to a recovery file that the message names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const char* const user_folder = "/Vesk Technology/6e3b1f52-9a4c-4d7e-b0a12c5d8934e17";

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
  return v;
}

// What a data file's bytes say of themselves.
struct file_view {
  bool whole = false;  // its header's data end and settings text end the file
  uint32_t samples = 0;
  std::string tail;
};

file_view view_of(const std::string& b) {
  file_view v;
  if (b.size() < 1684 || b.compare(2, 21, "Tarvel for Windows\r\nz") != 0) return v;
  v.samples = u32_at(b, 554);
  const uint32_t record = u32_at(b, 578), length = u32_at(b, 582);
  if (record == 0 || record > 16384) return v;
  const uint64_t per_block = 16384 / record;
  const uint64_t end = 1684 + (v.samples + per_block - 1) / per_block * per_block * record;
  v.whole = end + length == b.size();
  if (v.whole) v.tail = b.substr(size_t(end));
  return v;
}

// One headless run that records the demo converter's three parameters every
// `interval_ms` into `data_file`, with the script given.
struct run_folder {
  e2e::temp_folder home;
  std::string data_file;

  explicit run_folder(const std::string& data, int interval_ms = 100, const std::string& script = "") {
    data_file = data.empty() ? home.file("run.dqx") : data;
    fs::create_directories(home.path + user_folder);
    e2e::write_file(home.path + user_folder + "/dqx.ini", "[General]\r\nFirstTime=No\r\n");
    std::string settings = "[Sampling]\r\nMode=1\r\nMultiConverter=No\r\nInterval=" + std::to_string(interval_ms) +
                           "\r\nTimeUnits=4\r\nMaxSamples=1000000\r\nReadingsPerSample=2147483647\r\n"
                           "EndAction=0\r\nStopAfter=0\r\n"
                           "[General]\r\nNoOfConverters=1\r\nNoOfParameters=3\r\n"
                           "[Converter 1]\r\nPort=1\r\nType=99\r\n[Unit 1]\r\nNoOfMeasures=3\r\n";
    for (int n = 1; n <= 3; ++n) {
      const std::string k = std::to_string(n);
      settings += "[Unit 1 Measure " + k + "]\r\nParamNo=" + k +
                  "\r\nChannel=0\r\nRange=8\r\nMeasurement=0\r\nScanTime=10000\r\n"
                  "[Parameter " + k + "]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=Demo " + k +
                  "\r\nInputUnits=V\r\nInputWidth=7\r\nInputPlaces=3\r\nInputMinValue=-5.000000\r\n"
                  "InputMaxValue=5.000000\r\nUserFormatted=No\r\n";
    }
    settings += "[File]\r\nFilename=" + data_file + "\r\n";
    e2e::write_file(home.file("run.dqy"), settings);
    e2e::write_file(home.file("script.txt"),
                    script.empty() ? "wait recording-started 30000\nwait 120000\nclose\n" : script);
  }

  e2e::child start() const {
    return e2e::start({"-r", home.file("run.dqy")},
                      {"TARVEL_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                       "TARVEL_UI_SCRIPT=" + home.file("script.txt")});
  }

  // The file the recording made: the restart takes the next name of the
  // series after the one in the settings, in the same folder.
  std::string recorded() const { return recorded_in(fs::path(data_file).parent_path().string()); }
  static std::string recorded_in(const std::string& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (strcasecmp(e.path().extension().c_str(), ".dqx") == 0 && e.path().filename() != "copy.dqx")
        return e.path().string();
    return {};
  }

  // Waits until the recording has made its file; the moment it did.
  clock_type::time_point wait_for_file() const {
    const auto limit = clock_type::now() + std::chrono::seconds(60);
    while (clock_type::now() < limit) {
      std::error_code ec;
      const std::string name = recorded();
      if (!name.empty() && fs::file_size(name, ec) >= 1684 && !ec) return clock_type::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return clock_type::time_point();
  }
};

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Ten recordings at 100 ms killed with SIGKILL at random moments: each file
// is whole, its settings text in place, and holds every sample but those
// of the last few seconds.
TEST(DataSafety, AKillAtAnyMomentOfAFastRecordingLosesOnlyItsLastSeconds) {
  const unsigned seed = unsigned(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> moment(1.0, 13.0);
  struct one {
    std::unique_ptr<run_folder> folder;
    e2e::child child;
    clock_type::time_point started;
    double kill_at = 0, ran = 0;
    bool killed = false;
  };
  std::vector<one> runs(10);
  for (one& r : runs) {
    r.folder = std::make_unique<run_folder>("");
    r.kill_at = moment(random);
    r.child = r.folder->start();
    ASSERT_GT(r.child.pid, 0);
  }
  for (one& r : runs) {
    r.started = r.folder->wait_for_file();
    ASSERT_NE(r.started, clock_type::time_point()) << "the recording started";
  }
  for (size_t done = 0; done < runs.size();) {
    for (one& r : runs) {
      if (r.killed || seconds_since(r.started) < r.kill_at) continue;
      r.ran = seconds_since(r.started);
      kill(r.child.pid, SIGKILL);
      r.killed = true;
      ++done;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (one& r : runs) {
    e2e::finish(r.child, 10000);
    SCOPED_TRACE("killed after " + std::to_string(r.ran) + " s");
    const file_view v = view_of(e2e::read_file(r.folder->recorded()));
    EXPECT_TRUE(v.whole) << "header, blocks and settings text fit together";
    EXPECT_NE(v.tail.find("[Sampling]"), std::string::npos);
    EXPECT_NE(v.tail.find("Name=Demo 3"), std::string::npos);
    // A sample every 100 ms; the file at most 5 s and a little behind.
    EXPECT_LE(v.samples, uint32_t(r.ran * 10) + 10);
    EXPECT_GE(double(v.samples), (r.ran - 6.5) * 10) << v.samples << " samples";
  }
}

// SIGTERM, SIGINT and SIGHUP close the program the normal way: the
// recording is stopped and written whole, the settings saved; the exit
// code is 128 + the signal. A second signal during the close ends it at
// once.
TEST(DataSafety, SignalsCloseTheProgramTheNormalWay) {
  struct one {
    int sig;
    bool twice;
    std::unique_ptr<run_folder> folder;
    e2e::child child;
    clock_type::time_point started;
  };
  std::vector<one> runs;
  for (const auto& [sig, twice] : std::vector<std::pair<int, bool>>{
           {SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGTERM, true}})
    runs.push_back({sig, twice, std::make_unique<run_folder>(""), {}, {}});
  for (one& r : runs) {
    r.child = r.folder->start();
    ASSERT_GT(r.child.pid, 0);
  }
  for (one& r : runs) {
    r.started = r.folder->wait_for_file();
    ASSERT_NE(r.started, clock_type::time_point());
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (one& r : runs) {
    kill(r.child.pid, r.sig);
    if (r.twice) kill(r.child.pid, r.sig);
  }
  for (one& r : runs) {
    SCOPED_TRACE(std::string(strsignal(r.sig)) + (r.twice ? ", twice" : ""));
    const auto asked = clock_type::now();
    const e2e::result res = e2e::finish(r.child, 30000);
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.exit_code, 128 + r.sig) << res.stderr_text;
    if (r.twice) {
      EXPECT_LT(seconds_since(asked), 10.0);
      continue;
    }
    EXPECT_NE(res.stderr_text.find("closed by signal"), std::string::npos) << res.stderr_text;
    const double ran = seconds_since(r.started);
    const file_view v = view_of(e2e::read_file(r.folder->recorded()));
    EXPECT_TRUE(v.whole);
    EXPECT_NE(v.tail.find("Name=Demo 1"), std::string::npos);
    EXPECT_GE(v.samples, 25u) << "every sample up to the signal is written";
    EXPECT_LE(v.samples, uint32_t(ran * 10) + 10);
    EXPECT_TRUE(fs::exists(r.folder->home.path + user_folder + "/Recorder.dqy")) << "the settings were saved";
  }
}

// A small file system of its own for the data file, filled up to `free`
// bytes; unmounted at the end. Needs root (CI runs as root).
struct small_disk {
  std::string path;
  bool mounted = false;
  std::string why;

  explicit small_disk(size_t free) {
    char name[] = "/tmp/tarvel-disk-XXXXXX";
    path = mkdtemp(name) ? name : "";
    if (path.empty()) {
      why = "no folder for the mount";
      return;
    }
    if (mount("tarvel-test", path.c_str(), "tmpfs", 0, "size=1m") != 0) {
      why = std::string("a small tmpfs cannot be mounted here (") + strerror(errno) + "; mounting needs root)";
      return;
    }
    mounted = true;
    // Filled with a file of its own, so that `free` bytes are left.
    const std::string filler = path + "/filler";
    FILE* f = std::fopen(filler.c_str(), "wb");
    std::vector<char> chunk(4096, 'x');
    while (f && std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    if (f) std::fclose(f);
    fs::resize_file(filler, fs::file_size(filler) - free);
  }
  ~small_disk() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
    if (!path.empty()) rmdir(path.c_str());
  }
};

std::vector<std::string> messages_of(const std::string& stderr_text) {
  std::vector<std::string> m;
  size_t at = 0;
  while ((at = stderr_text.find("message: ", at)) != std::string::npos) {
    const size_t end = stderr_text.find("\nmessage: ", at + 1);
    m.push_back(stderr_text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? stderr_text.size() : end + 1;
  }
  return m;
}

// A recording whose disk fills: the run says it cannot write, and at the
// close the samples held go to a recovery file in the per-user folder that
// the message names; the program ends normally. Then Save As and a text
// export onto the full disk say "Unable to write file" and leave what was
// there as it was.
TEST(DataSafety, AFullDiskKeepsTheRecordingInARecoveryFileAndExportsLeaveTheirTargets) {
  small_disk disk(16 * 1024);
  if (!disk.mounted) GTEST_SKIP() << disk.why;
  const std::string kept = "kept\r\n";
  e2e::write_file(disk.path + "/old.txt", kept);
  run_folder run(disk.path + "/run.dqx", 100,
                 "wait recording-started 30000\nwait 9000\nclose\n");
  e2e::child c = run.start();
  const e2e::result r = e2e::finish(c, 60000);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::vector<std::string> messages = messages_of(r.stderr_text);
  ASSERT_FALSE(messages.empty()) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("Unable to write file"), std::string::npos);
  const std::string& last = messages.back();
  const std::string folder = run.home.path + user_folder;
  const size_t at = last.find(folder);
  ASSERT_NE(at, std::string::npos) << last;
  std::string recovered = last.substr(at);
  while (!recovered.empty() && (recovered.back() == '\n' || recovered.back() == '\r')) recovered.pop_back();
  const file_view v = view_of(e2e::read_file(recovered));
  EXPECT_TRUE(v.whole) << recovered;
  EXPECT_GE(v.samples, 80u);
  EXPECT_NE(v.tail.find("Name=Demo 2"), std::string::npos);

  // The recovery file opened, then copied and exported onto the full disk.
  e2e::write_file(run.home.file("script.txt"),
                  "answer file \"" + disk.path + "/copy.dqx\" 1\nmenu 107\n"
                  "answer file \"" + disk.path + "/old.txt\" 3\nmenu 107\n"
                  "answer file \"" + disk.path + "/new.txt\" 3\nmenu 107\nclose\n");
  c = e2e::start({recovered}, {"TARVEL_HOME=" + run.home.path, "XDG_RUNTIME_DIR=" + run.home.path,
                               "TARVEL_UI_SCRIPT=" + run.home.file("script.txt")});
  const e2e::result again = e2e::finish(c, 60000);
  EXPECT_EQ(again.exit_code, 0) << again.stderr_text;
  size_t failures = 0;
  for (const std::string& m : messages_of(again.stderr_text)) failures += m.find("Unable to write file") != std::string::npos;
  EXPECT_EQ(failures, 3u) << again.stderr_text;
  EXPECT_FALSE(fs::exists(disk.path + "/copy.dqx"));
  EXPECT_FALSE(fs::exists(disk.path + "/new.txt"));
  EXPECT_EQ(e2e::read_file(disk.path + "/old.txt"), kept);
  for (const auto& e : fs::directory_iterator(disk.path))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

// A simulated Orrin unit unplugged while it streams ends the recording
// through the core's stop: the file holds the samples taken, and Save As
// works at once.
TEST(DataSafety, AnOrrinUnitUnpluggedWhileStreamingEndsTheRecordingWithItsFile) {
  e2e::temp_folder run;
  fs::create_directories(run.path + user_folder);
  fs::create_directories(run.file("out"));
  e2e::write_file(run.path + user_folder + "/dqx.ini", "[General]\r\nFirstTime=No\r\n");
  e2e::write_file(run.file("orrin.sim"),
                  "usb orrin1 pid=0x100C model=orrin variant=4 serial=OR1/1 level=100\n"
                  "at 4000 orrin1 detach\n");
  e2e::write_file(run.file("orrin.dqy"),
                  "[Sampling]\r\nMode=2\r\nMultiConverter=No\r\nInterval=10\r\nTimeUnits=4\r\n"
                  "MaxSamples=100000\r\nReadingsPerSample=2147483647\r\nEndAction=0\r\nStopAfter=0\r\n"
                  "[General]\r\nNoOfConverters=1\r\nNoOfParameters=1\r\n"
                  "[Converter 1]\r\nType=1000\r\nSerial=OR1/1\r\nVariant=1216\r\n"
                  "[Unit 1]\r\nParamNo1=1\r\nTotalTime=10000\r\nStreamingTime=10\r\nNoOfSamples=100000\r\n"
                  "[Parameter 1]\r\nEnabled=Yes\r\nMonitored=Yes\r\nName=Orrin channel 1\r\n"
                  "InputUnits=V\r\nInputWidth=7\r\nInputPlaces=3\r\nInputMinValue=0.000000\r\n"
                  "InputMaxValue=2.500000\r\nUserFormatted=No\r\n"
                  "[File]\r\nFilename=" + run.file("orrin.dqx") + "\r\n");
  e2e::write_file(run.file("script.txt"),
                  "wait recording-started 30000\n"
                  "wait recording-stopped 30000\n"
                  "answer file \"" + run.file("out/saved.dqx") + "\" 1\n"
                  "menu 107\n"
                  "close\n");
  const e2e::result r = e2e::run({"-r", run.file("orrin.dqy")},
                                 {"TARVEL_HOME=" + run.path, "XDG_RUNTIME_DIR=" + run.path,
                                  "TARVEL_UI_SCRIPT=" + run.file("script.txt"), "TARVEL_SIM=" + run.file("orrin.sim")},
                                 90000);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const file_view recorded = view_of(e2e::read_file(run_folder::recorded_in(run.path)));
  EXPECT_TRUE(recorded.whole);
  EXPECT_GT(recorded.samples, 50u) << "the samples streamed before the unit went";
  const file_view saved = view_of(e2e::read_file(run.file("out/saved.dqx")));
  EXPECT_TRUE(saved.whole);
  EXPECT_EQ(saved.samples, recorded.samples);
}

}  // namespace
