// The user's folders on Linux, as C-level rules that allocate nothing: the home and configuration folders, the
// entries of the user-dirs file ("$XDG_CONFIG_HOME/user-dirs.dirs") and the Desktop and Documents folders.
// Every rule writes a zero-terminated path into buffer (size bytes) and answers false when it has none or the path
// does not fit (the buffer then empty when size > 0).
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// Where a folder rule found its answer.
enum class POSIX_FOLDER_SOURCE : Int32
{
    NONE = 0,        // no answer
    USER_DIRS = 1,   // the user-dirs file
    ENVIRONMENT = 2, // an environment variable of the folder's name
    HOME = 3,        // the default below the home folder (which need not exist)
};

// $HOME when set and not empty, else the password entry's home.
[[nodiscard]] Bool PosixGetHomeFolder(Char* buffer, Int size);
// $XDG_CONFIG_HOME when set and not empty, else $HOME/.config, else the password entry's home + "/.config".
[[nodiscard]] Bool PosixGetConfigFolder(Char* buffer, Int size);
// The value of key ("XDG_DESKTOP_DIR") in the user-dirs file: a line key="path" whose path is absolute or starts
// with "$HOME" (replaced by the home folder). A line without the closing quote, or naming a relative path, is
// ignored.
[[nodiscard]] Bool PosixReadUserDirsEntry(const Char* key, Char* buffer, Int size);
// The Desktop folder: XDG_DESKTOP_DIR of the user-dirs file, else $HOME/Desktop.
POSIX_FOLDER_SOURCE PosixGetDesktopFolder(Char* buffer, Int size);
// The Documents folder: XDG_DOCUMENTS_DIR of the user-dirs file, else the environment variable of that name, else
// $HOME/Documents.
POSIX_FOLDER_SOURCE PosixGetDocumentsFolder(Char* buffer, Int size);

} // namespace zelvo
