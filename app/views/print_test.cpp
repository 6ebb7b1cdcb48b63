#include "app/views/print.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "app/views/graph.h"
#include "app/views/pictures.h"
#include "app/views/view_test_util.h"
#include "platform/gdi/printer.h"
#include "platform/profile/profile.h"
#include "platform/testing/script.h"
#include "platform/ui/dialog.h"

namespace gdi = platform::gdi;
namespace ui = platform::ui;
namespace profile = platform::profile;
using platform::testing::with_script;

namespace {

class Printing : public view_testing::ViewDataTest {
 protected:
  void SetUp() override {
    ViewDataTest::SetUp();
    print_reset();
    prefs.user_name.clear();
    profile::write_system_string("devices", "Office", "PDFDRV,LPT1:");
    profile::write_system_string("devices", "Lab", "drv2,COM9:");
    profile::write_system_string("windows", "device", "Lab,drv2,COM9:");
    graph_fixture();
  }
  void TearDown() override {
    print_reset();
    prefs.user_name.clear();
    ViewDataTest::TearDown();
  }

  static std::string choose(const std::string& printer, const std::string& copies = "") {
    std::string s = "dialog 2027 select 102 \"" + printer + "\"\n";
    if (!copies.empty()) s += "dialog 2027 set 103 " + copies + "\n";
    return s + "dialog 2027 press 1\n";
  }

  // The graph on one page, as the graph view prints it; the PDF written.
  std::string print_graph(bool landscape, const std::string& script) {
    draw_target* p = with_script(script, [&] { return print_start(nullptr, landscape); });
    if (!p) return "";
    print_page_begin();
    const gdi::device_caps& c = p->caps();
    const int mh = c.horz_res / 12, mv = c.vert_res / 12;
    graph_draw_picture(*p, gdi::rect{mh, mv, c.horz_res - mh, c.vert_res - mv});
    draw_select_dc(nullptr);
    print_page_end();
    print_end(nullptr);
    return print_state().last_output;
  }

  // Width and height of the first page as pdftoppm renders it, and
  // whether its bottom strip (the footer) and its middle hold ink.
  struct rendered {
    int width = 0, height = 0;
    bool footer_ink = false, middle_ink = false;
  };
  rendered render(const std::string& pdf) {
    const std::string out = path("page");
    run("pdftoppm -r 30 -f 1 -l 1 -gray '" + pdf + "' '" + out + "'");
    std::string ppm;
    for (auto& e : std::filesystem::directory_iterator(root_))
      if (e.path().filename().string().rfind("page", 0) == 0) ppm = e.path().string();
    rendered r;
    if (ppm.empty()) return r;
    const std::string b = datafile_testing::file_text(ppm);
    std::filesystem::remove(ppm);
    int maxval = 0, consumed = 0;
    if (std::sscanf(b.c_str(), "P5 %d %d %d%n", &r.width, &r.height, &maxval, &consumed) != 3) return r;
    const size_t base = size_t(consumed) + 1;
    auto ink = [&](int x0, int y0, int x1, int y1) {
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
          if (base + size_t(y) * size_t(r.width) + size_t(x) < b.size() &&
              uint8_t(b[base + size_t(y) * size_t(r.width) + size_t(x)]) < 128)
            return true;
      return false;
    };
    r.footer_ink = ink(r.width / 4, r.height * 15 / 16, r.width * 3 / 4, r.height);
    r.middle_ink = ink(r.width / 6, r.height / 6, r.width * 5 / 6, r.height * 5 / 6);
    return r;
  }
};

TEST_F(Printing, GraphPageCarriesTheFooterAndTheDrawingInLandscape) {
  const std::string pdf = print_graph(true, choose("Office"));
  ASSERT_FALSE(pdf.empty());
  EXPECT_EQ(pdf.rfind(userdir_path(platform::constants::company_folder, platform::constants::application_id) +
                          "spool/", 0),
            0u)
      << pdf;
  std::string text = run("pdftotext -raw '" + pdf + "' -");
  std::replace(text.begin(), text.end(), '\n', ' ');
  // (The text reader gives the two blanks as one.)
  EXPECT_TRUE(std::regex_search(text, std::regex("Tarvel for Windows R4\\.12\\.3 +Vesk Technology"))) << text;
  EXPECT_NE(text.find(current_file_name()), std::string::npos) << text;
  EXPECT_NE(text.find("Tank"), std::string::npos) << text;
  const rendered page = render(pdf);
  EXPECT_GT(page.width, page.height);
  EXPECT_TRUE(page.footer_ink);
  EXPECT_TRUE(page.middle_ink);
  EXPECT_FALSE(print_state().job_running);
}

TEST_F(Printing, EveryJobSetsItsOwnOrientationOnTheSamePrinter) {
  const std::string first = print_graph(true, choose("Office"));
  const std::string second = print_graph(false, choose("Office"));  // a spreadsheet's portrait job
  const std::string third = print_graph(true, choose("Office"));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_FALSE(third.empty());
  EXPECT_NE(first, second);
  const rendered a = render(first), b = render(second), c = render(third);
  EXPECT_GT(a.width, a.height);
  EXPECT_LT(b.width, b.height);
  EXPECT_GT(c.width, c.height);
}

TEST_F(Printing, PropertiesChoiceStandsForItsJob) {
  // The printer's own dialog turns a landscape job to portrait.
  const std::string pdf = print_graph(
      true, "dialog 2027 select 102 \"Office\"\ndialog 2027 press 101\ndialog 2110 check 101\n"
            "dialog 2110 press 1\ndialog 2027 press 1\n");
  ASSERT_FALSE(pdf.empty());
  const rendered page = render(pdf);
  EXPECT_LT(page.width, page.height);
  EXPECT_EQ(print_state().held_orientation, gdi::orientation_portrait);
}

TEST_F(Printing, CopiesAreClampedAndKeptAndCancelGivesNoJob) {
  struct entry {
    const char* typed;
    int kept;
  };
  for (const entry& e : {entry{"0", 1}, entry{"250", 100}, entry{"3", 3}}) {
    draw_target* p = with_script(choose("Lab", e.typed), [&] { return print_start(nullptr, false); });
    ASSERT_NE(p, nullptr);
    print_end(nullptr);
    EXPECT_EQ(print_state().copies, e.kept) << e.typed;
  }
  // The dialog shows the kept count; Cancel gives no context and says nothing.
  ui::clear_shown_boxes();
  draw_target* none = with_script("dialog 2027 press 2\n", [&] { return print_start(nullptr, false); });
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(ui::shown_boxes().empty());
  // Three copies give three pages of one page.
  const std::string pdf = print_graph(true, choose("Lab"));
  EXPECT_NE(run("pdfinfo '" + pdf + "'").find("Pages:           3"), std::string::npos);
}

TEST_F(Printing, PrinterEntriesGiveDriverAndPortWithinTheirFields) {
  profile::write_system_string("devices", "Bare", "nocomma");
  profile::write_system_string("devices", "Long", std::string(40, 'd') + "," + std::string(600, 'p'));
  with_script(choose("Lab"), [&] { return print_start(nullptr, false); });
  print_end(nullptr);
  EXPECT_EQ(print_state().driver, "drv2");
  EXPECT_EQ(print_state().port, "COM9:");
  with_script(choose("Bare"), [&] { return print_start(nullptr, false); });
  print_end(nullptr);
  EXPECT_EQ(print_state().device, "Bare");
  EXPECT_EQ(print_state().driver, "drv2");  // an entry without a comma keeps them
  with_script(choose("Long"), [&] { return print_start(nullptr, false); });
  print_end(nullptr);
  EXPECT_EQ(print_state().driver, std::string(19, 'd'));
  EXPECT_LE(print_state().port.size(), 79u);
}

TEST_F(Printing, MissingPrinterSaysSoAndWritesNothing) {
  profile::write_system_string("devices", std::nullopt, std::nullopt);
  ui::clear_shown_boxes();
  draw_target* p = with_script("dialog 2027 press 1\n", [&] { return print_start(nullptr, true); });
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(datafile_testing::count_boxes("Printer not found\n"), 1);
  const std::string spool =
      userdir_path(platform::constants::company_folder, platform::constants::application_id) + "spool";
  EXPECT_TRUE(!std::filesystem::exists(spool) || std::filesystem::is_empty(spool));
}

TEST_F(Printing, FooterLinesAreCentredOnTheBottomWithTheUserNameInPlaceOfTheProduct) {
  gdi::dc page(gdi::printer_caps(gdi::orientation_portrait));
  const gdi::device_caps& c = page.caps();
  for (const std::string& name : {std::string(), std::string("Lab 3")}) {
    prefs.user_name = name;
    page.clear_records();
    print_page_footer(page);
    std::vector<const gdi::record*> texts;
    for (const auto& r : page.records())
      if (r.kind == gdi::op::text_out) texts.push_back(&r);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]->text, name.empty() ? "Tarvel for Windows R4.12.3  Vesk Technology" : name);
    EXPECT_EQ(texts[0]->points[0], (gdi::point{c.horz_res / 2, c.vert_res}));
    EXPECT_EQ(texts[0]->font.height, c.logpixels_y / 8);
    EXPECT_EQ(texts[0]->align, gdi::ta_center | gdi::ta_bottom);
    EXPECT_EQ(texts[1]->points[0], (gdi::point{c.horz_res / 2, c.vert_res - c.logpixels_y / 6}));
    EXPECT_EQ(texts[1]->text.rfind(std::string(current_file_name()) + "  ", 0), 0u) << texts[1]->text;
  }
}

TEST_F(Printing, CancelInTheAbortDialogGivesTheOwnerBackAtOnceAndNoPdf) {
  ui::window_class wc;
  wc.name = "PrintOwner";
  wc.proc = ui::default_window_proc;
  ui::register_class(wc);
  hwnd owner = ui::create_window("PrintOwner", "", ui::ws_popup, 0, 0, 100, 100, nullptr, nullptr);
  draw_target* p = with_script(choose("Office"), [&] { return print_start(owner, true); });
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(ui::is_enabled(owner));
  hwnd abort = print_state().abort_dialog;
  ASSERT_NE(abort, nullptr);
  print_page_begin();
  ui::post_message(abort, ui::msg_command, 2, 0);  // its Cancel, served between pages
  print_page_end();
  EXPECT_TRUE(ui::is_enabled(owner));
  EXPECT_FALSE(ui::is_window(abort));
  EXPECT_FALSE(print_state().job_running);
  print_page_begin();  // the later calls do nothing
  print_page_end();
  print_end(owner);
  EXPECT_TRUE(print_state().last_output.empty());
  const std::string spool =
      userdir_path(platform::constants::company_folder, platform::constants::application_id) + "spool";
  EXPECT_TRUE(std::filesystem::is_empty(spool));
}

}  // namespace

namespace {

// The graph view's own page and picture drawings on the print job and on
// a placeable metafile, as its print and save commands hand them over.
TEST_F(Printing, TheGraphViewsPageAndPictureGoThroughTheJobAndTheMetafile) {
  std::snprintf(graph_view.title, sizeof graph_view.title, "Run 7");
  draw_target* p = with_script(choose("Office"), [&] { return print_start(nullptr, true); });
  ASSERT_NE(p, nullptr);
  print_page_begin();
  graph_draw_page(*p);
  draw_select_dc(nullptr);
  print_page_end();
  print_end(nullptr);
  const std::string pdf = print_state().last_output;
  ASSERT_FALSE(pdf.empty());
  std::string text = run("pdftotext -raw '" + pdf + "' -");
  std::replace(text.begin(), text.end(), '\n', ' ');
  for (const char* want : {"Run 7", "Tank", "Flow", "Vesk Technology"}) EXPECT_NE(text.find(want), std::string::npos) << want;
  EXPECT_GT(render(pdf).width, render(pdf).height);

  gdi::rect r{0, 0, 600, 400};
  draw_target* m = export_picture_begin(nullptr, r, path("view.wmf").c_str());
  ASSERT_NE(m, nullptr);
  graph_draw_export(*m, r, "Run 7");
  draw_select_dc(nullptr);
  export_end();
  run("wmf2svg -o '" + path("view.svg") + "' '" + path("view.wmf") + "' 2>&1");
  const std::string svg = datafile_testing::file_text(path("view.svg"));
  for (const char* want : {"Run 7", "Tank"}) EXPECT_NE(svg.find(want), std::string::npos) << want;
}

}  // namespace
