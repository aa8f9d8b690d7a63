// The iterator over the mounted volumes (net.zelvo.class.iovolumebrowse): the root "/" first, then, in the order of
// the mount table, every point mounted from a block device ("/dev/...") or a network share (cifs, smb3, nfs, nfs4),
// each once, as "file" Urls. Its extra data is the volume's label from the by-label folder of the device manager.
#pragma once

#include <string>

#include "zelvo/iobrowse.h"

namespace zelvo
{

inline constexpr Id IOVOLUMEBROWSE_CLASS_ID = Id::FromLiteral("net.zelvo.class.iovolumebrowse");
extern constinit ComponentDefinition g_ioVolumeBrowseComponent;
extern constinit ClassDefinition g_ioVolumeBrowseClassDefinition;

// The folder of label links read by GetExtraData (null: "/dev/disk/by-label"); the text is copied. The mount table
// is the one of SetMountInfoPath (sys_posix/zelvo/posix_path.h).
void SetVolumeLabelFolder(const Char* path);

// The label of a by-label link's name: the device manager's escapes ("\x20" for a space, two hex digits of
// either case) decoded, every other byte as it is.
std::string DecodeVolumeLabel(const char* name);

} // namespace zelvo
