/*
 * Checks the reading, writing, batching and locking of profile files against real files on disk. A
 * test usually lays down exact bytes with put, calls the module by file name, then compares either
 * what the module reads back or the raw bytes that get returns, so that a wrong rewrite cannot
 * hide behind a matching wrong read. One fixture of awkward lines is shared by many tests, and
 * several expected results refer to its lines by index. Concurrency is tested with forked
 * processes, whose only report is their exit status, and with threads. The system profile tests
 * run on the same base but point an environment variable at the temporary folder first.
 */
#include "platform/profile/profile.h"

#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace profile = platform::profile;

namespace {

// Gives each test a new, empty folder of its own, so that tests can count the entries in it and
// leave links, FIFOs or huge files there without affecting one another.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "profile_test_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own buffer, and
    // tmpl holds the real folder name only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the links some tests make
  // need no cleaning up of their own.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes the bytes without going through the module. Binary mode keeps CR and LF as given, and
  // the stream is flushed and closed when it goes out of scope, so the file is complete on return.
  // The file is rewritten in place, not replaced by another.
  static void put(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Reads the raw bytes, again without the module. A file that is missing or cannot be opened
  // gives an empty string, the same as an empty file.
  static std::string get(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Joins lines with the given line end (and none after the last one when
  // `final_end` is false).
  static std::string lines(const std::vector<std::string>& ls, const std::string& end = "\r\n",
                           bool final_end = true) {
    std::string out;
    for (std::size_t i = 0; i < ls.size(); ++i) {
      out += ls[i];
      // The separator goes between lines in either case and after the last one only with
      // final_end: "a" and "b" with "\n" and false give "a\nb". An empty string in the list
      // becomes a blank line.
      if (i + 1 < ls.size() || final_end) out += end;
    }
    return out;
  }

  std::string dir_;
};

// Runs each body in a process of its own, all at once, and gives whether
// every one of them returned true.
bool in_processes(const std::vector<std::function<bool()>>& bodies) {
  // All children are started before the first wait, since waiting inside the first loop would run
  // them one after the other and test no contention.
  std::vector<pid_t> children;
  for (const auto& body : bodies) {
    pid_t pid = fork();
    if (pid < 0) return false;
    // The child leaves by _exit, so it neither returns into the test framework nor runs exit
    // handlers or flushes output buffers copied from the parent. A failed EXPECT in a child would
    // not reach the parent's results, which is why bodies return a bool.
    if (pid == 0) _exit(body() ? 0 : 1);
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    // waitpid stands first and ok last in the condition, so each child is still waited for after
    // an earlier one has failed. A child killed by a signal counts as a failure through WIFEXITED.
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// Must stay above the fixture, which copies it while the globals of this file are initialised in
// order. At 300 characters it is longer than the 250-byte buffer of the limited read test.
const std::string long_value(300, 'v');

// One file holding the awkward cases side by side.
const std::vector<std::string> fixture = {
    "; a comment before any section",
    "Stray=before any section",
    "[General]",
    "  Name =  Value with blanks   ",
    "Quoted=\"  padded  \"",
    "Single='x'",
    "Mismatch=\"abc'",
    "Dup=first",
    ";Hidden=commented out",
    "NoEquals",
    "Dup=second",
    "Empty=",
    "Long=" + long_value,
    "",
    "[general]",
    "Other=in the second General",
    "Dup=third",
    "[ Spaced ] text after the bracket",
    "key=spaced",
    "[Numbers]",
    "Twelve=12",
};

// One read and its result. The expected text is a std::string because one case compares with
// long_value.
struct read_case {
  const char* section;
  const char* key;
  const char* def;
  std::string expected;
};

TEST_F(ProfileTest, ReadsByTheProfileRulesWithEitherLineEnd) {
  // An expected "d" means that the key must not be found, as for the commented-out Hidden,
  // NoEquals without its '=', and Stray before the first header. Empty expects "" instead, because
  // a key that is present with no value does not fall back to the default.
  const std::vector<read_case> cases = {
      {"General", "Name", "d", "Value with blanks"},
      {"GENERAL", "nAmE", "d", "Value with blanks"},
      {"General", "Quoted", "d", "  padded  "},
      {"General", "Single", "d", "x"},
      {"General", "Mismatch", "d", "\"abc'"},
      {"General", "Dup", "d", "first"},
      {"General", "Hidden", "d", "d"},
      {"General", "NoEquals", "d", "d"},
      {"General", "Empty", "d", ""},
      {"General", "Long", "d", long_value},
      {"General", "Other", "d", "d"},  // only the first [General] is read
      {"General", "Stray", "d", "d"},
      {"Spaced", "KEY", "d", "spaced"},
      {"Numbers", "Twelve", "d", "12"},
      {"Missing", "Name", "dflt", "dflt"},
      {"General", "Missing", "dflt  ", "dflt"},  // trailing blanks of a default go
  };
  // The same cases must hold for all three forms. In noend.ini the file stops right after
  // "Twelve=12", so the Twelve case also checks that an unfinished last line is read.
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"crlf.ini", lines(fixture, "\r\n")},
      {"lf.ini", lines(fixture, "\n")},
      {"noend.ini", lines(fixture, "\n", false)},
  };
  for (const auto& f : files) {
    put(path(f.name), f.bytes);
    for (const read_case& c : cases) {
      EXPECT_EQ(profile::read_string(path(f.name), c.section, c.key, c.def), c.expected)
          << f.name << " [" << c.section << "] " << c.key;
    }
  }
}

TEST_F(ProfileTest, LimitedReadCutsLikeACallerBuffer) {
  std::string file = path("a.ini");
  put(file, lines(fixture));
  // The size counts the terminator of a caller's buffer, so 250 leaves room for 249 characters. In
  // the same way size 6 gives the five letters of "Value", and sizes 1 and 0 leave no room for
  // text.
  EXPECT_EQ(profile::read_string_limited(file, "General", "Long", "", 250), std::string(249, 'v'));
  EXPECT_EQ(profile::read_string_limited(file, "General", "Long", "", 1000), long_value);
  EXPECT_EQ(profile::read_string_limited(file, "General", "Name", "", 6), "Value");
  EXPECT_EQ(profile::read_string_limited(file, "General", "Name", "", 1), "");
  EXPECT_EQ(profile::read_string_limited(file, "General", "Name", "", 0), "");
  // The cut applies to a default as well: size 4 leaves three characters of "default".
  EXPECT_EQ(profile::read_string_limited(file, "General", "Missing", "default", 4), "def");
}

// Neither case is reported as an error. Value reads give the caller's default and the listing
// functions give empty lists.
TEST_F(ProfileTest, MissingOrUnreadableFileReadsAsEmpty) {
  EXPECT_EQ(profile::read_string(path("none.ini"), "S", "K", "d"), "d");
  EXPECT_EQ(profile::read_string(dir_, "S", "K", "d"), "d");  // a folder, not a file
  EXPECT_TRUE(profile::section_names(path("none.ini")).empty());
  EXPECT_TRUE(profile::read_section(path("none.ini"), "S").empty());
}

// A FIFO in a profile file's place is no file: reads give their defaults at
// once and writes are refused, without waiting for a writer at its other end.
TEST_F(ProfileTest, AFifoIsNeverWaitedOn) {
  // Nothing ever opens the other end of this FIFO, so an ordinary blocking open for reading would
  // hang the test instead of failing it.
  const std::string fifo = path("settings.dqy");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(profile::read_string(fifo, "General", "K", "d"), "d");
  EXPECT_EQ(profile::read_int(fifo, "General", "K", 7), 7);
  EXPECT_FALSE(profile::write_string(fifo, "General", "K", "v"));
  {
    // Inside a batch the write itself is already refused here, and finish reports the failure
    // again.
    profile::batch b(fifo);
    EXPECT_FALSE(profile::write_string(fifo, "General", "K", "v"));
    EXPECT_FALSE(b.finish());
  }
  // Still being a FIFO shows that no write put a regular file in its place by renaming over it.
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// A file far larger than any settings file (here a sparse 3 GB one) is not
// read: its reads give the defaults at once, writes over it are refused,
// and the refusal says what was refused.
TEST_F(ProfileTest, AFileTooLargeForAProfileIsNotRead) {
  const std::string big = path("huge.dqy");
  // The temporary stream is destroyed at the end of the statement, so the text is on disk before
  // the first read. That read shows that the file is accepted while it is small.
  std::ofstream(big) << "[General]\r\nK=5\r\n";
  EXPECT_EQ(profile::read_int(big, "General", "K", 7), 5);
  EXPECT_EQ(profile::refusal(big), "");
  // Extending with truncate leaves a hole, so hardly any disk space is used. 3 << 30 is
  // 3221225472, which does not fit a 32-bit int, hence the off_t. The limit is 64 << 20, or
  // 67108864.
  ASSERT_EQ(truncate(big.c_str(), off_t(3) << 30), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(profile::read_int(big, "General", "K", 7), 7);
  EXPECT_EQ(profile::read_string(big, "General", "K", "d"), "d");
  EXPECT_FALSE(profile::write_string(big, "General", "K", "v"));
  // The time bound catches a reader that goes through the 3 GB before giving up, which the
  // returned defaults alone would not show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(profile::refusal(big), "3221225472 bytes, more than the 67108864 a settings file holds");
  EXPECT_EQ(std::filesystem::file_size(big), uint64_t(3) << 30) << "left as it was";
  // Fourteen bytes are "[General]", its CR LF and "K=5" (9 + 2 + 3), so the key is whole again but
  // has no line end. The next read must accept the file and clear the stored refusal.
  ASSERT_EQ(truncate(big.c_str(), 14), 0);
  EXPECT_EQ(profile::read_int(big, "General", "K", 7), 5);
  EXPECT_EQ(profile::refusal(big), "");
}

// In a private folder a link in a file's place is replaced by the write,
// never written through; elsewhere a write keeps the link and writes where
// it points. A link planted as the lock file is not followed either.
TEST_F(ProfileTest, APrivateFoldersFilesAreNeverWrittenThroughALink) {
  const std::string victim = path("victim.txt");
  std::ofstream(victim) << "keep";
  const std::string folder = dir_ + "/private";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  // Registering the folder is what changes how links in it are treated. The second half of the
  // test makes a similar link outside it and expects the opposite result.
  platform::fs::add_private_folder(folder);
  const std::string prefs = folder + "/dqx.ini";
  ASSERT_EQ(symlink(victim.c_str(), prefs.c_str()), 0);
  // This link points at a name that does not exist. Creating the lock file through it would make
  // that target, which the last check of this half looks for.
  ASSERT_EQ(symlink(path("made-by-the-lock").c_str(), (folder + "/.dqx.ini.lock").c_str()), 0);
  EXPECT_TRUE(profile::write_string(prefs, "Options", "K", "v"));
  EXPECT_FALSE(std::filesystem::is_symlink(prefs));
  EXPECT_EQ(profile::read_string(prefs, "Options", "K", ""), "v");
  // The victim is read with a plain stream because its text is not a profile, and only its
  // unchanged bytes matter.
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
  EXPECT_FALSE(std::filesystem::exists(path("made-by-the-lock")));

  const std::string linked = path("linked.ini");
  const std::string target = path("target.ini");
  std::ofstream(target) << "[S]\r\n";
  ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
  EXPECT_TRUE(profile::write_string(linked, "S", "K", "v"));
  EXPECT_TRUE(std::filesystem::is_symlink(linked)) << "outside a private folder the link stays";
  EXPECT_EQ(profile::read_string(target, "S", "K", ""), "v");
}

TEST_F(ProfileTest, ReadIntTakesTheLeadingNumber) {
  std::string file = path("n.ini");
  // "e=" is empty and gives the default 55, while "d=abc" has text without digits and gives 0. The
  // default differs from every parsed value here, so the two outcomes cannot be confused.
  put(file, lines({"[N]", "a=12", "b= -7 ", "c=3abc", "d=abc", "e=", "f=0x1F", "g=+5"}));
  const struct {
    const char* key;
    std::int32_t expected;
  } cases[] = {
      {"a", 12}, {"b", -7}, {"c", 3}, {"d", 0}, {"e", 55}, {"f", 31}, {"g", 5}, {"missing", 55},
  };
  for (const auto& c : cases) EXPECT_EQ(profile::read_int(file, "n", c.key, 55), c.expected) << c.key;
}

TEST_F(ProfileTest, WriteCreatesFileSectionAndKey) {
  std::string file = path("new.ini");
  ASSERT_TRUE(profile::write_string(file, "First", "A", "1"));
  EXPECT_EQ(get(file), "[First]\r\nA=1\r\n");
  ASSERT_TRUE(profile::write_string(file, "Second", "B", "two words"));
  // The key goes to the end of its own section, not of the file, so C lands before [Second].
  // "first" finds the existing header, whose spelling stays as it was.
  ASSERT_TRUE(profile::write_string(file, "first", "C", "3"));
  EXPECT_EQ(get(file), "[First]\r\nA=1\r\nC=3\r\n[Second]\r\nB=two words\r\n");
}

TEST_F(ProfileTest, ReplaceKeepsEveryOtherLine) {
  std::string file = path("r.ini");
  put(file, lines(fixture, "\n"));
  ASSERT_TRUE(profile::write_string(file, "GENERAL", "dup", "replaced"));
  ASSERT_TRUE(profile::write_string(file, "General", "Name", "new name"));
  ASSERT_TRUE(profile::write_string(file, "General", "Added", "at the end"));
  // The fixture's line "NoEquals" has no '=', so it is not this key. It stays in place and a new
  // key line is added.
  ASSERT_TRUE(profile::write_string(file, "General", "NoEquals", "now a key"));

  std::vector<std::string> expected = fixture;
  // The text before '=' is kept with its leading blanks and the blank after the name, while the
  // blanks that stood around the old value go.
  expected[3] = "  Name =new name";
  // The caller wrote "dup", but the line keeps its own spelling. Only the first Dup line changes,
  // and the one at index 10 stays "Dup=second".
  expected[7] = "Dup=replaced";
  // New keys go after the section's last line, before the blank separator.
  expected.insert(expected.begin() + 13, {"Added=at the end", "NoEquals=now a key"});
  // Every line keeps its own line end; only the new lines end in CR LF.
  std::string want;
  for (std::size_t i = 0; i < expected.size(); ++i)
    want += expected[i] + (i == 13 || i == 14 ? "\r\n" : "\n");
  EXPECT_EQ(get(file), want);
  EXPECT_EQ(profile::read_string(file, "General", "Dup", ""), "replaced");
  EXPECT_EQ(profile::read_string(file, "General", "Long", ""), long_value);
}

TEST_F(ProfileTest, WriteGoesIntoTheFirstOfDuplicateSections) {
  std::string file = path("d.ini");
  put(file, lines(fixture));
  ASSERT_TRUE(profile::write_string(file, "General", "Other", "in the first"));
  EXPECT_EQ(profile::read_string(file, "General", "Other", ""), "in the first");
  std::string text = get(file);
  EXPECT_NE(text.find("Other=in the second General\r\n"), std::string::npos);
  // find compares case exactly, so "[general]" can only match the second header. The new key must
  // stand before it.
  EXPECT_LT(text.find("Other=in the first"), text.find("[general]"));
}

TEST_F(ProfileTest, DeletesKeyAndSection) {
  std::string file = path("del.ini");
  put(file, lines(fixture));

  ASSERT_TRUE(profile::delete_key(file, "General", "Dup"));
  EXPECT_EQ(profile::read_string(file, "General", "Dup", "gone"), "gone");
  std::vector<std::string> expected = fixture;
  expected.erase(expected.begin() + 10);  // both Dup lines of the first [General]
  expected.erase(expected.begin() + 7);
  EXPECT_EQ(get(file), lines(expected));

  ASSERT_TRUE(profile::write_string(file, "general", std::nullopt, std::nullopt));
  EXPECT_EQ(get(file), lines({fixture[0], fixture[1], fixture[17], fixture[18], fixture[19], fixture[20]}));
  EXPECT_EQ(profile::read_string(file, "General", "Other", "gone"), "gone");

  // Deleting what is not there leaves the file alone and creates nothing.
  EXPECT_TRUE(profile::delete_key(file, "Numbers", "Nothing"));
  EXPECT_TRUE(profile::delete_section(path("absent.ini"), "S"));
  EXPECT_FALSE(std::filesystem::exists(path("absent.ini")));
}

TEST_F(ProfileTest, WritesAreOnDiskAndSeenAtOnce) {
  std::string file = path("w.ini");
  ASSERT_TRUE(profile::write_string(file, "S", "K", "aaa"));
  EXPECT_EQ(profile::read_string(file, "S", "K", ""), "aaa");
  // The new value has the same length as the old one, so a change of file size cannot be what
  // makes it visible.
  ASSERT_TRUE(profile::write_string(file, "S", "K", "bbb"));
  EXPECT_EQ(profile::read_string(file, "S", "K", ""), "bbb");
  EXPECT_EQ(get(file), "[S]\r\nK=bbb\r\n");
  // An edit from outside, in place and of the same size, is seen too.
  put(file, "[S]\r\nK=ccc\r\n");
  EXPECT_EQ(profile::read_string(file, "S", "K", ""), "ccc");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(ProfileTest, AWriteLeavesTheLinesItDoesNotTouchAsTheyWere) {
  std::string file = path("ends.ini");
  // The text mixes both line ends, lacks a last one and has a lone CR inside a line, which is
  // ordinary text and must not split it.
  put(file, "; lf\n[A]\nx=1\r\ny=2\n\n[B]\r\nstray\rcr\nz=3");
  ASSERT_TRUE(profile::write_string(file, "A", "x", "5"));
  EXPECT_EQ(get(file), "; lf\n[A]\nx=5\r\ny=2\n\n[B]\r\nstray\rcr\nz=3");
  // The line keeps its lower-case y and its LF, although the caller gives "Y" and new lines would
  // end in CR LF.
  ASSERT_TRUE(profile::write_string(file, "a", "Y", "6"));
  EXPECT_EQ(get(file), "; lf\n[A]\nx=5\r\ny=6\n\n[B]\r\nstray\rcr\nz=3");
  // A line after the last one gives that line an end.
  ASSERT_TRUE(profile::write_string(file, "B", "w", "4"));
  EXPECT_EQ(get(file), "; lf\n[A]\nx=5\r\ny=6\n\n[B]\r\nstray\rcr\nz=3\r\nw=4\r\n");
  ASSERT_TRUE(profile::delete_key(file, "A", "x"));
  EXPECT_EQ(get(file), "; lf\n[A]\ny=6\n\n[B]\r\nstray\rcr\nz=3\r\nw=4\r\n");
  // The new key stands after the last line that is not blank, ahead of the blank separator, and
  // ends in CR LF although its neighbours end in LF.
  ASSERT_TRUE(profile::write_string(file, "A", "n", "7"));
  EXPECT_EQ(get(file), "; lf\n[A]\ny=6\nn=7\r\n\n[B]\r\nstray\rcr\nz=3\r\nw=4\r\n");
  // The section runs from its header to the end of the file. The blank line above the header
  // belongs to [A] and stays.
  ASSERT_TRUE(profile::delete_section(file, "B"));
  EXPECT_EQ(get(file), "; lf\n[A]\ny=6\nn=7\r\n\n");
}

// Two processes that write distinct keys into one file at the same time:
// every key of both is in the file at the end.
TEST_F(ProfileTest, WritesFromTwoProcessesLoseNothing) {
  const std::string file = path("shared.ini");
  constexpr int keys = 120;
  auto writer = [&](int p) {
    // The value i * 10 + p carries the writer's number: K7 is 70 from process 0 and 71 from
    // process 1. Each write is called before ok is tested, so one failure does not skip the keys
    // after it.
    return [&file, p] {
      bool ok = true;
      const std::string section = "P" + std::to_string(p);
      for (int i = 0; i < keys; ++i)
        ok = profile::write_string(file, section, "K" + std::to_string(i), std::to_string(i * 10 + p)) && ok;
      return ok;
    };
  };
  EXPECT_TRUE(in_processes({writer(0), writer(1)})) << "a write reported failure";
  for (int p = 0; p < 2; ++p) {
    const std::string section = "P" + std::to_string(p);
    // A rewrite based on an outdated copy of the file would drop keys of the other process, which
    // shows here as a count below 120.
    EXPECT_EQ(profile::section_keys(file, section).size(), std::size_t(keys)) << section;
    for (int i = 0; i < keys; ++i)
      EXPECT_EQ(profile::read_int(file, section, "K" + std::to_string(i), -1), i * 10 + p) << section << i;
  }
}

// Every value a caller can hold on one line reads back as it was written,
// from the cache and from the file's bytes alike.
TEST_F(ProfileTest, ValuesReadBackAsWritten) {
  // Values with a blank or a quote at either end need the added double quotes. " lead" is stored
  // as "\" lead\"", and without them the read would trim the blank.
  const std::string values[] = {
      "plain", "", "  padded  ", " lead", "trail ", "\t", "\"quoted\"", "\"", "'", "''", "x'", "'y",
      "\"mixed'", "a\rb", "a\r", "\rb", "\r", "=", "a=b", ";not a comment", "[not a header]",
  };
  const std::string file = path("values.ini");
  for (std::size_t i = 0; i < std::size(values); ++i)
    ASSERT_TRUE(profile::write_string(file, "V", "k" + std::to_string(i), values[i])) << i;
  const std::string copy = path("copy.ini");
  // The copy has a name the module has not met before, so its reads must parse the stored bytes.
  put(copy, get(file));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(profile::read_string(file, "V", "k" + std::to_string(i), "<none>"), values[i]) << i;
    EXPECT_EQ(profile::read_string(copy, "V", "k" + std::to_string(i), "<none>"), values[i]) << i;
  }
  // Values a read gives back unchanged are stored as they are.
  EXPECT_NE(get(file).find("\r\nk0=plain\r\nk1=\r\n"), std::string::npos);
  // k13 is "a\rb". A CR in the middle of a value needs no quotes and does not end the line.
  EXPECT_NE(get(file).find("\r\nk13=a\rb\r\n"), std::string::npos);
}

TEST_F(ProfileTest, RefusedWritesChangeNothing) {
  std::string file = path("f.ini");
  put(file, lines(fixture));
  const std::string before = get(file);
  EXPECT_FALSE(profile::write_string(file, "General", "Name", "two\r\nlines"));
  EXPECT_FALSE(profile::write_string(file, "General", "a=b", "v"));
  EXPECT_FALSE(profile::write_string(file, "General", ";k", "v"));
  EXPECT_FALSE(profile::write_string(file, "Gen]eral", "k", "v"));
  // One refused line refuses the whole list, so the acceptable "k=v" before it is not written
  // either.
  EXPECT_FALSE(profile::write_section(file, "General", {"k=v", "[Other]"}));
  EXPECT_EQ(get(file), before);
  // Outside a batch the missing folder is reported by the write itself. In a batch the same write
  // succeeds in memory and only finish fails.
  EXPECT_FALSE(profile::write_string(path("no/such/folder.ini"), "S", "K", "V"));
  EXPECT_FALSE(profile::write_string(dir_, "S", "K", "V"));
}

TEST_F(ProfileTest, SectionsReadWriteAndEnumerate) {
  std::string file = path("s.ini");
  put(file, lines(fixture));
  // Both Dup lines and the line without '=' are returned here, while section_keys below gives Dup
  // once and leaves NoEquals out.
  EXPECT_EQ(profile::read_section(file, "general"),
            (std::vector<std::string>{"Name=Value with blanks", "Quoted=\"  padded  \"", "Single='x'",
                                      "Mismatch=\"abc'", "Dup=first", "NoEquals", "Dup=second", "Empty=",
                                      "Long=" + long_value}));
  EXPECT_EQ(profile::section_keys(file, "GENERAL"),
            (std::vector<std::string>{"Name", "Quoted", "Single", "Mismatch", "Dup", "Empty", "Long"}));
  EXPECT_EQ(profile::section_names(file), (std::vector<std::string>{"General", "Spaced", "Numbers"}));

  // The lines given replace "key=spaced" and the empty string is skipped. "y = 2" comes back as
  // "y=2" because read_section trims both sides of the '='.
  ASSERT_TRUE(profile::write_section(file, "Spaced", {"x=1", "", "y = 2"}));
  EXPECT_EQ(profile::read_section(file, "spaced"), (std::vector<std::string>{"x=1", "y=2"}));
  EXPECT_EQ(profile::read_string(file, "Numbers", "Twelve", ""), "12");
  EXPECT_EQ(profile::read_string(file, "General", "Dup", ""), "first");

  ASSERT_TRUE(profile::write_section(file, "Fresh", {"k=v"}));
  EXPECT_EQ(profile::section_names(file).back(), "Fresh");
  EXPECT_EQ(profile::read_string(file, "Fresh", "k", ""), "v");
  // An empty list removes the lines but keeps the header, so Fresh is still listed as the last
  // section. delete_section is what removes the header.
  ASSERT_TRUE(profile::write_section(file, "Fresh", {}));
  EXPECT_TRUE(profile::read_section(file, "Fresh").empty());
  EXPECT_EQ(profile::section_names(file).back(), "Fresh");
}

TEST_F(ProfileTest, WritesFromTwoThreadsLoseNothing) {
  std::string file = path("t.ini");
  // The results of the writes are not looked at in the threads. A lost or failed write shows in
  // the key counts after both threads have been joined.
  auto writer = [&](const char* section) {
    for (int i = 0; i < 40; ++i) profile::write_string(file, section, "K" + std::to_string(i), std::to_string(i));
  };
  std::thread a(writer, "A"), b(writer, "B");
  a.join();
  b.join();
  EXPECT_EQ(profile::section_keys(file, "A").size(), 40u);
  EXPECT_EQ(profile::section_keys(file, "B").size(), 40u);
  EXPECT_EQ(profile::read_int(file, "B", "K39", -1), 39);
}

// The same writes made one by one and in a batch give the same bytes; the
// batch writes the file once, at its end, and sees its own writes.
TEST_F(ProfileTest, ABatchWritesTheSameBytesOnce) {
  // The same calls in the same order go to both files, so their bytes can be compared at the end.
  // They replace, add and delete keys, delete a missing section, rewrite a section, and write one
  // new key twice.
  auto writes = [](const std::string& file) {
    EXPECT_TRUE(profile::write_string(file, "General", "Name", "new name"));
    EXPECT_TRUE(profile::write_string(file, "general", "Added", " padded "));
    EXPECT_TRUE(profile::delete_key(file, "General", "Dup"));
    EXPECT_TRUE(profile::delete_section(file, "Spaced"));
    EXPECT_TRUE(profile::delete_section(file, "Nothing"));
    EXPECT_TRUE(profile::write_section(file, "Numbers", {"One=1", "Two = 2"}));
    EXPECT_TRUE(profile::write_string(file, "Fresh", "K", "v"));
    EXPECT_TRUE(profile::write_string(file, "Fresh", "K", "w"));
  };
  const std::string one = path("one.ini"), many = path("many.ini");
  put(one, lines(fixture, "\n", false));
  put(many, lines(fixture, "\n", false));
  writes(one);
  {
    profile::batch b(many);
    writes(many);
    EXPECT_EQ(get(many), lines(fixture, "\n", false)) << "nothing is written before the end";
    EXPECT_EQ(profile::read_string(many, "Fresh", "K", ""), "w");
    EXPECT_EQ(profile::read_string(many, "General", "Added", ""), " padded ");
    EXPECT_EQ(profile::read_string(many, "General", "Dup", "gone"), "gone");
    EXPECT_EQ(profile::read_section(many, "Numbers"), (std::vector<std::string>{"One=1", "Two=2"}));
    EXPECT_EQ(profile::section_names(many), (std::vector<std::string>{"General", "Numbers", "Fresh"}));
    {
      profile::batch inner(many);  // joins the open batch
      EXPECT_TRUE(profile::write_string(many, "Fresh", "L", "x"));
      // The inner batch reports success although nothing has reached the disk, as the next check
      // of the raw bytes shows. Only the outermost batch writes.
      EXPECT_TRUE(inner.finish());
    }
    EXPECT_EQ(get(many), lines(fixture, "\n", false));
    EXPECT_TRUE(b.finish());
  }
  // L was written only to this file, by the inner batch, so it must go before the two files can
  // match.
  EXPECT_TRUE(profile::delete_key(many, "Fresh", "L"));
  EXPECT_EQ(get(many), get(one));
  // A batch that only reads writes nothing.
  const auto written = std::filesystem::last_write_time(many);
  {
    profile::batch b(many);
    EXPECT_EQ(profile::read_string(many, "Fresh", "K", ""), "w");
    EXPECT_TRUE(b.finish());
  }
  EXPECT_EQ(std::filesystem::last_write_time(many), written);
  // The two entries are one.ini and many.ini.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2) << "no lock or temporary file stays";
}

TEST_F(ProfileTest, ABatchGoesOnFromADeletedFile) {
  const std::string file = path("gone.ini");
  put(file, lines(fixture));
  profile::batch b(file);
  EXPECT_TRUE(profile::write_string(file, "Numbers", "Twelve", "13"));
  // The deletion takes effect on disk at once, even with the batch open, and drops the pending
  // Twelve=13. finish then has nothing to write, so it succeeds without creating the file again.
  EXPECT_TRUE(profile::remove_file(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(profile::read_string(file, "Numbers", "Twelve", "none"), "none");
  EXPECT_TRUE(b.finish());
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing was written after the deletion";
  EXPECT_TRUE(profile::remove_file(file));
}

TEST_F(ProfileTest, ABatchOfAFileThatCannotBeWrittenReportsIt) {
  const std::string file = path("no/such/folder.ini");
  profile::batch b(file);
  // This succeeds because it only changes the copy in memory. The missing folder comes to light
  // when finish tries to write.
  EXPECT_TRUE(profile::write_string(file, "S", "K", "V"));
  EXPECT_FALSE(b.finish());
  const std::string ok = path("ok.ini");
  profile::batch c(ok);
  EXPECT_FALSE(profile::write_string(ok, "S", "K", "two\nlines"));
  EXPECT_TRUE(profile::write_string(ok, "S", "L", "fine"));
  // The refused value makes finish report failure, but the valid write made after it still goes
  // into the file, as the next read shows.
  EXPECT_FALSE(c.finish());
  EXPECT_EQ(profile::read_string(ok, "S", "L", ""), "fine");
}

// Another process writes the file while a batch is open: the batch's writes
// are made on what the file holds at the batch's end, so nothing is lost.
TEST_F(ProfileTest, ABatchKeepsWhatAnotherProcessWroteMeanwhile) {
  const std::string file = path("merge.ini");
  put(file, lines({"[Mine]", "a=1", "[Theirs]", "x=1"}));
  // The other process is started first and told by a pipe when to write.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  // The fork comes before the batch is opened. A child forked later would inherit the open batch,
  // and its writes would stay in its own memory and be lost at _exit.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    bool ok = ::read(go[0], &c, 1) == 1;
    ok = ok && profile::write_string(file, "Theirs", "y", "2") && profile::write_string(file, "Mine", "c", "4");
    _exit(ok ? 0 : 1);
  }
  profile::batch b(file);
  EXPECT_TRUE(profile::write_string(file, "Mine", "a", "2"));
  EXPECT_TRUE(profile::write_string(file, "Mine", "b", "3"));
  // The byte is sent only after the batch has made its own writes in memory, and waitpid below
  // returns only once the child's writes are on disk. The change therefore falls between the
  // batch's reading and its end.
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  close(go[0]);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(b.finish());
  // The order shows that the writes were made again on the newer text: a is replaced in its place,
  // c is already there from the child, and b is then added after it.
  EXPECT_EQ(get(file), lines({"[Mine]", "a=2", "c=4", "b=3", "[Theirs]", "x=1", "y=2"}));
}

// Two processes that each write their keys in batches into one file.
TEST_F(ProfileTest, BatchesFromTwoProcessesLoseNothing) {
  const std::string file = path("batches.ini");
  constexpr int rounds = 30, keys = 10;
  auto writer = [&](int p) {
    return [&file, p] {
      bool ok = true;
      const std::string section = "P" + std::to_string(p);
      // Each round opens and ends its own batch, so the ends of the two processes can interleave.
      // Key numbers run on over the rounds, K23 being round 2, key 3, which gives 300 distinct
      // keys for each process.
      for (int r = 0; r < rounds; ++r) {
        profile::batch b(file);
        for (int i = 0; i < keys; ++i)
          ok = profile::write_string(file, section, "K" + std::to_string(r * keys + i), std::to_string(p)) && ok;
        ok = b.finish() && ok;
      }
      return ok;
    };
  };
  EXPECT_TRUE(in_processes({writer(0), writer(1)}));
  for (int p = 0; p < 2; ++p)
    EXPECT_EQ(profile::section_keys(file, "P" + std::to_string(p)).size(), std::size_t(rounds * keys)) << p;
}

// Points TARVEL_HOME at the test's folder, so that the system profile is made there and the user's
// own is not touched. The base SetUp has to run first because it makes dir_.
class SystemProfileTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    const char* old = std::getenv("TARVEL_HOME");
    // The text is copied because the pointer from getenv may no longer be valid after setenv
    // changes the same variable.
    if (old) saved_ = old;
    // Tells an unset variable from one set to an empty string, so that TearDown restores exactly
    // what was there.
    had_ = old != nullptr;
    setenv("TARVEL_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_) setenv("TARVEL_HOME", saved_.c_str(), 1);
    else unsetenv("TARVEL_HOME");
    ProfileTest::TearDown();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(SystemProfileTest, LivesInTheCompanyFolder) {
  EXPECT_EQ(profile::system_profile_path(), dir_ + "/Vesk Technology/win.ini");
  // The company folder does not exist yet, so this read gives its default. The write that follows
  // has to create the folder.
  EXPECT_EQ(profile::read_system_int("HULST", "Turnround", 0), 0);
  ASSERT_TRUE(profile::write_system_string("HULST", "Turnround", "25"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ + "/Vesk Technology/win.ini"));
  EXPECT_EQ(profile::read_system_int("hulst", "turnround", 0), 25);
  EXPECT_EQ(profile::read_system_string_limited("HULST", "Turnround", "", 2), "2");
  ASSERT_TRUE(profile::write_system_string("devices", "Printer A", "drv,LPT1:"));
  ASSERT_TRUE(profile::write_system_string("devices", "Printer B", "drv,FILE:"));
  EXPECT_EQ(profile::system_section_keys("Devices"), (std::vector<std::string>{"Printer A", "Printer B"}));
  EXPECT_EQ(profile::read_system_string("devices", "printer b", ""), "drv,FILE:");
}

TEST_F(SystemProfileTest, IntlDefaultsAndOverrides) {
  profile::intl_settings d = profile::read_intl();
  EXPECT_EQ(d.decimal, '.');
  EXPECT_EQ(d.time, ':');
  EXPECT_EQ(d.short_date, "dd-MM-yy");

  ASSERT_TRUE(profile::write_system_string("Intl", "sDecimal", ","));
  // Only the first character of the value is used, so the x is dropped.
  ASSERT_TRUE(profile::write_system_string("Intl", "sTime", ".x"));
  ASSERT_TRUE(profile::write_system_string("Intl", "sShortDate", "yyyy-MM-dd and then more"));
  profile::intl_settings s = profile::read_intl();
  EXPECT_EQ(s.decimal, ',');
  EXPECT_EQ(s.time, '.');
  // "yyyy-MM-dd" is 10 characters, " and" makes 14 and " then" 19, so the cut falls just before "
  // more".
  EXPECT_EQ(s.short_date, "yyyy-MM-dd and then");  // 19 characters

  // An empty value gives the default, as a missing one does.
  ASSERT_TRUE(profile::write_system_string("Intl", "sDecimal", ""));
  // Passing no value deletes the key, so this covers the missing key while the line above covers
  // the empty value.
  ASSERT_TRUE(profile::write_system_string("Intl", "sShortDate", std::nullopt));
  s = profile::read_intl();
  EXPECT_EQ(s.decimal, '.');
  EXPECT_EQ(s.short_date, "dd-MM-yy");
}

}  // namespace
