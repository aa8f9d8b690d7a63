// The operating-system texts: the os-release reader, the Linux text and build number, and the Windows
// composition by table.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sys_posix/zelvo/posix_osversion.h"

using namespace zelvo;

namespace
{

TEST(OsVersion, PrettyNameOfOsRelease)
{
    const struct
    {
        const char* text;
        const char* expected;
    } rows[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Plain single'\n", "Plain single"},
        {"PRETTY_NAME=NoQuotes\r\n", "NoQuotes"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\$x\"\n", "Say \"hi\" $x"},
        {"NAME=x\n", ""},
        {"", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ParseOsReleasePrettyName(row.text), row.expected) << row.text;
}

TEST(OsVersion, LinuxTextAndBuildNumber)
{
    EXPECT_EQ(ComposeLinuxOsText("Debian GNU/Linux 12 (bookworm)", "Linux", "6.1.0-18-amd64"),
              "Debian GNU/Linux 12 (bookworm), 64 Bit (kernel 6.1.0-18-amd64)");
    EXPECT_EQ(ComposeLinuxOsText("", "Linux", "6.1.0"), "Linux, 64 Bit (kernel 6.1.0)");
    EXPECT_EQ(KernelReleaseBuildNumber("6.1.0-18-amd64"), 6001000);
    EXPECT_EQ(KernelReleaseBuildNumber("5.15.139"), 5015139);
    EXPECT_EQ(KernelReleaseBuildNumber(nullptr), 0);
}

OsVersionRecord Version(UInt32 major, UInt32 minor, UInt32 build, UChar productType, UInt16 suite = 0,
                        const char* servicePack = "")
{
    OsVersionRecord record{};
    record.size = sizeof(record);
    record.majorVersion = major;
    record.minorVersion = minor;
    record.buildNumber = build;
    record.platformId = 2;
    record.productType = productType;
    record.suiteMask = suite;
    for (size_t i = 0; servicePack[i] && i < 127; ++i)
        record.servicePack[i] = Utf16Char(servicePack[i]);
    return record;
}

TEST(OsVersion, WindowsCompositionTable)
{
    constexpr UChar WORKSTATION = 1;
    constexpr UChar SERVER = 3;
    const struct
    {
        OsVersionRecord version;
        UInt32 architecture;
        Bool serverR2;
        UInt32 product;
        const char* expected;
    } rows[] = {
        {Version(10, 0, 19045, WORKSTATION), WINDOWS_ARCHITECTURE_AMD64, false, 48,
         "Windows 10, 64 Bit, Professional Edition (build 19045)"},
        {Version(10, 0, 22631, WORKSTATION), WINDOWS_ARCHITECTURE_AMD64, false, 48,
         "Windows 11, 64 Bit, Professional Edition (build 22631)"},
        {Version(10, 0, 20348, SERVER), WINDOWS_ARCHITECTURE_AMD64, false, 7,
         "Windows 10 Server, 64 Bit, Server Standard Edition (build 20348)"},
        {Version(10, 0, 26100, SERVER), WINDOWS_ARCHITECTURE_AMD64, false, 8,
         "Windows Server 2022, 64 Bit, Server Datacenter Edition (build 26100)"},
        {Version(10, 0, 19045, WORKSTATION), WINDOWS_ARCHITECTURE_AMD64, false, 0,
         "Windows 10, 64 Bit, Unknown Edition (0) (build 19045)"},
        {Version(10, 0, 19045, WORKSTATION), WINDOWS_ARCHITECTURE_AMD64, false, WINDOWS_PRODUCT_UNLICENSED,
         "Windows 10, 64 Bit, Unlicensed (build 19045)"},
        {Version(10, 0, 19045, SERVER), WINDOWS_ARCHITECTURE_AMD64, false, 22,
         "Windows 10 Server, 64 Bit, Storage Server Workgroup Edition (build 19045)"},
        {Version(10, 0, 22631, WORKSTATION), WINDOWS_ARCHITECTURE_ARM64, false, 48,
         "Windows 11, Professional Edition (build 22631)"},
        {Version(10, 0, 19045, WORKSTATION), WINDOWS_ARCHITECTURE_X86, false, 101,
         "Windows 10, 32 Bit, Core (build 19045)"},
        {Version(10, 0, 21000, WORKSTATION), WINDOWS_ARCHITECTURE_AMD64, false, 48,
         "Windows 11 kernel 10.0, 64 Bit, Professional Edition (build 21000)"},
        {Version(10, 1, 19045, WORKSTATION), WINDOWS_ARCHITECTURE_AMD64, false, 48,
         "Windows 10 kernel 10.1, 64 Bit, Professional Edition (build 19045)"},
        {Version(11, 0, 30000, SERVER), WINDOWS_ARCHITECTURE_AMD64, false, 7,
         "Unknown Windows Server kernel 11.0, 64 Bit, Server Standard Edition (build 30000)"},
        {Version(6, 1, 7601, WORKSTATION, 0, "Service Pack 1"), WINDOWS_ARCHITECTURE_AMD64, false, 1,
         "Windows 7, 64 Bit, Ultimate Edition Service Pack 1 (build 7601)"},
        {Version(6, 3, 9600, SERVER), WINDOWS_ARCHITECTURE_AMD64, false, 7,
         "Windows Server 2012 R2, 64 Bit, Server Standard Edition (build 9600)"},
        {Version(5, 1, 2600, WORKSTATION, 0x0200), WINDOWS_ARCHITECTURE_X86, false, 0,
         "Windows XP Home Edition (build 2600)"},
        {Version(5, 2, 3790, WORKSTATION, 0x8000), WINDOWS_ARCHITECTURE_X86, false, 0,
         "Windows Home Server (build 3790)"},
        {Version(5, 2, 3790, SERVER, 0x8000), WINDOWS_ARCHITECTURE_X86, false, 0,
         "Windows Home ServerStandard Edition (build 3790)"},
        {Version(5, 2, 3790, SERVER, 0x80), WINDOWS_ARCHITECTURE_AMD64, true, 0,
         "Windows Server 2003 R2, Datacenter x64 Edition (build 3790)"},
        {Version(5, 2, 3790, WORKSTATION), WINDOWS_ARCHITECTURE_AMD64, false, 0,
         "Windows XP Professional x64 Edition (build 3790)"},
        {Version(5, 2, 3790, SERVER, 0x400), WINDOWS_ARCHITECTURE_X86, false, 0,
         "Windows Server 2003, Web Edition (build 3790)"},
        {Version(4, 0, 1381, WORKSTATION), WINDOWS_ARCHITECTURE_X86, false, 0, ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ComposeWindowsOsText(row.version, row.architecture, row.serverR2, row.product), row.expected)
            << row.expected;
    OsVersionRecord other = Version(10, 0, 19045, WORKSTATION);
    other.platformId = 1;
    EXPECT_EQ(ComposeWindowsOsText(other, WINDOWS_ARCHITECTURE_AMD64, false, 48), "");
}

TEST(OsVersion, EditionTexts)
{
    EXPECT_EQ(WindowsEditionText(22), "Storage Server Workgroup Edition");
    EXPECT_EQ(WindowsEditionText(59), "Server");
    EXPECT_EQ(WindowsEditionText(58), "Unknown Edition (58)");
    EXPECT_EQ(WindowsEditionText(0xFFFFFFFF), "Unknown Edition (-1)");
}

} // namespace
