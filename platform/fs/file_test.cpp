#include "platform/fs/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

namespace {

namespace fs = platform::fs;

class File : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tarvel-file-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    path_ = dir_ + "/a.dqx";
  }
  void TearDown() override {
    fs::set_io_fault_hook(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, path_;
};

TEST_F(File, PositionalWritesAndReads) {
  fs::file_error e;
  fs::file f = fs::file::open(path_, fs::access::read_write, fs::share::none, fs::disposition::create_always, &e);
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(e, fs::file_error::none);
  ASSERT_TRUE(f.write_exact(10, "tail", 4));
  ASSERT_TRUE(f.write_exact(0, "head", 4));
  EXPECT_EQ(f.size(), 14);
  char buf[20] = {};
  EXPECT_EQ(f.read_at(10, buf, 20), 4);  // short at the end
  EXPECT_STREQ(buf, "tail");
  EXPECT_FALSE(f.read_exact(12, buf, 4));
  ASSERT_TRUE(f.truncate(4));
  EXPECT_EQ(f.size(), 4);
}

struct sharing_case {
  fs::share first;
  fs::share second;
  bool second_opens;
};

TEST_F(File, SharingRulesBetweenHandles) {
  const sharing_case cases[] = {
      {fs::share::none, fs::share::read_write, false},   // a writer holds it
      {fs::share::read_write, fs::share::none, false},   // a reader holds it
      {fs::share::read, fs::share::read_write, true},    // two readers
      {fs::share::none, fs::share::none, false},
  };
  { fs::file make = fs::file::open(path_, fs::access::write, fs::share::none, fs::disposition::create_always); }
  for (const sharing_case& c : cases) {
    fs::file a = fs::file::open(path_, fs::access::read_write, c.first, fs::disposition::open_existing);
    ASSERT_TRUE(a.is_open());
    fs::file_error e;
    fs::file b = fs::file::open(path_, fs::access::read_write, c.second, fs::disposition::open_existing, &e);
    EXPECT_EQ(b.is_open(), c.second_opens);
    if (!c.second_opens) {
      EXPECT_EQ(e, fs::file_error::sharing_violation);
    }
  }
  // Once released, it opens.
  fs::file again = fs::file::open(path_, fs::access::read_write, fs::share::none, fs::disposition::open_existing);
  EXPECT_TRUE(again.is_open());
}

TEST_F(File, BusyFileIsNotEmptiedByCreateAlways) {
  fs::file a = fs::file::open(path_, fs::access::write, fs::share::none, fs::disposition::create_always);
  ASSERT_TRUE(a.write_exact(0, "keep", 4));
  fs::file_error e;
  fs::file b = fs::file::open(path_, fs::access::write, fs::share::none, fs::disposition::create_always, &e);
  EXPECT_FALSE(b.is_open());
  EXPECT_EQ(a.size(), 4);
}

// A handle that stays open gives up its lock and takes it again: others
// open the file between, and a reader holding it makes the lock fail
// without changing anything.
TEST_F(File, AnOpenHandleGivesUpAndTakesItsLockAgain) {
  fs::file a = fs::file::open(path_, fs::access::read_write, fs::share::none, fs::disposition::create_always);
  ASSERT_TRUE(a.is_open());
  a.unlock();
  {
    fs::file reader = fs::file::open(path_, fs::access::read, fs::share::read_write, fs::disposition::open_existing);
    ASSERT_TRUE(reader.is_open());
    EXPECT_FALSE(a.lock(fs::share::none));
    EXPECT_TRUE(a.lock(fs::share::read));  // two readers share
    a.unlock();
  }
  ASSERT_TRUE(a.lock(fs::share::none));
  fs::file_error e;
  fs::file b = fs::file::open(path_, fs::access::read, fs::share::read_write, fs::disposition::open_existing, &e);
  EXPECT_FALSE(b.is_open());
  EXPECT_EQ(e, fs::file_error::sharing_violation);
  EXPECT_TRUE(a.write_exact(0, "kept", 4));
  EXPECT_TRUE(a.linked());
  // Replaced under its name: the handle's file has no name any more.
  { fs::file other = fs::file::open(dir_ + "/b.dqx", fs::access::write, fs::share::none, fs::disposition::create_always); }
  ASSERT_EQ(std::rename((dir_ + "/b.dqx").c_str(), path_.c_str()), 0);
  EXPECT_FALSE(a.linked());
  a.close();
  EXPECT_FALSE(a.lock(fs::share::none));  // no handle
  EXPECT_FALSE(a.linked());
}

TEST_F(File, AnotherProcessSeesTheLock) {
  fs::file a = fs::file::open(path_, fs::access::write, fs::share::none, fs::disposition::create_always);
  ASSERT_TRUE(a.is_open());
  const pid_t pid = fork();
  if (pid == 0) {
    fs::file_error e;
    fs::file b = fs::file::open(path_, fs::access::read, fs::share::read_write, fs::disposition::open_existing, &e);
    _exit(!b.is_open() && e == fs::file_error::sharing_violation ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(File, ErrorsAndInjectedFaults) {
  fs::file_error e;
  EXPECT_FALSE(fs::file::open(dir_ + "/missing", fs::access::read, fs::share::read, fs::disposition::open_existing, &e).is_open());
  EXPECT_EQ(e, fs::file_error::not_found);
  { fs::file make = fs::file::open(path_, fs::access::write, fs::share::none, fs::disposition::create_always); }
  EXPECT_FALSE(fs::file::open(path_, fs::access::write, fs::share::none, fs::disposition::create_new, &e).is_open());
  EXPECT_EQ(e, fs::file_error::exists);

  fs::set_io_fault_hook([](const char* op, const std::string&) { return std::strcmp(op, "write") == 0 ? ENOSPC : 0; });
  fs::file f = fs::file::open(path_, fs::access::write, fs::share::none, fs::disposition::open_existing);
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(f.write_at(0, "x", 1), -1);
  fs::set_io_fault_hook([](const char* op, const std::string&) { return std::strcmp(op, "open") == 0 ? EACCES : 0; });
  EXPECT_FALSE(fs::file::open(path_, fs::access::read, fs::share::read, fs::disposition::open_existing, &e).is_open());
  EXPECT_EQ(e, fs::file_error::access_denied);
}

// Only regular files open: a FIFO, a folder or a device is refused at once
// (never waited on) as a file that cannot be opened, and nothing is made
// or emptied.
TEST_F(File, OnlyRegularFilesOpenAndNothingElseIsWaitedOn) {
  const std::string fifo = dir_ + "/pipe.dqx";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_ + "/folder.dqx";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  struct open_case {
    std::string path;
    fs::access a;
    fs::share s;
    fs::disposition d;
  };
  const open_case cases[] = {
      {fifo, fs::access::read, fs::share::read_write, fs::disposition::open_existing},
      {fifo, fs::access::read_write, fs::share::none, fs::disposition::open_existing},
      {fifo, fs::access::write, fs::share::none, fs::disposition::create_always},
      {fifo, fs::access::read_write, fs::share::none, fs::disposition::open_always},
      {folder, fs::access::read, fs::share::read_write, fs::disposition::open_existing},
      {"/dev/null", fs::access::read, fs::share::read_write, fs::disposition::open_existing},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.path + " access " + std::to_string(int(c.a)) + " disposition " + std::to_string(int(c.d)));
    auto opened = std::async(std::launch::async, [&c] {
      fs::file_error e = fs::file_error::none;
      const bool open = fs::file::open(c.path, c.a, c.s, c.d, &e).is_open();
      return std::make_pair(open, e);
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // It waits for the other end: give it one so that the test can end.
      const int w = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      ADD_FAILURE() << "the open waited for the other end of the FIFO";
      opened.wait();
      if (w >= 0) ::close(w);
      continue;
    }
    const auto [open, e] = opened.get();
    EXPECT_FALSE(open);
    EXPECT_EQ(e, fs::file_error::access_denied);
  }
  struct stat st{};
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::string text;
  EXPECT_FALSE(fs::read_whole_file(fifo, text));
  EXPECT_FALSE(fs::read_whole_file(folder, text));
}

TEST_F(File, WholeFileReadHonoursItsLimit) {
  { fs::file f = fs::file::open(path_, fs::access::write, fs::share::none, fs::disposition::create_always);
    f.write_exact(0, "0123456789", 10); }
  std::string text;
  ASSERT_TRUE(fs::read_whole_file(path_, text));
  EXPECT_EQ(text, "0123456789");
  ASSERT_TRUE(fs::read_whole_file(path_, text, 4));
  EXPECT_EQ(text, "0123");
  EXPECT_FALSE(fs::read_whole_file(dir_ + "/none", text));
}

// A whole-file read of outside input takes only a regular file within its
// limit, and says why it refused one.
TEST_F(File, RegularFileReadRefusesWhatIsNoFileOrTooLarge) {
  { fs::file f = fs::file::open(path_, fs::access::write, fs::share::none, fs::disposition::create_always);
    f.write_exact(0, "0123456789", 10); }
  std::string text, why;
  ASSERT_TRUE(fs::read_regular_file(path_, text, 10, &why)) << why;
  EXPECT_EQ(text, "0123456789");
  EXPECT_FALSE(fs::read_regular_file(path_, text, 9, &why));
  EXPECT_EQ(why, "10 bytes, more than the 9 a file of its kind holds");
  const std::string fifo = dir_ + "/pipe.sim";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {fifo, std::string("/dev/zero"), dir_}) {
    EXPECT_FALSE(fs::read_regular_file(p, text, 1 << 20, &why)) << p;
    EXPECT_EQ(why, "not a regular file") << p;
  }
  EXPECT_FALSE(fs::read_regular_file(dir_ + "/none", text, 10, &why));
  EXPECT_EQ(why, std::strerror(ENOENT));
}

// A replacement is made under a new name beside its target and takes the
// target's name only at its commit: until then, and when a write or the
// rename fails, the target keeps its bytes and nothing is left behind.
TEST_F(File, AReplacementTakesItsTargetsNameOnlyWhenCommitted) {
  auto entries = [this] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) n += e.path().filename() != "a.dqx";
    return n;
  };
  {
    fs::replacement r(path_);
    ASSERT_TRUE(r.is_open());
    ASSERT_TRUE(r.out().write_exact(0, "new", 3));
    EXPECT_FALSE(std::filesystem::exists(path_)) << "not there before the commit";
    ASSERT_TRUE(r.commit());
  }
  std::string text;
  ASSERT_TRUE(fs::read_whole_file(path_, text));
  EXPECT_EQ(text, "new");
  EXPECT_EQ(entries(), 0u);
  {
    fs::replacement r(path_);
    ASSERT_TRUE(r.out().write_exact(0, "half", 4));
  }  // never committed
  ASSERT_TRUE(fs::read_whole_file(path_, text));
  EXPECT_EQ(text, "new");
  EXPECT_EQ(entries(), 0u);
  for (const char* failing : {"write", "rename"}) {
    SCOPED_TRACE(failing);
    fs::set_io_fault_hook([failing](const char* op, const std::string&) {
      return std::strcmp(op, failing) == 0 ? ENOSPC : 0;
    });
    fs::replacement r(path_);
    const bool written = r.out().write_exact(0, "other", 5);
    EXPECT_FALSE(written && r.commit());
    fs::set_io_fault_hook(nullptr);
    r.abandon();
    ASSERT_TRUE(fs::read_whole_file(path_, text));
    EXPECT_EQ(text, "new");
    EXPECT_EQ(entries(), 0u);
  }
}

}  // namespace
