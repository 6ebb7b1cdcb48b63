#include "platform/gdi/printer.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <cstdio>
#include <optional>

#include "platform/fs/fs.h"
#include "platform/gdi/font.h"
#include "platform/profile/profile.h"
#include "platform/text/text.h"
#include "platform/trace/trace.h"

extern char** environ;

namespace platform::gdi {

namespace {

constexpr int printer_dpi = 300;
constexpr int paper_width_mm = 210, paper_height_mm = 297;

// Runs a program with its arguments (no shell) and gives its exit status,
// or -1 when it could not be run.
int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A name handed to the queue tools: never taken for an option.
bool plain_queue_name(const std::string& name) {
  if (name.empty() || name[0] == '-') return false;
  for (unsigned char c : name)
    if (c < 0x21 || c == 0x7F || c == '/' || c == '#') return false;
  return true;
}

void set_colour(cairo_t* cr, colour c) {
  cairo_set_source_rgb(cr, red_of(c) / 255.0, green_of(c) / 255.0, blue_of(c) / 255.0);
}

// Replays one page's display list onto a Cairo context whose units are
// the printer's pixels.
class page_painter {
 public:
  page_painter(cairo_t* cr, const device_caps& caps, colour text, colour bk, int mode, point at,
               const std::optional<rect>& clip)
      : cr_(cr), measure_(caps), text_colour_(text), bk_colour_(bk), bk_mode_(mode), pos_(at) {
    measure_.set_recording(false);
    if (clip) {
      cairo_rectangle(cr_, clip->left, clip->top, clip->width(), clip->height());
      cairo_clip(cr_);
    }
  }

  void run(const std::vector<record>& records) {
    for (const record& r : records) step(r);
  }

 private:
  void stroke_with(const pen& p) {
    if (p.style == ps_null) return;
    const double w = std::max(1, p.width);
    cairo_set_line_width(cr_, w);
    static const double dash[] = {18, 6}, dot[] = {3, 3}, dashdot[] = {9, 6, 3, 6},
                        dashdotdot[] = {9, 3, 3, 3, 3, 3};
    double scaled[6];
    const double* pattern = nullptr;
    int n = 0;
    switch (p.style) {
      case ps_dash: pattern = dash; n = 2; break;
      case ps_dot: pattern = dot; n = 2; break;
      case ps_dashdot: pattern = dashdot; n = 4; break;
      case ps_dashdotdot: pattern = dashdotdot; n = 6; break;
      default: break;
    }
    for (int i = 0; i < n; ++i) scaled[i] = pattern[i] * w;
    cairo_set_dash(cr_, n ? scaled : nullptr, n, 0);
    set_colour(cr_, p.c);
    cairo_stroke(cr_);
  }
  void fill_with(const brush& b, bool keep) {
    if (b.style == bs_hollow) return;
    set_colour(cr_, b.c);
    keep ? cairo_fill_preserve(cr_) : cairo_fill(cr_);
  }

  void text(const record& r, point at, colour text_colour, int mode, uint32_t align) {
    measure_.select_font(r.font);
    const size extent = measure_.text_extent(r.text);
    const gdi::text_metrics m = measure_.text_metrics();
    const detail::sized_font f = detail::resolve(r.font);
    double x = at.x, base = at.y;
    if ((align & ta_center) == ta_center) x -= extent.cx / 2;
    else if (align & ta_right) x -= extent.cx;
    if ((align & ta_baseline) == ta_baseline) {
    } else if (align & ta_bottom) {
      base -= m.descent;
    } else {
      base += m.ascent;
    }
    if (mode == bk_opaque) {
      cairo_rectangle(cr_, x, base - m.ascent, extent.cx, m.height);
      set_colour(cr_, bk_colour_);
      cairo_fill(cr_);
    }
    cairo_select_font_face(cr_, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           f.face ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, f.em);
    set_colour(cr_, text_colour);
    cairo_move_to(cr_, x, base);
    cairo_show_text(cr_, platform::text::to_utf8(r.text).c_str());
    cairo_new_path(cr_);
  }

  void step(const record& r) {
    switch (r.kind) {
      case op::text_colour: text_colour_ = r.c; break;
      case op::bk_colour: bk_colour_ = r.c; break;
      case op::bk_mode: bk_mode_ = r.value; break;
      case op::clip:
        cairo_reset_clip(cr_);
        if (!(r.r == rect{})) {
          cairo_rectangle(cr_, r.r.left, r.r.top, r.r.width(), r.r.height());
          cairo_clip(cr_);
        }
        break;
      case op::move_to:
        if (!r.points.empty()) pos_ = r.points[0];
        break;
      case op::line_to:
        if (r.points.empty()) break;
        cairo_move_to(cr_, pos_.x + 0.5, pos_.y + 0.5);
        cairo_line_to(cr_, r.points[0].x + 0.5, r.points[0].y + 0.5);
        stroke_with(r.pen);
        pos_ = r.points[0];
        break;
      case op::rectangle: {
        const rect& b = r.r;
        cairo_rectangle(cr_, b.left + 0.5, b.top + 0.5, b.width() - 1, b.height() - 1);
        fill_with(r.brush, true);
        stroke_with(r.pen);
        cairo_new_path(cr_);
        break;
      }
      case op::ellipse: {
        const rect& b = r.r;
        if (b.width() <= 0 || b.height() <= 0) break;
        cairo_save(cr_);
        cairo_translate(cr_, (b.left + b.right) / 2.0, (b.top + b.bottom) / 2.0);
        cairo_scale(cr_, b.width() / 2.0, b.height() / 2.0);
        cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr_);
        fill_with(r.brush, true);
        stroke_with(r.pen);
        cairo_new_path(cr_);
        break;
      }
      case op::polygon:
        if (r.points.size() < 2) break;
        cairo_move_to(cr_, r.points[0].x + 0.5, r.points[0].y + 0.5);
        for (size_t i = 1; i < r.points.size(); ++i) cairo_line_to(cr_, r.points[i].x + 0.5, r.points[i].y + 0.5);
        cairo_close_path(cr_);
        fill_with(r.brush, true);
        stroke_with(r.pen);
        cairo_new_path(cr_);
        break;
      case op::fill_rect:
        cairo_rectangle(cr_, r.r.left, r.r.top, r.r.width(), r.r.height());
        fill_with(solid_brush(r.c), false);
        break;
      case op::set_pixel:
        if (r.points.empty()) break;
        cairo_rectangle(cr_, r.points[0].x, r.points[0].y, 1, 1);
        fill_with(solid_brush(r.c), false);
        break;
      case op::text_out:
        if (!r.points.empty()) text(r, r.points[0], text_colour_, bk_mode_, r.align);
        break;
      case op::gray_text:
        if (!r.points.empty()) text(r, r.points[0], rgb(128, 128, 128), bk_transparent, ta_left | ta_top);
        break;
      case op::bit_blt: {
        if (!r.source || r.source->width() <= 0 || r.source->height() <= 0 || r.points.size() < 2) break;
        const surface& s = *r.source;
        cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, s.width(), s.height());
        cairo_surface_flush(img);
        unsigned char* data = cairo_image_surface_get_data(img);
        const int stride = cairo_image_surface_get_stride(img);
        for (int y = 0; y < s.height(); ++y)
          for (int x = 0; x < s.width(); ++x) {
            const colour c = s.pixel(x, y);
            uint32_t v = (uint32_t(red_of(c)) << 16) | (uint32_t(green_of(c)) << 8) | uint32_t(blue_of(c));
            std::memcpy(data + size_t(y) * size_t(stride) + size_t(x) * 4, &v, 4);
          }
        cairo_surface_mark_dirty(img);
        cairo_save(cr_);
        cairo_translate(cr_, r.points[0].x, r.points[0].y);
        cairo_scale(cr_, double(r.points[1].x) / s.width(), double(r.points[1].y) / s.height());
        cairo_set_source_surface(cr_, img, 0, 0);
        cairo_paint(cr_);
        cairo_restore(cr_);
        cairo_surface_destroy(img);
        break;
      }
      default: break;
    }
  }

  cairo_t* cr_;
  dc measure_;
  colour text_colour_, bk_colour_;
  int bk_mode_;
  point pos_;
};

}  // namespace

namespace {
// Cairo's output to the job's own descriptor.
cairo_status_t write_to_fd(void* closure, const unsigned char* data, unsigned int length) {
  const int fd = *static_cast<int*>(closure);
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
    data += n;
    length -= unsigned(n);
  }
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

struct print_job::pdf {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  int fd = -1;
  ~pdf() {
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
    if (fd >= 0) ::close(fd);
  }
  bool ok() const {
    return surface && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS && cr &&
           cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  }
};

bool printer_defaults(const std::string& device, printer_settings& defaults) {
  if (device.empty()) return false;
  const std::string entry = platform::profile::read_system_string("devices", device, "");
  if (entry.empty()) return false;
  defaults = printer_settings{};
  defaults.device = device;
  return true;
}

device_caps printer_caps(int orientation) {
  device_caps c;
  c.technology = dt_rasprinter;
  c.num_colours = -1;
  c.logpixels_x = c.logpixels_y = printer_dpi;
  const bool landscape = orientation == orientation_landscape;
  c.horz_size = landscape ? paper_height_mm : paper_width_mm;
  c.vert_size = landscape ? paper_width_mm : paper_height_mm;
  c.horz_res = int(std::lround(c.horz_size * printer_dpi / 25.4));
  c.vert_res = int(std::lround(c.vert_size * printer_dpi / 25.4));
  return c;
}

print_job::print_job() = default;
print_job::~print_job() { abandon(); }

bool print_job::start(const std::string& spool_folder, const std::string& document,
                      const printer_settings& settings) {
  abandon();
  settings_ = settings;
  caps_ = printer_caps(settings.orientation);
  if (!platform::fs::make_folders(spool_folder)) return false;
  // The spool folder is this user's alone, or it is not used.
  std::string refused;
  if (!platform::fs::folder_is_private(spool_folder, &refused)) {
    platform::trace::linef("print: %s: not used", refused.c_str());
    return false;
  }
  // A name of the document's own characters only, and one of its own.
  std::string base;
  for (unsigned char c : document) base.push_back(std::isalnum(c) ? char(c) : '_');
  if (base.empty()) base = "job";
  static int serial = 0;
  const std::string stem = platform::fs::join(spool_folder, base + "-" + std::to_string(::getpid()) + "-" +
                                                                std::to_string(++serial));
  output_.clear();
  partial_ = stem + ".pdf.part";
  pdf_ = std::make_unique<pdf>();
  // The partial file is made new (never through a link or over a file
  // already there) and renamed into place at the end.
  pdf_->fd = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (pdf_->fd < 0) {
    partial_.clear();
    abandon();
    return false;
  }
  const double pt = 72.0 / printer_dpi;
  pdf_->surface = cairo_pdf_surface_create_for_stream(write_to_fd, &pdf_->fd, caps_.horz_res * pt, caps_.vert_res * pt);
  pdf_->cr = cairo_create(pdf_->surface);
  if (!pdf_->ok()) {
    abandon();
    return false;
  }
  cairo_pdf_surface_set_metadata(pdf_->surface, CAIRO_PDF_METADATA_TITLE, platform::text::to_utf8(document).c_str());
  cairo_scale(pdf_->cr, pt, pt);
  final_ = stem + ".pdf";
  page_ = std::make_unique<dc>(caps_);
  running_ = true;
  pages_ = 0;
  return true;
}

bool print_job::page_begin() {
  if (!running_) return false;
  page_->clear_records();
  text_colour_ = page_->text_colour();
  bk_colour_ = page_->bk_colour();
  bk_mode_ = page_->bk_mode();
  position_ = page_->position();
  clip_ = page_->clip_rect();
  return true;
}

bool print_job::page_end() {
  if (!running_ || !page_) return false;
  for (int copy = 0; copy < std::max(1, settings_.copies); ++copy) {
    cairo_save(pdf_->cr);
    page_painter(pdf_->cr, caps_, text_colour_, bk_colour_, bk_mode_, position_, clip_).run(page_->records());
    cairo_restore(pdf_->cr);
    cairo_show_page(pdf_->cr);
  }
  page_->clear_records();
  ++pages_;
  if (!pdf_->ok()) running_ = false;
  return running_;
}

bool print_job::end() {
  if (!pdf_) return false;
  bool ok = running_ && pdf_->ok();
  cairo_destroy(pdf_->cr);
  pdf_->cr = nullptr;
  cairo_surface_finish(pdf_->surface);
  ok = ok && cairo_surface_status(pdf_->surface) == CAIRO_STATUS_SUCCESS;
  pdf_.reset();
  running_ = false;
  if (!ok || std::rename(partial_.c_str(), final_.c_str()) != 0) {
    std::remove(partial_.c_str());
    partial_.clear();
    return false;
  }
  partial_.clear();
  output_ = final_;
  if (print_queue_exists(settings_.device)) {
    const int rc = run_program({"lp", "-d", settings_.device, output_});  // the spool path starts with / (no option)
    platform::trace::linef("print: %s handed to queue %s (lp %d)", output_.c_str(), settings_.device.c_str(), rc);
  }
  return true;
}

void print_job::abandon() {
  page_.reset();
  pdf_.reset();
  running_ = false;
  if (!partial_.empty()) std::remove(partial_.c_str());
  partial_.clear();
}

bool print_queue_exists(const std::string& name) {
  if (!plain_queue_name(name)) return false;
  return run_program({"lpstat", "-p", name}) == 0;
}

}  // namespace platform::gdi
