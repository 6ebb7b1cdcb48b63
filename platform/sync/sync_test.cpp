#include "platform/sync/sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace ps = platform::sync;
using ps::wait_result;

namespace {

// ---- Named mutexes (first: the forks below run before any test thread) ----

// Points the runtime folder at a fresh temporary folder.
class NamedMutex : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    char tmpl[] = "/tmp/tarvel-sync-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(dir_);
  }

  // Runs `child` in a forked process and returns its exit code.
  template <typename F>
  static int in_child(F child) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  std::optional<std::string> saved_;
};

TEST_F(NamedMutex, PathReplacesSeparatorsAndShortensLongNames) {
  EXPECT_EQ(ps::named_mutex_path("Global\\Usb/Claim"), dir_ + "/Global_Usb_Claim");

  const std::string a = std::string(300, 'x') + "a";
  const std::string b = std::string(300, 'x') + "b";
  const std::string pa = ps::named_mutex_path(a);
  const std::string file = pa.substr(dir_.size() + 1);
  EXPECT_EQ(file.size(), 166u);
  EXPECT_EQ(file.substr(0, 150), std::string(150, 'x'));
  EXPECT_NE(pa, ps::named_mutex_path(b));
  EXPECT_EQ(pa, ps::named_mutex_path(a));
}

TEST_F(NamedMutex, FallsBackToPrivateTmpFolder) {
  setenv("XDG_RUNTIME_DIR", (dir_ + "/missing").c_str(), 1);
  const std::string folder = "/tmp/tarvel-" + std::to_string(getuid());
  EXPECT_EQ(ps::named_mutex_path("M"), folder + "/M");
  struct stat st{};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
}

// $XDG_RUNTIME_DIR gets the same check as the fallback: a folder that
// others may write (where another user's socket could wait) is not used.
TEST_F(NamedMutex, ARuntimeFolderOthersCanWriteIsNotUsed) {
  const std::string folder = "/tmp/tarvel-" + std::to_string(getuid());
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  EXPECT_EQ(ps::runtime_folder(), folder);
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  EXPECT_EQ(ps::runtime_folder(), dir_);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(ps::runtime_folder(), dir_) << "readable by others, writable by this user alone";
}

TEST_F(NamedMutex, SecondHolderInProcessIsRefusedUntilRelease) {
  ps::named_mutex first("Settings\\file.tvs");
  ASSERT_TRUE(first.owned()) << first.error();
  EXPECT_FALSE(first.already_existed());

  ps::named_mutex second("Settings\\file.tvs");
  EXPECT_FALSE(second.owned());
  EXPECT_TRUE(second.already_existed());
  EXPECT_TRUE(second.error().empty());

  first.release();
  EXPECT_FALSE(first.owned());
  ps::named_mutex third("Settings\\file.tvs");
  EXPECT_TRUE(third.owned());
  // The lock file is left in place for the next holder.
  EXPECT_TRUE(std::filesystem::exists(ps::named_mutex_path("Settings\\file.tvs")));
}

TEST_F(NamedMutex, AnotherProcessSeesItHeld) {
  auto try_take = [] {
    ps::named_mutex m("Global\\claim");
    return m.owned() ? 0 : (m.already_existed() ? 1 : 2);
  };
  {
    ps::named_mutex held("Global\\claim");
    ASSERT_TRUE(held.owned());
    EXPECT_EQ(in_child(try_take), 1);
  }
  EXPECT_EQ(in_child(try_take), 0);
}

TEST_F(NamedMutex, KilledHolderReleasesIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ps::named_mutex m("Global\\claim");
    const char c = m.owned() ? '1' : '0';
    if (write(fds[1], &c, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  close(fds[0]);
  EXPECT_EQ(c, '1');
  {
    ps::named_mutex m("Global\\claim");
    EXPECT_FALSE(m.owned());
    EXPECT_TRUE(m.already_existed());
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ps::named_mutex after("Global\\claim");
  EXPECT_TRUE(after.owned());
}

TEST_F(NamedMutex, UnopenableLockFileIsAnErrorNotAHolder) {
  std::filesystem::create_directory(ps::named_mutex_path("busy"));
  ps::named_mutex m("busy");
  EXPECT_FALSE(m.owned());
  EXPECT_FALSE(m.already_existed());
  EXPECT_FALSE(m.error().empty());
}

// ---- Threads -----------------------------------------------------------------

TEST(Thread, ReportsStillActiveThenTheBodysCode) {
  ps::event go(true, false);
  ps::thread t([&] {
    go.wait();
    return 7u;
  });
  EXPECT_EQ(t.exit_code(), ps::still_active);
  EXPECT_TRUE(t.running());
  EXPECT_EQ(t.join(30), wait_result::timed_out);
  go.set();
  EXPECT_EQ(t.join(), wait_result::signalled);
  EXPECT_EQ(t.exit_code(), 7u);
  EXPECT_FALSE(t.running());
}

TEST(Thread, MayBeDroppedWhileItRuns) {
  auto go = std::make_shared<ps::event>(true, false);
  auto done = std::make_shared<ps::event>(true, false);
  {
    ps::thread t([go, done] {
      go->wait();
      done->set();
      return 0u;
    });
  }
  go->set();
  EXPECT_EQ(done->wait(5000), wait_result::signalled);
}

// ---- Events ------------------------------------------------------------------

// One set() on an event with two waiters: an auto-reset event lets one
// through and is reset again; a manual-reset one lets both through and stays set.
TEST(Event, SetReleasesOneOrAllWaiters) {
  struct row {
    bool manual;
    int passed;
    wait_result after;
  };
  for (const row& r : {row{false, 1, wait_result::timed_out}, row{true, 2, wait_result::signalled}}) {
    SCOPED_TRACE(r.manual ? "manual reset" : "auto reset");
    ps::event ev(r.manual, false);
    auto waiter = [&] { return ev.wait(300) == wait_result::signalled ? 1u : 0u; };
    ps::thread a(waiter), b(waiter);
    ev.set();
    ASSERT_EQ(a.join(5000), wait_result::signalled);
    ASSERT_EQ(b.join(5000), wait_result::signalled);
    EXPECT_EQ(int(a.exit_code() + b.exit_code()), r.passed);
    EXPECT_EQ(ev.wait(0), r.after);
  }
}

TEST(Event, InitiallySetAndReset) {
  ps::event ev(true, true);
  EXPECT_EQ(ev.wait(0), wait_result::signalled);
  ev.reset();
  EXPECT_EQ(ev.wait(0), wait_result::timed_out);
}

// ---- Semaphores --------------------------------------------------------------

TEST(Semaphore, ReleasePastMaximumIsRefused) {
  ps::semaphore s(1, 2);
  EXPECT_FALSE(s.release(2));  // 1 + 2 > 2: nothing added
  EXPECT_TRUE(s.release(1));
  EXPECT_FALSE(s.release(1));
  EXPECT_FALSE(s.release(0));
  EXPECT_EQ(s.wait(0), wait_result::signalled);
  EXPECT_EQ(s.wait(0), wait_result::signalled);
  EXPECT_EQ(s.wait(0), wait_result::timed_out);
}

TEST(Semaphore, TimedWaitEndsAfterItsTimeOrARelease) {
  ps::semaphore s(0, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.wait(50), wait_result::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  ps::thread t([&] { return s.wait(5000) == wait_result::signalled ? 1u : 0u; });
  EXPECT_TRUE(s.release());
  ASSERT_EQ(t.join(5000), wait_result::signalled);
  EXPECT_EQ(t.exit_code(), 1u);
}

TEST(NamedSemaphore, SecondCreateFindsTheSameObject) {
  auto first = ps::create_named_semaphore("FileStore-test", 1, 1);
  ASSERT_TRUE(first.sem);
  EXPECT_FALSE(first.already_existed);

  auto second = ps::create_named_semaphore("FileStore-test", 5, 10);
  EXPECT_TRUE(second.already_existed);
  EXPECT_EQ(second.sem, first.sem);
  EXPECT_FALSE(second.sem->release());  // still the first one's maximum of 1

  EXPECT_EQ(ps::open_named_semaphore("FileStore-test"), first.sem);
  EXPECT_EQ(ps::open_named_semaphore("filestore-test"), nullptr);
  EXPECT_EQ(ps::open_named_semaphore("Unknown-test"), nullptr);
}

TEST(NamedSemaphore, TheNameIsFreeOnceTheLastHolderLetsGo) {
  auto first = ps::create_named_semaphore("Probe-test", 1, 1);
  ASSERT_EQ(first.sem->wait(0), wait_result::signalled);  // taken, then let go while taken
  first.sem.reset();
  EXPECT_EQ(ps::open_named_semaphore("Probe-test"), nullptr);
  auto again = ps::create_named_semaphore("Probe-test", 1, 1);
  EXPECT_FALSE(again.already_existed);
  EXPECT_EQ(again.sem->wait(0), wait_result::signalled);  // a fresh one, not the taken one
}

}  // namespace
