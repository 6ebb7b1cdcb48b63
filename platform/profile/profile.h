// Profile (ini) files and the system profile.
//
// Every profile file of the program (preferences, settings files, sensor
// files) and the system profile are read and written here, by these rules:
//
// - A line whose first non-blank character is '[' is a section header; the
//   name is the text up to ']' (or the end of the line) with blanks around
//   it removed; text after ']' is ignored.
// - A line whose first non-blank character is ';' is a comment.
// - Any other line holding '=' is a key line: the key is the text before the
//   first '=', the value the text after it, both with blanks around them
//   removed. A line without '=' is kept but never matches a key.
// - Sections and keys match without regard to ASCII case (the names given
//   by a caller are trimmed of blanks too). When a section name occurs more
//   than once, only the first such section is read or written; when a key
//   occurs more than once in it, the first is read and replaced, the others
//   are left as they are.
// - Lines before the first header, comments, lines without '=' and the
//   exact text of every line a write does not change are kept on rewrite.
// - Text is single-byte: no encoding is converted. LF and CR LF line ends
//   are read; a missing last line end is accepted. A write keeps every line
//   it does not change byte for byte, line end included; a changed key line
//   keeps its line end; new lines end in CR LF.
// - Values have no length limit; read_string_limited cuts a result as a
//   caller buffer of a given size would.
// - A missing or unreadable file reads as empty (every read gives its
//   default). A write is made to a temporary file in the same folder that
//   then replaces the file, so the file on disk is complete and updated
//   when the call returns (or, inside a batch, when the batch ends); a
//   write that cannot be made returns false and leaves the file as it was.
//   A write never creates the file's folder (the system-profile writers
//   create the company folder).
// - Each read-modify-write of a file holds a lock file beside it
//   (".<name>.lock", removed again afterwards), so that writes from several
//   processes to one file are made one after the other and none is lost.
//
// All operations are safe to call from several threads; a write by this
// process is seen by the next read at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::profile {

// The value of the key (blanks around it removed; a value enclosed in a
// matching pair of double or single quotes loses them), or the default with
// its trailing blanks removed when the file, section or key is missing.
std::string read_string(const std::string& file, std::string_view section, std::string_view key,
                        std::string_view def);

// read_string as it fills a caller buffer of `size` bytes: at most size - 1
// characters (nothing when size is 0).
std::string read_string_limited(const std::string& file, std::string_view section,
                                std::string_view key, std::string_view def, std::size_t size);

// The value read as an integer: a missing key or an empty value gives the
// default; otherwise leading blanks, an optional sign, then decimal digits
// (or "0x" and hex digits) up to the first other character, in 32-bit
// arithmetic that wraps; no digits give 0 ("3abc" is 3, "abc" is 0).
std::int32_t read_int(const std::string& file, std::string_view section, std::string_view key,
                      std::int32_t def);

// Sets the key to the value, creating the file, the section (at the end of
// the file) or the key (at the end of its section) when needed; an existing
// key keeps its line's place and the text before its '='.
// No value (nullopt): deletes the key (every line of it in the section that
// reads see). No key (nullopt): deletes the section (every section of that
// name, with all its lines). A deletion that finds nothing leaves the file
// untouched and returns true.
// A value that a read would give back changed (a blank or a quote at
// either end) is stored in double quotes, which the read removes.
// Returns false when the file cannot be read or written, or when a name or
// value cannot be stored as one line: a line feed or NUL in the value, a
// line break or NUL in a name, ']' in a section name, '=' in a key, or a
// key beginning with ';' or '['.
bool write_string(const std::string& file, std::string_view section,
                  std::optional<std::string_view> key, std::optional<std::string_view> value);

// A profile file is a text of settings: one larger than this is not read
// (it reads as empty and is never written over); the first refusal of a
// file is written to standard error and the trace.
constexpr std::size_t max_file_size = 64u << 20;
// Why the file was last refused ("3221225472 bytes, more than the ...");
// empty when it was not.
std::string refusal(const std::string& file);

// Counts a write that the caller could not make (a value it cannot store)
// as a refused write of the file: an open batch of it ends reporting
// failure. Gives false.
bool refuse_write(const std::string& file);

// Shorthands for the two deletions of write_string.
bool delete_key(const std::string& file, std::string_view section, std::string_view key);
bool delete_section(const std::string& file, std::string_view section);

// The lines of the section in file order, without blank and comment lines:
// key lines as "key=value" (both trimmed, quotes kept), lines without '='
// trimmed. Empty when the section is missing.
std::vector<std::string> read_section(const std::string& file, std::string_view section);

// Replaces every line of the section by the given lines (empty strings are
// skipped), creating the file or the section as needed. Lines are stored as
// given. False as for write_string (a line holding a line break or NUL is
// refused; a line beginning with '[' would start a section and is refused).
bool write_section(const std::string& file, std::string_view section,
                   const std::vector<std::string>& lines);

// The key names of the section in file order, each once (its first
// spelling); lines without '=' and comments are not keys.
std::vector<std::string> section_keys(const std::string& file, std::string_view section);

// The section names of the file in file order, each once (first spelling).
std::vector<std::string> section_names(const std::string& file);

// Deletes the file (a missing file counts as deleted); an open batch of the
// file goes on from an empty file.
bool remove_file(const std::string& file);

// A batch of reads and writes of one file: while it is open, every
// operation of this module on that file name works on one copy of the file
// in memory, found through an index of sections and keys, and the file is
// written once, when the batch ends, and only when something was changed
// (under the file's lock as every write is; when another process wrote the
// file meanwhile, the batch's writes are made again on what it holds now).
// A batch of a file that is already open joins it: the outermost one
// writes. The batch is seen by every thread of the process.
class batch {
 public:
  explicit batch(std::string file);
  ~batch();  // finishes the batch if finish was not called
  batch(const batch&) = delete;
  batch& operator=(const batch&) = delete;
  // Ends the batch: true when every write of the batch went into the file
  // (for a joined batch, when none was refused so far).
  bool finish();

 private:
  std::string file_;
  bool finished_ = false;
  bool result_ = false;
};

// ---- The system profile ----------------------------------------------------

// "win.ini" in the company folder of the per-user base:
// <user data base>/Vesk Technology/win.ini. A missing file or key gives the
// caller's defaults.
std::string system_profile_path();

std::string read_system_string(std::string_view section, std::string_view key,
                               std::string_view def);
std::string read_system_string_limited(std::string_view section, std::string_view key,
                                       std::string_view def, std::size_t size);
std::int32_t read_system_int(std::string_view section, std::string_view key, std::int32_t def);
// As write_string on the system profile; creates the company folder first.
bool write_system_string(std::string_view section, std::optional<std::string_view> key,
                         std::optional<std::string_view> value);
std::vector<std::string> system_section_keys(std::string_view section);

// The international settings the program reads at start-up from the system
// profile's [Intl] section.
struct intl_settings {
  char decimal = '.';                   // first character of sDecimal
  char time = ':';                      // first character of sTime
  std::string short_date = "dd-MM-yy";  // sShortDate, at most 19 characters
};

// Reads sDecimal, sTime and sShortDate. A missing file or key, or an empty
// value, gives the default of the field.
intl_settings read_intl();

}  // namespace platform::profile
