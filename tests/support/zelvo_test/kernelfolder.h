// Points one of the kernel's folders at a system path for the tests.
#pragma once

#include "zelvo/kernelfolders.h"
#include "zelvo_test/fileurl.h"

namespace zelvotest
{

// The folder of the kind becomes the Url of path; null or "" goes back to the kind's own rule.
inline bool SetKernelFolderPath(zelvo::APPLICATION_URLTYPE kind, const char* path)
{
    zelvo::Url folder;
    if (path && *path)
    {
        zelvo::Result<zelvo::Url> made = FileUrl(path);
        if (!made)
            return false;
        folder = made.GetValue();
    }
    return bool(zelvo::SetKernelFolderUrl(kind, folder));
}

} // namespace zelvotest
