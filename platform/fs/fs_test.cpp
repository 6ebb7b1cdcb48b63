#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = platform::fs;

namespace {

// A fresh temporary folder, and the environment put back afterwards.
class Fs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"TARVEL_HOME", "XDG_DATA_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    char tmpl[] = "/tmp/tarvel-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
    fs::set_program_folder("");
    std::filesystem::remove_all(dir_);
  }
  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }

  std::string dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(Fs, UserDataBasePrecedence) {
  struct row {
    const char* tarvel_home;
    const char* xdg_data_home;
    const char* home;
    const char* expected;
  };
  const row rows[] = {
      {"/t/home", "/x/data", "/h", "/t/home"},
      {"/t/home/", nullptr, "/h", "/t/home"},
      {"", "/x/data", "/h", "/x/data"},  // empty counts as unset
      {nullptr, "/x/data/", "/h", "/x/data"},
      {nullptr, nullptr, "/h", "/h/.local/share"},
      {nullptr, "relative/data", "/h/", "/h/.local/share"},  // a relative data home is ignored
  };
  auto put = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  for (const row& r : rows) {
    put("TARVEL_HOME", r.tarvel_home);
    put("XDG_DATA_HOME", r.xdg_data_home);
    put("HOME", r.home);
    EXPECT_EQ(fs::user_data_base(), r.expected)
        << (r.tarvel_home ? r.tarvel_home : "-") << " " << (r.xdg_data_home ? r.xdg_data_home : "-");
  }
}

// A relative $TARVEL_HOME is taken from the folder current at its first
// read, and stays there when the current folder moves.
TEST_F(Fs, ARelativeHomeIsMadeAbsoluteWhenFirstRead) {
  const std::string before = fs::current_folder();
  ASSERT_TRUE(fs::make_folders(dir_ + "/work/elsewhere"));
  ASSERT_TRUE(fs::set_current_folder(dir_ + "/work"));
  const std::string work = fs::current_folder();  // as the system spells it
  setenv("TARVEL_HOME", "rel-home", 1);
  EXPECT_EQ(fs::user_data_base(), work + "rel-home");
  ASSERT_TRUE(fs::set_current_folder(dir_ + "/work/elsewhere"));
  EXPECT_EQ(fs::user_data_base(), work + "rel-home");
  // Another value is its own first read.
  setenv("TARVEL_HOME", "./other/", 1);
  EXPECT_EQ(fs::user_data_base(), work + "elsewhere/other");
  setenv("TARVEL_HOME", ".", 1);
  EXPECT_EQ(fs::user_data_base(), work + "elsewhere");
  ASSERT_TRUE(fs::set_current_folder(before));
}

TEST_F(Fs, FindNocasePrefersTheExactName) {
  touch("Orrin.SO");
  touch("orrin.so");
  touch("Dqx32enu.lng");
  EXPECT_EQ(fs::find_nocase(dir_, "orrin.so"), dir_ + "/orrin.so");
  EXPECT_EQ(fs::find_nocase(dir_ + "/", "Orrin.SO"), dir_ + "/Orrin.SO");
  // No exact entry: the case-insensitive match, the same whatever the listing order.
  EXPECT_EQ(fs::find_nocase(dir_, "ORRIN.so"), dir_ + "/Orrin.SO");
  EXPECT_EQ(fs::find_nocase(dir_ + "/", "DQX32ENU.LNG"), dir_ + "/Dqx32enu.lng");
  EXPECT_EQ(fs::find_nocase(dir_, "dqx32enu.ln"), std::nullopt);
  EXPECT_EQ(fs::find_nocase(dir_, "../tmp"), std::nullopt);
  EXPECT_EQ(fs::find_nocase(dir_ + "/missing", "orrin.so"), std::nullopt);
  EXPECT_TRUE(fs::file_exists(dir_ + "/orrin.so"));
  EXPECT_FALSE(fs::file_exists(dir_));
  EXPECT_TRUE(fs::folder_exists(dir_));
  EXPECT_FALSE(fs::folder_exists(dir_ + "/orrin.so"));
}

TEST_F(Fs, MakeFoldersCreatesParentsPrivately) {
  const mode_t old_mask = umask(022);
  const std::string deep = dir_ + "/Vesk Technology/{id}/sub/";
  EXPECT_TRUE(fs::make_folders(deep));
  umask(old_mask);
  for (const std::string& f : {dir_ + "/Vesk Technology", dir_ + "/Vesk Technology/{id}", deep}) {
    struct stat st{};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
  }
  EXPECT_TRUE(fs::make_folders(deep));  // already there
  touch("file");
  EXPECT_FALSE(fs::make_folders(dir_ + "/file/below"));
  EXPECT_FALSE(fs::make_folders(""));
}

TEST_F(Fs, FoldersAndJoin) {
  const std::string own = fs::program_folder();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.back(), '/');
  EXPECT_TRUE(fs::file_exists(own + "platform_fs_test"));
  fs::set_program_folder(dir_);
  EXPECT_EQ(fs::program_folder(), dir_ + "/");
  fs::set_program_folder("");
  EXPECT_EQ(fs::program_folder(), own);

  const std::string here = fs::current_folder();
  ASSERT_TRUE(fs::set_current_folder(dir_));
  EXPECT_EQ(fs::current_folder(), std::filesystem::canonical(dir_).string() + "/");
  ASSERT_TRUE(fs::set_current_folder(here));
  EXPECT_FALSE(fs::set_current_folder(dir_ + "/missing"));

  struct row {
    const char* folder;
    const char* name;
    const char* expected;
  };
  for (const row& r : {row{"a", "b", "a/b"}, row{"a/", "b", "a/b"}, row{"a/", "/b", "a/b"},
                       row{"/", "b", "/b"}, row{"", "b", "b"}}) {
    EXPECT_EQ(fs::join(r.folder, r.name), r.expected) << r.folder << " + " << r.name;
  }
}

// A folder counts as this user's alone only when it is a real folder that
// this user owns and no one else may write.
TEST_F(Fs, APrivateFolderIsOwnedAndWritableByThisUserOnly) {
  const std::string own = dir_ + "/own";
  ASSERT_TRUE(fs::make_folders(own));
  std::string why;
  EXPECT_TRUE(fs::folder_is_private(own, &why)) << why;
  ASSERT_EQ(chmod(own.c_str(), 0775), 0);
  EXPECT_FALSE(fs::folder_is_private(own, &why));
  EXPECT_EQ(why, own + " can be written by others (mode 0775)");
  ASSERT_EQ(chmod(own.c_str(), 0755), 0);
  EXPECT_TRUE(fs::folder_is_private(own + "/", &why)) << why;
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
  EXPECT_FALSE(fs::folder_is_private(link, &why));
  EXPECT_EQ(why, link + " is not a folder");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(fs::folder_is_private(own, &why));
    EXPECT_EQ(why, own + " belongs to user 65534");
  } else {
    EXPECT_FALSE(fs::folder_is_private("/", &why));
    EXPECT_EQ(why, "/ belongs to user 0");
  }
}

}  // namespace
