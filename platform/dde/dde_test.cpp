#include "platform/dde/dde.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dde/client.h"
#include "platform/testing/pump.h"
#include "platform/testing/temp_folder.h"
#include "platform/ui/ui.h"

namespace dde = platform::dde;
namespace ui = platform::ui;
using namespace std::chrono_literals;

namespace {

// A server of "SVC" with topic "Top" in a runtime folder of the test's own;
// its callback answers the item "Item" with `value` in text format.
class Dde : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::reset();
    // Open to everyone, so that only the socket's own mode guards it.
    ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
    setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    server_ = std::make_unique<dde::server>([this](dde::transaction t, uint32_t format, uint64_t,
                                                   const std::string& s1, const std::string& s2) {
      EXPECT_EQ(std::this_thread::get_id(), ui_thread_) << "transactions run on the server's thread";
      ++calls_;
      switch (t) {
        case dde::transaction::connect: return dde::answer{s1 == "Top" && s2 == "SVC", {}};
        case dde::transaction::advise_start:
          if (format != dde::cf_text) return dde::answer{};
          server_->post_advise(s1, s2);
          return dde::answer{true, {}};
        case dde::transaction::advise_stop: return dde::answer{true, {}};
        default:
          if (format != dde::cf_text || s2 != "Item") return dde::answer{};
          return dde::answer{true, value_ + std::string(1, '\0')};
      }
    });
    ASSERT_TRUE(server_->ok());
    ASSERT_TRUE(server_->register_service("SVC"));
  }
  void TearDown() override {
    server_.reset();
    unsetenv("XDG_RUNTIME_DIR");
    ui::reset();
  }

  static void with_client(const std::function<void()>& body) { platform::testing::while_pumping(body); }

  platform::testing::temp_folder folder_;
  std::unique_ptr<dde::server> server_;
  std::thread::id ui_thread_ = std::this_thread::get_id();
  std::string value_ = "1.5\r\n2.5\r\n";
  std::atomic<int> calls_{0};
};

TEST_F(Dde, RequestsAndAdviseLoopsReachTheCallbackOnItsThread) {
  with_client([&] {
    dde::client c;
    EXPECT_FALSE(c.connect("SVC", "top", 2000)) << "topic names are exact";
    EXPECT_FALSE(c.connect("NONE", "Top", 2000));
    ASSERT_TRUE(c.connect("SVC", "Top", 2000)) << c.error();
    EXPECT_EQ(c.request("Item").value_or("<none>"), std::string("1.5\r\n2.5\r\n\0", 11));
    EXPECT_FALSE(c.request("Other").has_value());
    EXPECT_FALSE(c.request("Item", 2).has_value()) << "only text is offered";
    EXPECT_FALSE(c.advise_start("Item", 2));

    ASSERT_TRUE(c.advise_start("Item"));
    std::string item, data;
    ASSERT_TRUE(c.next_advise(item, data, 2000)) << "the loop's first data comes at once";
    EXPECT_EQ(item, "Item");
    value_ = "7\r\n";
    std::thread([&] { server_->post_advise("Top", "Item"); }).join();  // from any thread
    ASSERT_TRUE(c.next_advise(item, data, 2000));
    EXPECT_EQ(data, std::string("7\r\n\0", 4));
    server_->post_advise("Top", "Unadvised");
    ASSERT_TRUE(c.advise_stop("Item"));
    server_->post_advise("Top", "Item");
    EXPECT_FALSE(c.next_advise(item, data, 200)) << "no data after the loop stopped";
  });
}

TEST_F(Dde, TheSocketIsThisUsersAloneAndBadFramesEndOnlyTheirConversation) {
  const std::string path = dde::service_path("SVC");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  if (geteuid() == 0) {
    // A process of another user cannot connect.
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      _exit(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : (errno == EACCES ? 1 : 2));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "refused by the socket's permissions";
  }

  // A second live server cannot take the name; a stale file is replaced.
  dde::server other([](dde::transaction, uint32_t, uint64_t, const std::string&, const std::string&) {
    return dde::answer{};
  });
  EXPECT_FALSE(other.register_service("SVC"));

  with_client([&] {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const unsigned char junk[] = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
    ASSERT_EQ(write(fd, junk, sizeof junk), ssize_t(sizeof junk));
    char b;
    EXPECT_EQ(read(fd, &b, 1), 0) << "the server ends a conversation that sends no frame";
    close(fd);
    dde::client c;
    ASSERT_TRUE(c.connect("SVC", "Top", 2000));
    EXPECT_TRUE(c.request("Item").has_value());
  });
  server_.reset();
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the name goes with its server";
}

// A raw connection to the service's socket; -1 when it cannot be made.
int connect_raw(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

template <typename F>
bool eventually(F condition, std::chrono::milliseconds within = 3000ms) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!condition() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  return condition();
}

// Connection after connection from one user: at most 64 conversations are
// held, the others are closed at once, and a client still gets through
// once some have gone.
TEST_F(Dde, ConversationsAreCappedAndTheRestRefusedAtOnce) {
  const std::string path = dde::service_path("SVC");
  std::vector<int> held;
  for (int i = 0; i < 80; ++i) {
    const int fd = connect_raw(path);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
  }
  EXPECT_TRUE(eventually([&] { return server_->conversations() == 64 && server_->refused() == 16; }))
      << server_->conversations() << " held, " << server_->refused() << " refused";
  timeval wait{2, 0};
  setsockopt(held.back(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char b;
  EXPECT_EQ(read(held.back(), &b, 1), 0) << "a refused connection is closed";
  for (int fd : held) close(fd);
  EXPECT_TRUE(eventually([&] { return server_->conversations() == 0; }));
  with_client([&] {
    dde::client c;
    ASSERT_TRUE(c.connect("SVC", "Top", 2000)) << c.error();
    EXPECT_TRUE(c.request("Item").has_value());
  });
}

// With no descriptor left an accept fails and the connection stays queued:
// the server's thread waits before it tries again instead of spinning, and
// takes the connection once descriptors are free.
TEST_F(Dde, AnAcceptThatFailsForWantOfDescriptorsDoesNotSpin) {
  const std::string path = dde::service_path("SVC");
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;
  const int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit low = old;
  low.rlim_cur = rlim_t(probe + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  close(filler.back());
  filler.pop_back();
  const int client = connect_raw(path);  // the last free descriptor
  ASSERT_GE(client, 0);
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  std::this_thread::sleep_for(500ms);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  const double cpu_ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  EXPECT_LT(cpu_ms, 150) << "the server's thread spun on the failing accept";
  EXPECT_EQ(server_->conversations(), 0);
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(eventually([&] { return server_->conversations() == 1; }));
  close(client);
}

// Runs tarvel-dde with the test's runtime folder: exit status and output.
int tarvel_dde(const std::string& args, std::string& out) {
  FILE* p = popen((std::string("'" TARVEL_BIN_DIR "/tarvel-dde' ") + args + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Dde, TheCommandLineClientPrintsItemsAndSaysWhatFailed) {
  value_ = "21.5\r\n\xB0" "C\r\n";
  with_client([&] {
    const struct {
      std::string args;
      int status;
      std::string out;
    } runs[] = {
        {"-s SVC -t Top request Item", 0, "21.5\n\xC2\xB0" "C\n"},
        {"-s SVC -t Top request Item Item", 0, "[Item]\n21.5\n\xC2\xB0" "C\n[Item]\n21.5\n\xC2\xB0" "C\n"},
        {"-s SVC -t Top -n 1 advise Item", 0, "[Item]\n21.5\n\xC2\xB0" "C\n"},
        {"-s SVC -t Top request Other", 3, ""},
        {"-s SVC -t Wrong request Item", 1, ""},
        {"-s NONE request Item", 1, ""},
        {"-s SVC -t Top fetch Item", 2, ""},
        {"-s SVC", 2, ""},
    };
    for (const auto& r : runs) {
      std::string out;
      EXPECT_EQ(tarvel_dde(r.args, out), r.status) << r.args << "\n" << out;
      if (!r.out.empty()) {
        EXPECT_EQ(out, r.out) << r.args;
      }
    }
  });
}

}  // namespace
