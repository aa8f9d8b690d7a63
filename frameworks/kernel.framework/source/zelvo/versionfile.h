// The version files of a resource folder: "build.txt" holds the build text (the build's commit and date, written
// by the build), "version.h" the version keys PV3_V1 to PV3_V4 ("PV3_V1 2026", "PV3_V2 1", ...). The version number
// is 1000 × V1 + 100 × V2 + 10 × V3 + V4, kept only from VERSION_NUMBER_MINIMUM to VERSION_NUMBER_MAXIMUM
// (2026.1.0.0 is 2026100); any other sum, and a "version.h" that cannot be read, give 0.
//
// VersionFileCache reads the files once for a process: a 32-bit state word (0 not read, 1 being read, 2 read);
// the caller whose compare-and-swap turns 0 into 1 reads and stores 2, or 0 after a failure so that a later
// request reads again; the others back off meanwhile.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/iostream.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvo
{

inline constexpr Int64 VERSION_NUMBER_MINIMUM = 2024100;
inline constexpr Int64 VERSION_NUMBER_MAXIMUM = 2028100;

// The version number of the text of a "version.h" (length bytes; it ends at a zero byte before that). For each
// key its first occurrence counts, the number behind its six characters read as a C runtime reads a decimal
// integer (leading white space and a sign, then digits, saturating at 2^31 − 1); a missing key counts 0. The sum
// is taken in 64-bit arithmetic, then checked against the range.
Int64 ParseVersionHeader(const Char* text, Int length);

// The build text and version number of the two streams (a null stream: the file could not be opened). version
// starts at 0 and build at "Unknown". "build.txt" read whole and decoded as UTF-8 gives the build text without its
// trailing carriage returns and line feeds (bytes that are no UTF-8 text give the empty text); a stream that
// cannot be read leaves "Unknown". "version.h" read whole gives the version number (0 when it cannot be read). A
// failure to take a stream's length, to allocate or to edit the text is the answer (version and build hold what
// was made before it).
[[nodiscard]] Result<void> ReadVersionStreams(const InputStreamRef& buildText, const InputStreamRef& versionHeader,
                                              Int64& version, String& build);

// The same for the files "build.txt" and "version.h" in the resource folder; a file that cannot be opened counts as
// a null stream.
[[nodiscard]] Result<void> GetVersionFromBuildFile(const Url& resourceFolder, Int64& version, String& build);

// The version files read once (see the top of the file).
struct VersionFileCache
{
    using Reader = Result<void> (*)(const Url& resourceFolder, Int64& version, String& build);

    static constexpr UInt32 NOT_READ = 0;
    static constexpr UInt32 READING = 1;
    static constexpr UInt32 READ = 2;

    UInt32 _state = NOT_READ;
    Int64 _version = 0;
    String _build;

    // The cached number and build text (a reference), read first with reader from the folder when they are not
    // read yet; the reader's failure is the answer and leaves the cache unread.
    [[nodiscard]] Result<void> Get(const Url& resourceFolder, Int64& version, String& build,
                                   Reader reader = &GetVersionFromBuildFile);
    // Forgets what was read (the build text is released); no request may run at the same time.
    void Reset();
};

} // namespace zelvo
