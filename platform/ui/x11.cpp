// The display presenter over Xlib: each visible top-level window of the
// window system is a window of the X display showing the picture the
// window system composed for it; what a person does there is posted to the
// windows as messages. All Xlib calls happen on one thread of this file:
// the window system only queues what is to be done and wakes it.
//
// When the connection to the display breaks (the X server ends), Xlib
// calls the I/O error handler on that thread. The handler tells the ui
// thread and never returns, so that Xlib does not end the process: the
// program shuts down the normal way, headless from then on.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/gdi/gdi.h"
#include "platform/text/text.h"
#include "platform/trace/trace.h"
#include "platform/ui/presenter.h"
#include "platform/ui/resources.h"

namespace platform::ui::detail {

namespace {

constexpr auto double_click_time = std::chrono::milliseconds(500);

// Virtual-key codes of the keys the program knows.
uint16_t virtual_key(KeySym k) {
  if (k >= XK_a && k <= XK_z) return uint16_t('A' + (k - XK_a));
  if (k >= XK_A && k <= XK_Z) return uint16_t('A' + (k - XK_A));
  if (k >= XK_0 && k <= XK_9) return uint16_t('0' + (k - XK_0));
  if (k >= XK_F1 && k <= XK_F24) return uint16_t(0x70 + (k - XK_F1));
  switch (k) {
    case XK_BackSpace: return 0x08;
    case XK_Tab: case XK_ISO_Left_Tab: return 0x09;
    case XK_Return: case XK_KP_Enter: return 0x0D;
    case XK_Escape: return 0x1B;
    case XK_space: return 0x20;
    case XK_Prior: return 0x21;
    case XK_Next: return 0x22;
    case XK_End: return 0x23;
    case XK_Home: return 0x24;
    case XK_Left: return 0x25;
    case XK_Up: return 0x26;
    case XK_Right: return 0x27;
    case XK_Down: return 0x28;
    case XK_Insert: return 0x2D;
    case XK_Delete: return 0x2E;
    default: return 0;
  }
}

class x11_presenter;
x11_presenter* the_presenter = nullptr;

int on_io_error(Display*);
int on_error(Display*, XErrorEvent* e) {
  platform::trace::linef("display: X error %d (request %d)", int(e->error_code), int(e->request_code));
  return 0;
}

class x11_presenter final : public presenter {
 public:
  explicit x11_presenter(Display* d) : dpy_(d) {
    screen_ = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen_);
    visual_ = DefaultVisual(dpy_, screen_);
    depth_ = DefaultDepth(dpy_, screen_);
    wm_protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    wm_delete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    net_wm_name_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
    net_wm_icon_ = XInternAtom(dpy_, "_NET_WM_ICON", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
    thread_ = std::thread([this] { run(); });
    thread_.detach();  // lives as long as the process
  }

  // ---- called by the window system (any thread) ----

  void show(hwnd w, const placement& p) override {
    queue([this, w, p] { do_show(w, p); });
  }
  void hide(hwnd w) override {
    queue([this, w] { do_hide(w); });
  }
  void destroyed(hwnd w) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      frames_.erase(w);
    }
    queue([this, w] { do_destroy(w); });
  }
  void set_title(hwnd w, const std::string& title) override {
    queue([this, w, title] {
      auto it = wins_.find(w);
      if (it == wins_.end()) return;
      it->second.p.title = title;
      put_title(it->second);
    });
  }
  void move(hwnd w, const rect& r) override {
    queue([this, w, r] { do_move(w, r); });
  }
  void present(hwnd w, frame f) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      frames_[w] = std::move(f);
    }
    poke();
  }
  void tray_changed() override {
    queue([this] {
      for (auto& [h, w] : wins_) put_title(w);
    });
  }
  bool alive() const override { return alive_; }

  // The connection broke: on the display's thread, never returns.
  [[noreturn]] void lost() {
    alive_ = false;
    std::fprintf(stderr, "display: the connection to the display was lost; Tarvel closes headless\n");
    std::fflush(stderr);
    platform::trace::line("display: the connection to the display was lost");
    display_lost();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

 private:
  struct win {
    hwnd h = nullptr;
    Window x = 0;
    GC gc = nullptr;
    placement p;
    bool want_visible = false;
    bool mapped = false;
    bool iconic = false;      // hidden into the tray: iconified rather than withdrawn
    int width = 0, height = 0;  // the X window's size as last set or told
    int root_x = 0, root_y = 0;
    frame f;                  // what it shows
  };

  void queue(std::function<void()> op) {
    if (!alive_) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ops_.push_back(std::move(op));
    }
    poke();
  }
  void poke() {
    if (wake_[1] >= 0) {
      const char c = 1;
      [[maybe_unused]] const ssize_t n = write(wake_[1], &c, 1);
    }
  }

  // ---- on the display's thread ----

  void run() {
    // A write to a display that has gone must fail (and reach the I/O
    // error handler) rather than end the process with SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
      if (XPending(dpy_) == 0) {
        pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        poll(fds, wake_[0] >= 0 ? 2 : 1, 500);
      }
      char buf[64];
      while (wake_[0] >= 0 && read(wake_[0], buf, sizeof buf) > 0) {
      }
      std::deque<std::function<void()>> ops;
      std::map<hwnd, frame> frames;
      {
        std::lock_guard<std::mutex> lk(mu_);
        ops.swap(ops_);
        frames.swap(frames_);
      }
      for (auto& op : ops) op();
      for (auto& [h, f] : frames) {
        auto it = wins_.find(h);
        if (it == wins_.end()) continue;
        it->second.f = std::move(f);
        fit(it->second);
        put_frame(it->second);
      }
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        handle(e);
      }
      XFlush(dpy_);
    }
  }

  win* by_x(Window x) {
    auto it = x_to_h_.find(x);
    if (it == x_to_h_.end()) return nullptr;
    auto w = wins_.find(it->second);
    return w == wins_.end() ? nullptr : &w->second;
  }

  // The shown window of a window or of the nearest top-level above it.
  win* owner_win(hwnd h) {
    for (int depth = 0; h && depth < 32; ++depth) {
      auto it = wins_.find(h);
      if (it != wins_.end()) return &it->second;
      h = parent(h);
    }
    return nullptr;
  }
  Window x_of(hwnd h) {
    win* w = owner_win(h);
    return w ? w->x : 0;
  }

  std::string shown_title(const win& w) {
    std::string t = w.p.title;
    const tray_state tr = tray();
    if (tr.present && tr.data.owner == w.h) {
      t += " [tray: " + tr.data.tip;
      if (tr.data.icon != 0) t += ", icon " + std::to_string(tr.data.icon);
      t += "]";
    }
    return t;
  }

  void put_title(win& w) {
    if (!w.x) return;
    if (w.p.popup_menu) {  // not shown: it names the window for tools and tests
      XStoreName(dpy_, w.x, "Tarvel menu");
      return;
    }
    const std::string t = shown_title(w);
    XStoreName(dpy_, w.x, t.c_str());  // the single-byte code page is Latin-1 here
    const std::string u = platform::text::to_utf8(t);
    XChangeProperty(dpy_, w.x, net_wm_name_, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(u.data()), int(u.size()));
  }

  // The program's icon (its picture icon101 of the program folder) for the
  // window manager to show with the window: width, height, then ARGB rows.
  void put_icon(Window x) {
    static const std::vector<long> icon = [] {
      std::vector<long> v;
      const platform::gdi::surface_ptr s =
          platform::gdi::read_bmp(platform::fs::program_folder() + "pictures/icon101.bmp");
      if (!s) return v;
      v.push_back(s->width());
      v.push_back(s->height());
      for (int y = 0; y < s->height(); ++y)
        for (int x = 0; x < s->width(); ++x) {
          const platform::gdi::colour c = s->pixel(x, y);
          v.push_back(long(0xFF000000u | (uint32_t(platform::gdi::red_of(c)) << 16) |
                           (uint32_t(platform::gdi::green_of(c)) << 8) | uint32_t(platform::gdi::blue_of(c))));
        }
      return v;
    }();
    if (icon.empty()) return;
    XChangeProperty(dpy_, x, net_wm_icon_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(icon.data()), int(icon.size()));
  }

  void do_show(hwnd h, const placement& p) {
    win& w = wins_[h];
    w.h = h;
    const bool fresh = !w.x;
    w.p = p;
    w.want_visible = true;
    if (fresh) {
      w.width = std::max(p.r.width(), 1);
      w.height = std::max(p.r.height(), 1);
      w.root_x = p.r.left;
      w.root_y = p.r.top;
      // A dialog's place is counted from its owner's client area.
      if (p.owner && !p.popup_menu)
        if (win* o = owner_win(p.owner)) {
          w.root_x = o->root_x + p.r.left;
          w.root_y = o->root_y + o->f.bar_height + p.r.top;
          post_message(h, msg_present_moved, 0, point(w.root_x, w.root_y));
        }
      XSetWindowAttributes a{};
      a.background_pixel = 0xC0C0C0;
      a.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     PointerMotionMask | StructureNotifyMask | FocusChangeMask;
      a.override_redirect = p.popup_menu ? True : False;
      w.x = XCreateWindow(dpy_, root_, w.root_x, w.root_y, unsigned(w.width), unsigned(w.height), 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWBackPixel | CWEventMask | CWOverrideRedirect, &a);
      w.gc = XCreateGC(dpy_, w.x, 0, nullptr);
      x_to_h_[w.x] = h;
      if (!p.popup_menu) {
        Atom protocols[] = {wm_delete_};
        XSetWMProtocols(dpy_, w.x, protocols, 1);
        if (Window owner = p.owner ? x_of(p.owner) : 0) XSetTransientForHint(dpy_, w.x, owner);
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = USPosition | PPosition;
        hints->x = w.root_x;
        hints->y = w.root_y;
        XSetWMNormalHints(dpy_, w.x, hints);
        XFree(hints);
        put_icon(w.x);
        XClassHint cls{const_cast<char*>("tarvel"), const_cast<char*>("Tarvel")};
        XSetClassHint(dpy_, w.x, &cls);
        XWMHints* wm = XAllocWMHints();
        wm->flags = InputHint;
        wm->input = True;
        XSetWMHints(dpy_, w.x, wm);
        XFree(wm);
        if (p.frameless) {
          // The window manager's hints of the usual form: no decorations.
          const long motif[5] = {2 /* decorations given */, 0, 0 /* none */, 0, 0};
          const Atom hints = XInternAtom(dpy_, "_MOTIF_WM_HINTS", False);
          XChangeProperty(dpy_, w.x, hints, hints, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(motif), 5);
        }
      }
    }
    put_title(w);
    w.iconic = false;
    if (p.popup_menu && std::find(menu_stack_.begin(), menu_stack_.end(), h) == menu_stack_.end())
      menu_stack_.push_back(h);
    XMapRaised(dpy_, w.x);
  }

  void do_hide(hwnd h) {
    auto it = wins_.find(h);
    if (it == wins_.end()) return;
    win& w = it->second;
    w.want_visible = false;
    forget_menu(h);
    const tray_state t = tray();
    if (t.present && t.data.owner == h) {
      // Into the tray: the window stays on the desktop as an icon whose
      // title shows the tray icon; restoring it is a double-click there.
      w.iconic = true;
      put_title(w);
      XIconifyWindow(dpy_, w.x, screen_);
    } else {
      XUnmapWindow(dpy_, w.x);
      if (!w.p.popup_menu) {
        XEvent e{};  // tell a window manager the window is withdrawn
        e.xunmap.type = UnmapNotify;
        e.xunmap.event = root_;
        e.xunmap.window = w.x;
        XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
      }
    }
  }

  void do_destroy(hwnd h) {
    auto it = wins_.find(h);
    if (it == wins_.end()) return;
    if (it->second.gc) XFreeGC(dpy_, it->second.gc);
    x_to_h_.erase(it->second.x);
    XDestroyWindow(dpy_, it->second.x);
    if (pressed_ == h) pressed_ = nullptr;
    forget_menu(h);
    wins_.erase(it);
  }

  void forget_menu(hwnd h) { menu_stack_.erase(std::remove(menu_stack_.begin(), menu_stack_.end(), h), menu_stack_.end()); }

  void do_move(hwnd h, const rect& r) {
    auto it = wins_.find(h);
    if (it == wins_.end()) return;
    win& w = it->second;
    w.p.r = r;
    const int width = std::max(r.width(), 1), height = std::max(r.height() + w.f.bar_height, 1);
    if (r.left != w.root_x || r.top != w.root_y || width != w.width || height != w.height) {
      w.root_x = r.left;
      w.root_y = r.top;
      w.width = width;
      w.height = height;
      XMoveResizeWindow(dpy_, w.x, r.left, r.top, unsigned(width), unsigned(height));
    }
  }

  // The X window takes the size of its picture.
  void fit(win& w) {
    if (w.f.width == w.width && w.f.height == w.height) return;
    w.width = w.f.width;
    w.height = w.f.height;
    XResizeWindow(dpy_, w.x, unsigned(w.width), unsigned(w.height));
  }

  void put_frame(win& w) {
    if (!w.x || w.f.pixels.empty() || depth_ < 24) return;
    XImage* img = XCreateImage(dpy_, visual_, unsigned(depth_), ZPixmap, 0,
                               reinterpret_cast<char*>(w.f.pixels.data()), unsigned(w.f.width),
                               unsigned(w.f.height), 32, 0);
    if (!img) return;
    XPutImage(dpy_, w.x, w.gc, img, 0, 0, 0, 0, unsigned(w.f.width), unsigned(w.f.height));
    img->data = nullptr;  // the pixels are the frame's
    XDestroyImage(img);
  }

  bool menus_open() const { return !menu_stack_.empty(); }

  // The deepest visible child at a point of a window's client area, with
  // the point in its own client area.
  static hwnd child_at(hwnd h, int& x, int& y) {
    for (int depth = 0; depth < 32; ++depth) {
      hwnd hit = nullptr;
      const std::vector<hwnd> kids = children(h);
      for (auto it = kids.rbegin(); it != kids.rend() && !hit; ++it) {
        if (!(style(*it) & ws_child) || !is_visible(*it)) continue;
        const rect r = window_rect(*it);
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
          hit = *it;
          x -= r.left;
          y -= r.top;
        }
      }
      if (!hit) return h;
      h = hit;
    }
    return h;
  }

  static lparam point(int x, int y) { return lparam(makelong(uint16_t(int16_t(x)), uint16_t(int16_t(y)))); }

  // Input is for windows that take it: not while a modal dialog disables them.
  static bool takes_input(hwnd h) { return is_window(h) && is_enabled(h); }

  void handle(XEvent& e) {
    switch (e.type) {
      case Expose:
        if (e.xexpose.count == 0)
          if (win* w = by_x(e.xexpose.window)) put_frame(*w);
        return;
      case ConfigureNotify: {
        win* w = by_x(e.xconfigure.window);
        if (!w) return;
        int rx = e.xconfigure.x, ry = e.xconfigure.y;
        if (!e.xconfigure.send_event) {
          Window child;
          XTranslateCoordinates(dpy_, w->x, root_, 0, 0, &rx, &ry, &child);
        }
        if (rx != w->root_x || ry != w->root_y) {
          w->root_x = rx;
          w->root_y = ry;
          if (!w->p.popup_menu) post_message(w->h, msg_present_moved, 0, point(rx, ry));
        }
        if (e.xconfigure.width != w->width || e.xconfigure.height != w->height) {
          w->width = e.xconfigure.width;
          w->height = e.xconfigure.height;
          const int client_h = std::max(0, w->height - w->f.bar_height);
          if (!w->p.popup_menu)
            post_message(w->h, msg_present_size, 0, lparam(makelong(uint16_t(w->width), uint16_t(client_h))));
        }
        return;
      }
      case MapNotify:
        if (win* w = by_x(e.xmap.window)) {
          w->mapped = true;
          if (!w->want_visible && w->iconic) {
            // Restored from the icon: as a double-click on the tray icon.
            const tray_state t = tray();
            if (t.present && t.data.owner == w->h)
              post_message(w->h, t.data.callback_message, t.data.id, lparam(msg_lbuttondblclk));
          }
        }
        return;
      case UnmapNotify:
        if (win* w = by_x(e.xunmap.window)) {
          w->mapped = false;
          // Minimised by the window manager while the program shows it.
          if (w->want_visible && !w->p.popup_menu && takes_input(w->h))
            post_message(w->h, msg_syscommand, sc_minimize, 0);
        }
        return;
      case FocusIn:
        if (win* w = by_x(e.xfocus.window); w && !w->p.popup_menu && takes_input(w->h))
          post_message(w->h, msg_present_focus, 0, 0);
        return;
      case ClientMessage:
        if (e.xclient.message_type == wm_protocols_ && Atom(e.xclient.data.l[0]) == wm_delete_)
          if (win* w = by_x(e.xclient.window); w && takes_input(w->h))
            post_message(w->h, msg_syscommand, sc_close, 0);
        return;
      case ButtonPress:
      case ButtonRelease:
        button(e.xbutton, e.type == ButtonPress);
        return;
      case MotionNotify: {
        win* w = by_x(e.xmotion.window);
        if (!w || !takes_input(w->h)) return;
        int x = e.xmotion.x, y = e.xmotion.y - w->f.bar_height;
        if (y < 0) return;
        set_cursor_pos(e.xmotion.x_root, e.xmotion.y_root);
        hwnd to = pressed_ && is_window(pressed_) ? pressed_ : child_at(w->h, x, y);
        if (to == pressed_) {
          const rect s = screen_rect(to);
          x = e.xmotion.x_root - s.left;
          y = e.xmotion.y_root - s.top;
        }
        post_message(to, msg_mousemove, 0, point(x, y));
        return;
      }
      case KeyPress:
      case KeyRelease:
        key(e.xkey, e.type == KeyPress);
        return;
      default:
        return;
    }
  }

  void button(XButtonEvent& b, bool down) {
    win* w = by_x(b.window);
    if (!w) return;
    if (down && !w->p.popup_menu && menus_open()) {
      // A click beside an open menu closes it and goes no further.
      post_message(w->h, msg_present_menus_off, 0, 0);
      return;
    }
    if (!takes_input(w->h)) return;
    set_cursor_pos(b.x_root, b.y_root);
    if (b.y < w->f.bar_height) {
      if (!down || b.button != Button1) return;
      for (size_t i = 0; i < w->f.bar_items.size(); ++i)
        if (b.x >= w->f.bar_items[i].first && b.x < w->f.bar_items[i].second)
          post_message(w->h, msg_present_bar, i,
                       point(w->root_x + w->f.bar_items[i].first, w->root_y + w->f.bar_height));
      return;
    }
    int x = b.x, y = b.y - w->f.bar_height;
    hwnd to = child_at(w->h, x, y);
    if (b.button == Button4 || b.button == Button5) {
      if (!down) return;
      const int16_t delta = b.button == Button4 ? 120 : -120;
      post_message(to, msg_mousewheel, makelong(0, uint16_t(delta)), point(b.x_root, b.y_root));
      return;
    }
    if (b.button != Button1 && b.button != Button3) return;
    if (!down && pressed_ && is_window(pressed_)) {
      to = pressed_;
      const rect s = screen_rect(to);
      x = b.x_root - s.left;
      y = b.y_root - s.top;
    }
    uint32_t msg = 0;
    if (b.button == Button1) {
      msg = down ? msg_lbuttondown : msg_lbuttonup;
      if (down) {
        const auto now = std::chrono::steady_clock::now();
        if (to == last_click_ && now - last_click_time_ < double_click_time) {
          msg = msg_lbuttondblclk;
          last_click_ = nullptr;
        } else {
          last_click_ = to;
          last_click_time_ = now;
        }
      }
    } else {
      msg = down ? msg_rbuttondown : msg_rbuttonup;
    }
    pressed_ = down ? to : nullptr;
    post_message(to, msg, 0, point(x, y));
  }

  void key(XKeyEvent& k, bool down) {
    win* w = by_x(k.window);
    if (!w) return;
    char chars[16];
    KeySym sym = 0;
    const int n = XLookupString(&k, chars, sizeof chars, &sym, nullptr);
    const uint16_t vk = virtual_key(sym);
    if (!menu_stack_.empty()) {  // an open menu takes the keys
      if (down && vk) post_message(menu_stack_.back(), msg_keydown, vk, 0);
      return;
    }
    if (!takes_input(w->h)) return;
    lparam mods = 0;
    if (k.state & ShiftMask) mods |= accel_shift;
    if (k.state & ControlMask) mods |= accel_control;
    if (k.state & Mod1Mask) mods |= accel_alt;
    // Alt and a bar item's letter opens that menu.
    if (down && (mods & accel_alt) && vk)
      for (size_t i = 0; i < w->f.bar_keys.size() && i < w->f.bar_items.size(); ++i)
        if (w->f.bar_keys[i] == char(vk)) {
          post_message(w->h, msg_present_bar, i,
                       point(w->root_x + w->f.bar_items[i].first, w->root_y + w->f.bar_height));
          return;
        }
    // The keys go to the window with the focus when it is in this one.
    hwnd to = w->h;
    if (hwnd f = focus()) {
      for (hwnd p = f; p; p = (style(p) & ws_child) ? parent(p) : nullptr)
        if (p == w->h) {
          to = f;
          break;
        }
    }
    if (vk) post_message(to, down ? msg_keydown : msg_keyup, vk, mods);
    if (!down || (mods & (accel_control | accel_alt))) return;
    for (int i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(chars[i]);
      if (c == 0x0D || c == 0x1B || c == 0x09) continue;  // handled as keys
      post_message(to, msg_char, c, 0);
    }
  }

  Display* dpy_;
  int screen_ = 0;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  Atom wm_protocols_ = 0, wm_delete_ = 0, net_wm_name_ = 0, utf8_ = 0, net_wm_icon_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> alive_{true};
  std::mutex mu_;
  std::deque<std::function<void()>> ops_;  // under mu_
  std::map<hwnd, frame> frames_;          // under mu_: the newest picture of each window
  std::thread thread_;
  // The display thread's own.
  std::map<hwnd, win> wins_;
  std::map<Window, hwnd> x_to_h_;
  std::vector<hwnd> menu_stack_;  // the open menus, newest last
  hwnd pressed_ = nullptr;
  hwnd last_click_ = nullptr;
  std::chrono::steady_clock::time_point last_click_time_;
};

int on_io_error(Display*) {
  if (the_presenter) the_presenter->lost();
  return 0;
}

}  // namespace

std::unique_ptr<presenter> make_x11_presenter() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    platform::trace::line("display: the display named by DISPLAY does not open; running headless");
    return nullptr;
  }
  auto p = std::make_unique<x11_presenter>(d);
  the_presenter = p.get();
  return p;
}

}  // namespace platform::ui::detail
