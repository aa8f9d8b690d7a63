// The user's Documents folder of the OS layer.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// Writes the path of a file called name in the user's Documents folder into buffer: the folder is
// the documents folder of PosixGetDocumentsFolder (XDG_DOCUMENTS_DIR of the user-dirs file, else
// $XDG_DOCUMENTS_DIR), $HOME/Documents only when that is a directory, else the working directory;
// one '/' joins folder and name. The path is zero-terminated and must fit in size bytes: when it does not
// (or name is null or empty), the buffer is left empty (when size > 0) and the answer is false.
[[nodiscard]] Bool PosixGetDocumentsFilePath(const Char* name, Char* buffer, Int size);

} // namespace zelvo
