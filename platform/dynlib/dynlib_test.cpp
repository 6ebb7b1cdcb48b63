#include "platform/dynlib/dynlib.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/fs/fs.h"

namespace dl = platform::dynlib;
namespace fs = platform::fs;

namespace {

// The sample library is built into "dynlib/" beside the test programs;
// it stands in for the program folder.
class Dynlib : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string own = fs::program_folder();
    fs::set_program_folder(own + "dynlib/");
  }
  void TearDown() override { fs::set_program_folder(""); }
};

TEST_F(Dynlib, LoadsByWindowsNameInAnyCase) {
  dl::load_result r = dl::load("dynsample.DLL");
  ASSERT_EQ(r.error, dl::load_error::none) << r.detail;
  ASSERT_NE(r.lib, nullptr);

  using add_fn = int (*)(int, int);
  add_fn add = dl::bind<add_fn>(r.lib, "sample_add");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(40, 2), 42);
  EXPECT_EQ(add(-5, 3), -2);
  EXPECT_EQ(dl::symbol(r.lib, "sample_missing"), nullptr);
  EXPECT_EQ(dl::symbol(r.lib, "_sample_add@8"), nullptr);  // plain names only

  EXPECT_EQ(dl::file_version(r.lib), (std::array<uint16_t, 4>{2, 5, 0, 13}));
  dl::free(r.lib);
}

TEST_F(Dynlib, APathIsUsedAsGiven) {
  dl::load_result r = dl::load(fs::program_folder() + "DynSample.dll");
  ASSERT_EQ(r.error, dl::load_error::none) << r.detail;
  dl::free(r.lib);
}

TEST_F(Dynlib, MissingFileAndBrokenFile) {
  dl::load_result missing = dl::load("NoSuch.dll");
  EXPECT_EQ(missing.error, dl::load_error::file_not_found);
  EXPECT_EQ(missing.lib, nullptr);
  EXPECT_NE(missing.detail.find("NoSuch.so"), std::string::npos) << missing.detail;

  char tmpl[] = "/tmp/tarvel-dynlib-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/Broken.so") << "not a library";
  dl::load_result broken = dl::load(dir + "/broken.dll");
  EXPECT_EQ(broken.error, dl::load_error::load_failed);
  EXPECT_EQ(broken.lib, nullptr);
  EXPECT_NE(broken.detail.find("Broken.so"), std::string::npos) << broken.detail;
  EXPECT_GT(broken.detail.size(), dir.size() + 12);  // the loader's own text follows the path
  std::filesystem::remove_all(dir);
}

TEST(DynlibNoLibrary, NullIsHarmless) {
  EXPECT_EQ(dl::symbol(nullptr, "sample_add"), nullptr);
  EXPECT_EQ(dl::file_version(nullptr), std::nullopt);
  dl::free(nullptr);
}

}  // namespace
