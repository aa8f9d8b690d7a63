// The operating-system text: the Linux form from os-release and uname, and the Windows composition kept as a pure
// function of a version record.
#include "sys_posix/zelvo/posix_osversion.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/utsname.h>

namespace zelvo
{

// ---------------------------------------------------------------------------------------------------------
// Linux
// ---------------------------------------------------------------------------------------------------------

std::string ParseOsReleasePrettyName(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        // compare clips to the line's length, so lines shorter than the key are simply unequal.
        // The first matching line decides the result; later ones are not looked at.
        if (line.compare(0, 12, "PRETTY_NAME=") != 0)
            continue;
        std::string value = line.substr(12);
        // Trailing blanks and the carriage return of a CRLF file go first, otherwise the closing
        // quote would not be the last character and the quotes would stay in the text.
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        // The length test keeps a lone quote character from counting as both the opening and the
        // closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        {
            const Bool doubleQuoted = value.front() == '"';
            value = value.substr(1, value.size() - 2);
            if (doubleQuoted)
            {
                std::string plain;
                for (size_t i = 0; i < value.size(); ++i)
                {
                    const char c = value[i];
                    // Inside double quotes a backslash is dropped only before a quote, backslash,
                    // dollar or backtick, so \"B\" becomes "B" with its quotes. Before any other
                    // character, or at the very end, it is kept. Single-quoted values skip this
                    // step and keep their backslashes.
                    if (c == '\\' && i + 1 < value.size() &&
                        (value[i + 1] == '"' || value[i + 1] == '\\' || value[i + 1] == '$' || value[i + 1] == '`'))
                        plain += value[++i];
                    else
                        plain += c;
                }
                value = plain;
            }
        }
        return value;
    }
    // Without the key the result is empty, which makes ComposeLinuxOsText use the system name
    // instead.
    return std::string();
}

std::string ComposeLinuxOsText(const std::string& prettyName, const std::string& sysname, const std::string& release)
{
    std::string text = prettyName.empty() ? sysname : prettyName;
    // This tells the pointer width of the running program, not of the kernel, since it is settled
    // when the code is compiled.
    if constexpr (sizeof(void*) == 8)
        text += ", 64 Bit";
    text += " (kernel ";
    text += release;
    text += ")";
    return text;
}

Int64 KernelReleaseBuildNumber(const Char* release)
{
    UInt32 major = 0, minor = 0, patch = 0;
    ParseKernelRelease(release, &major, &minor, &patch);
    // Minor and patch get three decimal digits each, so 6, 1 and 55 give 6001055. The numbers sort
    // like the versions as long as minor and patch stay below 1000.
    return Int64(major) * 1000000 + Int64(minor) * 1000 + Int64(patch);
}

Bool ReadSystemTextFile(const std::string& path, std::string& text)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream content;
    // Streaming an empty file sets a failure flag on content, but not on the result: the text
    // becomes empty and the function still returns true. False means only that the file could not
    // be opened, and text is then left as it was.
    content << file.rdbuf();
    text = content.str();
    return true;
}

void ReadLinuxOsVersion(const Char* root, const Char* sysname, const Char* release, std::string& text, Int64& build)
{
    text.clear();
    build = 0;
    // Declared outside the block because sysname and release may point into it until the end of
    // the function.
    utsname names{};
    if (!sysname || !release)
    {
        // uname is asked only if at least one of the two names was not passed in. If it fails, the
        // caller gets the empty text and build 0 set above.
        if (uname(&names) != 0)
            return;
        if (!sysname)
            sysname = names.sysname;
        if (!release)
            release = names.release;
    }
    // The root is put directly before "/etc/os-release", so a directory such as "/mnt/image" is
    // passed without a closing slash. Null reads the running system's own files.
    const std::string base = root ? root : "";
    std::string osRelease;
    // The second path is tried only if the first file cannot be opened, not when it lacks a name.
    // If both fail, osRelease stays empty and the text is built from sysname.
    if (!ReadSystemTextFile(base + "/etc/os-release", osRelease))
        (void)ReadSystemTextFile(base + "/usr/lib/os-release", osRelease);
    text = ComposeLinuxOsText(ParseOsReleasePrettyName(osRelease), sysname, release);
    build = KernelReleaseBuildNumber(release);
}

// ---------------------------------------------------------------------------------------------------------
// Windows composition
// ---------------------------------------------------------------------------------------------------------

std::string WindowsEditionText(UInt32 productType)
{
    // Several numbers share one text, so the mapping cannot be reversed: 1 and 28 both give
    // "Ultimate Edition".
    switch (productType)
    {
    case 1:
    case 28:
        return "Ultimate Edition";
    case 2:
    case 5:
        return "Home Basic Edition";
    case 3:
    case 26:
        return "Home Premium Edition";
    case 4:
    case 27:
        return "Enterprise Edition";
    case 6:
    case 16:
        return "Business Edition";
    case 7:
        return "Server Standard Edition";
    case 8:
        return "Server Datacenter Edition";
    case 9:
        return "Small Business Server";
    case 10:
        return "Server Enterprise Edition";
    case 11:
    case 47:
        return "Starter Edition";
    case 12:
        return "Server Datacenter Edition (core installation)";
    case 13:
        return "Server Standard Edition (core installation)";
    case 14:
        return "Server Enterprise Edition (core installation)";
    case 17:
        return "Web Server Edition";
    case 18:
        return "Cluster Server Edition";
    case 19:
        return "Home Server Edition";
    case 20:
        return "Storage Server Express Edition";
    case 21:
        return "Storage Server Standard Edition";
    case 22:
        return "Storage Server Workgroup Edition";
    case 23:
        return "Storage Server Enterprise Edition";
    case 24:
        return "Server for Small Business Edition";
    case 25:
        return "Small Business Server Premium Edition";
    case 29:
        return "Web Server Edition (core installation)";
    case 30:
        return "Windows Essential Business Server Management Server";
    case 31:
        return "Windows Essential Business Server Security Server";
    case 32:
        return "Windows Essential Business Server Messaging Server";
    case 33:
        return "Server Foundation";
    case 34:
        return "Home Premium Server Edition";
    case 35:
        return "Server 2008 without Hyper-V for Windows Essential Server Solutions";
    case 36:
        return "Server Standard Edition without Hyper-V";
    case 37:
        return "Server Datacenter Edition without Hyper-V";
    case 38:
        return "Server Enterprise Edition without Hyper-V";
    case 39:
        return "Server Datacenter Edition without Hyper-V (core installation)";
    case 40:
        return "Server Standard Edition without Hyper-V (core installation)";
    case 41:
        return "Server Enterprise Edition without Hyper-V (core installation)";
    case 42:
        return "Microsoft Hyper-V Server";
    case 43:
        return "Storage Server Express Edition (core installation)";
    case 44:
        return "Storage Server Standard Edition (core installation)";
    case 45:
        return "Storage Server Workgroup Edition (core installation)";
    case 46:
        return "Storage Server Enterprise Edition (core installation)";
    case 48:
        return "Professional Edition";
    case 49:
        return "Professional Edition N";
    case 50:
    case 51:
    case 54:
    case 55:
    case 59:
    case 60:
    case 61:
    case 62:
    case 63:
        return "Server";
    case 52:
        return "Standard Server Solutions";
    case 53:
        return "Standard Server Solutions (Core)";
    case 56:
        return "Solution Embedded Server";
    case 57:
        return "Solution Embedded Server (Core)";
    case 64:
        return "Cluster Server V";
    case 65:
        return "Embedded";
    case 98:
        return "Core N";
    case 99:
        return "China";
    case 100:
        return "Single Language";
    case 101:
        return "Core";
    case WINDOWS_PRODUCT_UNLICENSED:
        return "Unlicensed";
    default:
        // The number is printed as signed, so values above 0x7FFFFFFF appear negative. Keeping it
        // in the text lets an unlisted edition still be identified.
        return "Unknown Edition (" + std::to_string(Int32(productType)) + ")";
    }
}

namespace
{

std::string MajorMinor(const OsVersionRecord& version)
{
    return std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion);
}

// The name of versions 10 and above and of the unknown kernels.
std::string ModernName(const OsVersionRecord& version, Bool workstation)
{
    const UInt32 build = version.buildNumber;
    // Every major version except 10 that reaches this function is named by its number, for example
    // "Unknown Windows kernel 11.0, ". The closing comma and blank are part of each name here
    // because the caller appends the bit width and edition directly.
    if (version.majorVersion != 10)
        return (workstation ? "Unknown Windows kernel " : "Unknown Windows Server kernel ") + MajorMinor(version) +
               ", ";
    // Windows 10 and 11 both report version 10.0, so only the build number separates them. Build
    // 19045 on a workstation gives "Windows 10, ".
    if (build < 20384)
    {
        if (version.minorVersion == 0)
            return workstation ? "Windows 10, " : "Windows 10 Server, ";
        return (workstation ? "Windows 10 kernel " : "Windows 10 Server kernel ") + MajorMinor(version) + ", ";
    }
    // Build 22631 with minor version 0 gives "Windows 11, " on a workstation. Builds from 20384 to
    // 21999, and nonzero minor versions, fall through to the kernel wording below, such as
    // "Windows 11 kernel 10.0, " for build 21000.
    if (build >= 22000 && version.minorVersion == 0)
        return workstation ? "Windows 11, " : "Windows Server 2022, ";
    return (workstation ? "Windows 11 kernel " : "Windows 11 Server kernel ") + MajorMinor(version) + ", ";
}

// Version 5.2: the name by the first rule that applies, then a server's edition from the suite mask.
std::string Version52Name(const OsVersionRecord& version, UInt32 architecture, Bool serverR2, Bool workstation)
{
    const UInt32 suite = version.suiteMask;
    std::string text;
    // The order of the rules matters: the R2 flag wins over whatever the suite mask says. The two
    // suite rules compare the whole mask and not a single bit, so they match only when no other
    // bit is set.
    if (serverR2)
        text = "Windows Server 2003 R2, ";
    else if (suite == 0x8000)
        text = "Windows Home Server";
    else if (suite == 0x2000)
        text = "Windows Storage Server 2003";
    else if (workstation && architecture == WINDOWS_ARCHITECTURE_AMD64)
        text = "Windows XP Professional x64 Edition";
    else
        text = "Windows Server 2003, ";
    // The suite bits below choose server editions, so a workstation's name is finished here.
    if (workstation)
        return text;
    if (architecture == WINDOWS_ARCHITECTURE_AMD64)
    {
        // The first matching bit wins, so the order ranks the editions: a mask of 0x82 carries
        // both bits and gives "Datacenter x64 Edition". With neither bit set, the Standard edition
        // remains.
        if (suite & 0x80)
            return text + "Datacenter x64 Edition";
        if (suite & 0x2)
            return text + "Enterprise x64 Edition";
        return text + "Standard x64 Edition";
    }
    // Other architectures have two more editions. Compute Cluster is tested before Datacenter and
    // Enterprise, and Web only after them, so a mask of 0x402 is named Enterprise.
    if (suite & 0x4000)
        return text + "Compute Cluster Edition";
    if (suite & 0x80)
        return text + "Datacenter Edition";
    if (suite & 0x2)
        return text + "Enterprise Edition";
    if (suite & 0x400)
        return text + "Web Edition";
    return text + "Standard Edition";
}

} // namespace

std::string ComposeWindowsOsText(const OsVersionRecord& version, UInt32 architecture, Bool serverR2, UInt32 productType)
{
    // Only platform 2 from major version 5 on is described. Anything else gives an empty string,
    // without even the build number.
    if (version.platformId != 2 || version.majorVersion < 5)
        return std::string();
    // The record's productType tells workstation (1) from server. It is a different value from the
    // productType parameter, which is the edition number handed to WindowsEditionText.
    const Bool workstation = version.productType == 1;
    const UInt32 major = version.majorVersion;
    const UInt32 minor = version.minorVersion;
    std::string text;
    if (major == 5)
    {
        if (minor == 1)
            text = std::string("Windows XP ") + ((version.suiteMask & 0x0200) ? "Home Edition" : "Professional");
        else if (minor == 2)
            text = Version52Name(version, architecture, serverR2, workstation);
    }
    else if (major == 6)
    {
        static const Char* const WORKSTATION[] = {"Windows Vista, ", "Windows 7, ", "Windows 8, ", "Windows 8.1, "};
        static const Char* const SERVER[] = {"Windows Server 2008, ", "Windows Server 2008 R2, ",
                                             "Windows Server 2012, ", "Windows Server 2012 R2, "};
        // The minor version is the index into both tables, and this test keeps it within their
        // four entries. Minor 1 picks "Windows 7, " or "Windows Server 2008 R2, ". A new entry
        // must be added to both tables and to this limit.
        if (minor <= 3)
            text = workstation ? WORKSTATION[minor] : SERVER[minor];
    }
    else
        text = ModernName(version, workstation);
    // Version 5 names already carry their edition, so the bit width and edition are added only
    // from 6 on. An architecture other than these two adds no width.
    if (major >= 6)
    {
        if (architecture == WINDOWS_ARCHITECTURE_X86)
            text += "32 Bit, ";
        else if (architecture == WINDOWS_ARCHITECTURE_AMD64)
            text += "64 Bit, ";
        text += WindowsEditionText(productType);
    }
    if (version.servicePack[0] != 0)
    {
        text += " ";
        // The service-pack text as UTF-8.
        for (Int i = 0; i < 128 && version.servicePack[i] != 0; ++i)
        {
            // Widened to unsigned 32 bits so that the shifts and masks below work on a plain
            // non-negative number.
            const UInt32 unit = version.servicePack[i];
            if (unit < 0x80)
                text += char(unit);
            else if (unit < 0x800)
            {
                // Two bytes carry 5 and 6 bits: 0xE9 becomes 0xC3 0xA9.
                text += char(0xC0 | (unit >> 6));
                text += char(0x80 | (unit & 0x3F));
            }
            else
            {
                // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes 0xE2 0x82 0xAC.
                text += char(0xE0 | (unit >> 12));
                text += char(0x80 | ((unit >> 6) & 0x3F));
                text += char(0x80 | (unit & 0x3F));
            }
        }
    }
    // A full result for a 6.1 workstation on AMD64 with edition 48 and build 7601 is "Windows 7,
    // 64 Bit, Professional Edition Service Pack 1 (build 7601)". Without a service pack the build
    // follows the edition directly.
    text += " (build " + std::to_string(Int32(version.buildNumber)) + ")";
    return text;
}

} // namespace zelvo
