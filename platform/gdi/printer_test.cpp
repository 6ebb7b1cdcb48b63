/*
 * Runs print jobs against a queue name meant not to exist, so what a job leaves behind can be
 * examined as files in a spool folder under a temporary directory. The first test takes one job
 * through start, page_begin, drawing, page_end and end, in that order, and reads the PDF back with
 * pdfinfo. The second hands start a spool folder that others may write to, then a private one
 * already holding symlinks, and judges by what is on disk.
 */
#include "platform/gdi/printer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "platform/testing/temp_folder.h"

namespace gdi = platform::gdi;

TEST(PrintJob, WritesOnePdfPerJobWithAPagePerCopyAndLeavesNothingWhenAbandoned) {
  platform::testing::temp_folder dir;
  gdi::printer_settings s;
  s.device = "no-such-queue-here";
  s.copies = 2;
  s.orientation = gdi::orientation_landscape;
  gdi::print_job job;
  ASSERT_TRUE(job.start(dir.path() + "/spool", "Tarvel", s));
  ASSERT_TRUE(job.page_begin());
  gdi::dc* page = job.context();
  ASSERT_NE(page, nullptr);
  EXPECT_GT(page->caps().horz_res, page->caps().vert_res);
  page->text_out(100, 100, "Page text");
  ASSERT_TRUE(job.page_end());
  ASSERT_TRUE(job.end());
  ASSERT_TRUE(std::filesystem::exists(job.output()));
  std::string text;
  {
    // pdfinfo must be installed: its errors are thrown away, so without it the text stays empty
    // and the first regex assertion fails.
    const std::string cmd = "pdfinfo '" + job.output() + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p)) text += buf;
    pclose(p);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Pages: +([0-9]+)"))) << text;
  // Only one page was drawn; the second comes from copies = 2.
  EXPECT_EQ(m[1], "2");
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Page size: +([0-9.]+) x ([0-9.]+)"))) << text;
  EXPECT_NEAR(std::stod(m[1]), 842, 1);  // A4 landscape in points
  EXPECT_NEAR(std::stod(m[2]), 595, 1);

  gdi::print_job dropped;
  ASSERT_TRUE(dropped.start(dir.path() + "/spool", "Tarvel", s));
  dropped.abandon();
  int files = 0;
  // is_regular_file adds 1 or 0. The first job's PDF accounts for the 1, so a leftover of the
  // dropped job would make it 2.
  for (auto& e : std::filesystem::directory_iterator(dir.path() + "/spool")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// The spool folder is used only when it is this user's alone, and a job's
// file is never written through a link planted in its place.
TEST(PrintJob, TheSpoolIsThisUsersAndItsFilesAreNotWrittenThroughLinks) {
  platform::testing::temp_folder dir;
  gdi::printer_settings s;
  s.device = "no-such-queue-here";
  const std::string spool = dir.path() + "/spool";
  ASSERT_TRUE(std::filesystem::create_directory(spool));
  std::filesystem::permissions(spool, std::filesystem::perms::all);
  gdi::print_job job;
  EXPECT_FALSE(job.start(spool, "Tarvel", s)) << "others may write the spool folder";
  std::filesystem::permissions(spool, std::filesystem::perms::owner_all);
  // Links in the place of every name the next jobs could take.
  const std::string victim = dir.path() + "/victim.txt";
  { std::FILE* f = std::fopen(victim.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  for (int serial = 1; serial <= 100; ++serial) {
    const std::string name = spool + "/Tarvel-" + std::to_string(getpid()) + "-" + std::to_string(serial) + ".pdf.part";
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
  }
  for (int k = 0; k < 3; ++k) {
    // Refusing to start and starting under another name are both accepted; only the victim's size
    // decides.
    if (job.start(spool, "Tarvel", s)) {
      job.page_begin();
      job.page_end();
      job.end();
    }
  }
  EXPECT_EQ(std::filesystem::file_size(victim), 4u) << "the planted links were not followed";
}

