// The program run as a person runs it: started with a ui script, in
// recorder and player mode, twice on one settings file, and killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/gdi/gdi.h"
#include "platform/sync/sync.h"
#include "platform/ui/paint.h"
#include "platform/ui/resources.h"
#include "run_program.h"

namespace {

using e2e::temp_folder;

struct program_env {
  temp_folder home;
  // The test looks at the program's lock files, so it shares their folder.
  program_env() {
    setenv("XDG_RUNTIME_DIR", home.path.c_str(), 1);
    // A user who has seen the first-time dialog: start-up shows no dialog.
    const std::string folder = home.path + "/Vesk Technology/6e3b1f52-9a4c-4d7e-b0a12c5d8934e17";
    std::filesystem::create_directories(folder);
    e2e::write_file(folder + "/dqx.ini", "[General]\r\nFirstTime=No\r\n");
  }
  std::vector<std::string> env(const std::string& script_name) const {
    return {"TARVEL_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
            "TARVEL_UI_SCRIPT=" + home.file(script_name)};
  }
  void script(const std::string& name, const std::string& text) const {
    e2e::write_file(home.file(name), text);
  }
  // The lock that the recorder holds on its working settings file.
  std::string recorder_lock() const {
    return home.path + "/Vesk Technology/6e3b1f52-9a4c-4d7e-b0a12c5d8934e17/Recorder.dqy";
  }
};

TEST(Program, ClosesCleanlyInRecorderAndPlayerMode) {
  program_env p;
  p.script("close.txt", "close\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-p"}}) {
    const auto start = std::chrono::steady_clock::now();
    const e2e::result r = e2e::run(args, p.env("close.txt"), 10000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(Program, AHeadlessRunSavesWhatItsMainWindowShows) {
  program_env p;
  const std::string png = p.home.file("main.png"), bmp = p.home.file("main.bmp");
  p.script("shot.txt", "wait recorder-mode 5000\nsnapshot main " + png + "\nsnapshot main " + bmp + "\nclose\n");
  const e2e::result r = e2e::run({}, p.env("shot.txt"), 15000);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  for (const std::string& file : {png, bmp}) {
    const std::string command = "identify -format '%w %h' '" + file + "' 2>&1";
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
      char buf[128];
      while (fgets(buf, sizeof buf, f)) out += buf;
      pclose(f);
    }
    // The main window's size, as the monitor sets it for one row (one row
    // height and the rest), and wide enough for the recorder's texts whole
    // (those of a run without parameters) at 10 pixels from its edge.
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &width, &height), 2) << out;
    EXPECT_EQ(height, 165) << file;
    const auto module = platform::ui::load_resource_file(TARVEL_BIN_DIR "/dqx32044.lng", nullptr);
    ASSERT_TRUE(module);
    platform::gdi::dc measure(platform::gdi::screen_caps());
    measure.select_font(platform::ui::detail::control_font());
    for (int id : {255, 256})
      EXPECT_GE(width, 20 + measure.text_extent(module->strings.at(id)).cx) << file << ": text " << id << " is cut";
  }
}

TEST(Program, ScriptAnswersTheFirstTimeDialogAtStartUp) {
  temp_folder home;
  e2e::write_file(home.file("s.txt"), "dialog 2073 press 1\nclose\n");
  const e2e::result r = e2e::run({}, {"TARVEL_HOME=" + home.path, "XDG_RUNTIME_DIR=" + home.path,
                                      "TARVEL_UI_SCRIPT=" + home.file("s.txt")}, 15000);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
}

TEST(Program, MissingRestartFileGivesTheMessageAndExitCode0) {
  program_env p;
  const e2e::result r = e2e::run({"-r", p.home.file("absent.dqy")}, p.env("none.txt"), 10000);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.stderr_text.find("message: Error: File associated with -r [restart] cannot be opened"),
            std::string::npos)
      << r.stderr_text;
}

// A FIFO named as the data file or the restart file is no file to open: the
// program says so and goes on (or ends, for the restart file) instead of
// waiting for someone to write into it.
TEST(Program, AFifoOnTheCommandLineIsRefusedWithoutWaiting) {
  program_env p;
  const std::string fifo = p.home.file("pipe.dqx");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  p.script("close.txt", "close\n");
  const e2e::result data = e2e::run({fifo}, p.env("close.txt"), 20000);
  EXPECT_FALSE(data.timed_out);
  EXPECT_EQ(data.exit_code, 0) << data.stderr_text;
  EXPECT_NE(data.stderr_text.find("The data file could not be opened"), std::string::npos) << data.stderr_text;

  const e2e::result restart = e2e::run({"-r", fifo}, p.env("close.txt"), 20000);
  EXPECT_FALSE(restart.timed_out);
  EXPECT_EQ(restart.exit_code, 0);
  EXPECT_NE(restart.stderr_text.find("message: Error: File associated with -r [restart] cannot be opened"),
            std::string::npos)
      << restart.stderr_text;
}

TEST(Program, ScriptThatCannotBeDoneEndsWithNonZeroExit) {
  program_env p;
  p.script("bad.txt", "wait player-mode 300\nclose\n");
  const e2e::result r = e2e::run({}, p.env("bad.txt"), 10000);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.stderr_text.find("ui-script: line 1"), std::string::npos) << r.stderr_text;
}

TEST(Program, SecondCopyIsAPlayerUntilTheFirstIsKilled) {
  program_env p;
  p.script("hold.txt", "wait recorder-mode 5000\nwait 60000\n");
  p.script("player.txt", "wait player-mode 5000\nclose\n");
  p.script("recorder.txt", "wait recorder-mode 5000\nclose\n");

  e2e::child first = e2e::start({}, p.env("hold.txt"));
  // Wait until the first copy holds its settings file. Its lock file
  // appears just before it is locked; probing earlier would take the lock.
  const std::string lock_file = platform::sync::named_mutex_path(p.recorder_lock());
  for (int i = 0; i < 400 && access(lock_file.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bool held = platform::sync::named_mutex(p.recorder_lock()).already_existed();
  ASSERT_TRUE(held) << "the first copy never took its settings file";

  const e2e::result second = e2e::run({}, p.env("player.txt"), 10000);
  EXPECT_EQ(second.exit_code, 0) << "the second copy must run as a player\n" << second.stderr_text;

  kill(first.pid, SIGKILL);
  const e2e::result killed = e2e::finish(first, 5000);
  EXPECT_EQ(killed.exit_code, -1);

  const e2e::result third = e2e::run({}, p.env("recorder.txt"), 10000);
  EXPECT_EQ(third.exit_code, 0) << "after the kill a new copy records again\n" << third.stderr_text;
}

// A path given as one argument reaches the program whole, blanks and
// quotes and all; an argument the command line cannot carry is refused.
TEST(Program, ARestartFileWithBlanksAndQuotesInItsNameIsFound) {
  program_env p;
  p.script("close.txt", "close\n");
  const std::string restart = p.home.file("my \"odd\" run.dqy");
  e2e::write_file(restart, "[Sampling]\r\nMode=0\r\n");  // readings only: the restart records nothing
  const e2e::result r = e2e::run({"-r", restart}, p.env("close.txt"), 10000);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find("cannot be opened"), std::string::npos) << r.stderr_text;

  const e2e::result refused = e2e::run({"-r", p.home.file("it's \"odd\".dqy")}, p.env("close.txt"), 10000);
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_NE(refused.stderr_text.find("message: Error: An argument holds a blank and both quote characters"),
            std::string::npos)
      << refused.stderr_text;
}

// A process of this user whose environment holds `entry`, other than
// `except`; -1 when there is none.
pid_t process_with_environment(const std::string& entry, pid_t except) {
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    const std::string name = d.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = pid_t(std::stol(name));
    if (pid == except || pid == getpid()) continue;
    const std::string environ = e2e::read_file(d.path().string() + "/environ");
    size_t start = 0;
    while (start < environ.size()) {
      const size_t end = environ.find('\0', start);
      if (environ.compare(start, end - start, entry) == 0) return pid;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return -1;
}

TEST(Program, PlayerCommandStartsTheRunningProgramWithoutTheScript) {
  program_env p;
  // The program runs from a copy under another name in another folder, so
  // that only its own file can be the one started.
  const std::string folder = p.home.file("elsewhere");
  std::filesystem::create_directories(folder);
  const std::string copy = folder + "/renamed-recorder";
  std::filesystem::copy_file(std::string(TARVEL_BIN_DIR) + "/tarvel", copy);
  for (const auto& f : std::filesystem::directory_iterator(TARVEL_BIN_DIR))
    if (f.path().extension() == ".lng") std::filesystem::copy_file(f.path(), folder + "/" + f.path().filename().string());

  p.script("player.txt", "menu 166\nwait 60000\n");
  const std::string mark = "TARVEL_E2E_MARK=" + std::to_string(getpid()) + "-player";
  std::vector<std::string> env = p.env("player.txt");
  env.push_back(mark);
  e2e::child recorder = e2e::start_program(copy, {}, env);

  pid_t player = -1;
  for (int i = 0; i < 400 && player < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    player = process_with_environment(mark, recorder.pid);
  }
  std::string exe, cmdline, player_env;
  if (player > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past its exec
    exe = std::filesystem::read_symlink("/proc/" + std::to_string(player) + "/exe").string();
    cmdline = e2e::read_file("/proc/" + std::to_string(player) + "/cmdline");
    player_env = e2e::read_file("/proc/" + std::to_string(player) + "/environ");
    kill(player, SIGKILL);
  }
  kill(recorder.pid, SIGKILL);
  e2e::finish(recorder, 5000);
  ASSERT_GT(player, 0) << "no second copy was started";
  EXPECT_EQ(exe, std::filesystem::canonical(copy).string());
  EXPECT_EQ(cmdline, exe + std::string(1, '\0') + "-p" + std::string(1, '\0'));
  EXPECT_EQ(player_env.find("TARVEL_UI_SCRIPT="), std::string::npos) << "the script is the first copy's";
  EXPECT_NE(player_env.find("TARVEL_HOME=" + p.home.path), std::string::npos);
}

}  // namespace
