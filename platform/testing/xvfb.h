// For tests of the display presenter: a virtual X display server of the
// test's own (Xvfb on a display number it picks itself), and the person at
// it: xdotool for mouse and keys, ImageMagick's `import` for pictures of the
// screen, and the window manager's close request sent with Xlib.
#pragma once
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace platform::testing {

// True when the program is on the PATH.
inline bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

class xvfb {
 public:
  // Starts the server; `name()` is empty when it did not start.
  xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[1], 3);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display number when it is ready.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && poll(&p, 1, 100) >= 0) {
      char c;
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
    if (const char* wm = std::getenv("TARVEL_TEST_WM"); wm && *wm && !name_.empty()) start_window_manager(wm);
  }
  ~xvfb() { stop(); }

  // The window manager the display runs ($TARVEL_TEST_WM names one, such
  // as openbox), or empty for a bare display.
  const std::string& window_manager() const { return wm_name_; }
  xvfb(const xvfb&) = delete;
  xvfb& operator=(const xvfb&) = delete;

  const std::string& name() const { return name_; }

  // Ends the server (as when the display goes away under a program).
  void stop() {
    if (wm_pid_ > 0) {
      kill(wm_pid_, SIGTERM);
      for (int i = 0; i < 100 && waitpid(wm_pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (waitpid(wm_pid_, nullptr, WNOHANG) == 0) {
        kill(wm_pid_, SIGKILL);
        waitpid(wm_pid_, nullptr, 0);
      }
      wm_pid_ = -1;
    }
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  // Runs a shell command with DISPLAY set to this server; its standard
  // output, trimmed of the last line break.
  std::string run(const std::string& command) const {
    const std::string full = "DISPLAY=" + name_ + " " + command;
    std::string out;
    if (FILE* f = popen(full.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // The id of the visible window with exactly this title, waiting up to
  // `timeout_ms` for it; 0 when there is none.
  // A window other than `other` when one is given.
  unsigned long find_window(const std::string& title, int timeout_ms = 5000, unsigned long other = 0) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const std::string out = run("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | grep -vx '" +
                                  std::to_string(other) + "' | head -1");
      if (!out.empty()) return std::stoul(out);
      if (std::chrono::steady_clock::now() >= end) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Waits up to `timeout_ms` until the window is no longer shown.
  bool wait_gone(unsigned long window, int timeout_ms = 5000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const std::string out = "\n" + run("xdotool search --onlyvisible --name '.*' 2>/dev/null") + "\n";
      if (out.find("\n" + std::to_string(window) + "\n") == std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // A press of the window's close button: with a window manager running,
  // the request to close it goes to the window manager (which asks the
  // window); on a bare display the WM_DELETE_WINDOW request a window
  // manager would send goes to the window itself.
  bool send_close(unsigned long window) const {
    Display* d = XOpenDisplay(name_.c_str());
    if (!d) return false;
    // A window that is gone is an error of the request, not the end of the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (!wm_name_.empty()) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = window;
      e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = CurrentTime;
      e.xclient.data.l[1] = 2;  // from a pager or a person's tool
      const bool ok = XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
                                 &e) != 0;
      XSync(d, False);
      XCloseDisplay(d);
      return ok;
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    const bool ok = XSendEvent(d, window, False, NoEventMask, &e) != 0;
    XSync(d, False);
    XCloseDisplay(d);
    return ok;
  }

 private:
  // Starts the window manager on the display and waits until it has taken
  // the screen (it names itself on the root window, as window managers do).
  void start_window_manager(const std::string& wm) {
    wm_pid_ = fork();
    if (wm_pid_ == 0) {
      setpgid(0, 0);
      setenv("DISPLAY", name_.c_str(), 1);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp(wm.c_str(), wm.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    Display* d = XOpenDisplay(name_.c_str());
    if (!d) return;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format, &items,
                             &after, &data) == Success &&
          data) {
        XFree(data);
        if (items > 0) {
          wm_name_ = wm;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    XCloseDisplay(d);
    // Let it finish taking the screen before windows come.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  pid_t pid_ = -1;
  pid_t wm_pid_ = -1;
  std::string name_;
  std::string wm_name_;
};

}  // namespace platform::testing
