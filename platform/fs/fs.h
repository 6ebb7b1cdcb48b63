// Paths and folders: the program folder, the current folder, the per-user
// base folder, and files found without regard to case.
#pragma once
#include <optional>
#include <string>

namespace platform::fs {

// The separator the code uses where the original used '\'.
constexpr char separator = '/';

// The folder of the running executable, with a trailing separator.
std::string program_folder();
// Tests may point the program folder elsewhere (empty restores the real one).
void set_program_folder(const std::string& folder);

// The current folder, with a trailing separator.
std::string current_folder();
bool set_current_folder(const std::string& folder);

// The base of the per-user folder: $TARVEL_HOME when set (a relative one
// made absolute from the current folder when it is first read, and kept so),
// else $XDG_DATA_HOME, else ~/.local/share. No trailing separator.
std::string user_data_base();

// Creates a folder and its missing parents (mode 0700 for new ones).
bool make_folders(const std::string& path);

// A folder that only this user can change: a folder (not a link to one)
// that this user owns and that neither its group nor others may write.
// False with the reason ("<path> belongs to user 1001", "<path> can be
// written by others (mode 0777)", "<path> is not a folder").
bool folder_is_private(const std::string& path, std::string* why = nullptr);
// Marks a private folder whose files are never written through a
// symbolic link: a write there replaces a link in the file's place
// instead of writing where it points. in_private_folder tells whether a
// file's folder is such a folder.
void add_private_folder(const std::string& path);
bool in_private_folder(const std::string& file);

bool file_exists(const std::string& path);
bool folder_exists(const std::string& path);

// The path of the entry in `folder` whose name equals `name` without regard
// to case (an exact match is preferred), or nothing.
std::optional<std::string> find_nocase(const std::string& folder, const std::string& name);

// Joins a folder and a name with one separator.
std::string join(const std::string& folder, const std::string& name);

}  // namespace platform::fs
