// The bounded reader of the dynamic section: what a fixture needs, and corrupted copies that give nothing (the
// sanitized build shows that no read leaves the image).
#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "modules_support.h"
#include "sys_posix/zelvo/posix_dll.h"
#include "zelvo/dll.h"

using namespace zelvo;
using namespace moduletest;

namespace
{

std::vector<UChar> FileBytes(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<UChar>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The dynamic entry of the tag in the image (null when there is none).
Elf64_Dyn* DynamicEntry(std::vector<UChar>& image, Elf64_Sxword tag)
{
    auto* header = reinterpret_cast<Elf64_Ehdr*>(image.data());
    for (int index = 0; index < header->e_phnum; ++index)
    {
        auto* segment = reinterpret_cast<Elf64_Phdr*>(image.data() + header->e_phoff + index * header->e_phentsize);
        if (segment->p_type != PT_DYNAMIC)
            continue;
        for (auto* entry = reinterpret_cast<Elf64_Dyn*>(image.data() + segment->p_offset); entry->d_tag != DT_NULL;
             ++entry)
            if (entry->d_tag == tag)
                return entry;
    }
    return nullptr;
}

TEST(ElfReader, NamesWhatAFixtureNeeds)
{
    std::vector<UChar> image = FileBytes(FIXTURE_NEEDSDEP);
    ASSERT_GT(image.size(), 64u);
    ElfDynamicInfo info;
    ASSERT_TRUE(ReadElfDynamicInfo(image.data(), UInt(image.size()), info));
    EXPECT_NE(std::find(info.needed.begin(), info.needed.end(), "libfixturedep.so"), info.needed.end());
    ElfDynamicInfo fromFile;
    ASSERT_TRUE(ReadElfDynamicInfoFromFile(FIXTURE_NEEDSDEP, fromFile));
    EXPECT_EQ(fromFile.needed, info.needed);
}

TEST(ElfReader, CorruptedCopiesGiveNothing)
{
    const std::vector<UChar> original = FileBytes(FIXTURE_NEEDSDEP);
    ASSERT_GT(original.size(), 4096u);
    // The system's loader itself trusts the dynamic section: only the copies it refuses on its own are loaded.
    struct Row
    {
        const char* name;
        std::function<void(std::vector<UChar>&)> corrupt;
        bool load = false;
    };
    const Row rows[] = {
        {"truncated to 64 bytes", [](std::vector<UChar>& image) { image.resize(64); }, true},
        {"program headers beyond the end",
         [](std::vector<UChar>& image) { reinterpret_cast<Elf64_Ehdr*>(image.data())->e_phoff = image.size() + 8; },
         true},
        {"string table out of range",
         [](std::vector<UChar>& image) { DynamicEntry(image, DT_STRTAB)->d_un.d_ptr = 0x7fffffff0000ull; }},
        {"unterminated name",
         [](std::vector<UChar>& image)
         {
             // The table ends inside the first needed name.
             DynamicEntry(image, DT_STRSZ)->d_un.d_val = DynamicEntry(image, DT_NEEDED)->d_un.d_val + 3;
         }},
        {"needed name beyond the table",
         [](std::vector<UChar>& image) { DynamicEntry(image, DT_NEEDED)->d_un.d_val = 0xffffffffull; }},
    };
    Tree tree;
    for (const Row& row : rows)
    {
        std::vector<UChar> image = original;
        row.corrupt(image);
        ElfDynamicInfo info;
        EXPECT_FALSE(ReadElfDynamicInfo(image.data(), UInt(image.size()), info)) << row.name;
        EXPECT_TRUE(info.needed.empty()) << row.name;

        // The copy on disk: the load fails, and the report names nothing.
        const std::string path = tree.Write(std::string("bad/") + std::to_string(&row - rows) + ".module.xdl64",
                                            std::string(image.begin(), image.end()));
        BaseArray<String> visited;
        BaseArray<String> texts;
        const String name = StringFromCString(path.c_str());
        EXPECT_TRUE(FindMissingDependencies(name, name, visited, texts, Url())) << row.name;
        EXPECT_EQ(texts.GetCount(), 0) << row.name;
        if (!row.load)
            continue;
        Result<DllRef> loaded = DllInterface::LoadDll(UrlOf(path), false, true, -1);
        ASSERT_FALSE(loaded) << row.name;
        EXPECT_EQ(MessageOf(loaded.GetError()), "Could not load dll. (file://" + path + ")") << row.name;
    }
}

TEST(ElfReader, NonElfInputs)
{
    ElfDynamicInfo info;
    EXPECT_FALSE(ReadElfDynamicInfo(nullptr, 0, info));
    const UChar text[] = "plain text, long enough to pass for a header if nobody looked at its first bytes at all";
    EXPECT_FALSE(ReadElfDynamicInfo(text, UInt(sizeof(text)), info));
    EXPECT_FALSE(ReadElfDynamicInfoFromFile("/nonexistent/file", info));
    EXPECT_FALSE(ReadElfDynamicInfoFromFile("/", info));
}

} // namespace

// A small image whose 300 DT_NEEDED entries all name one 3,000-byte text (about 1 MB of names out of 8 KB): refused,
// like any other malformed image, instead of copying the text over and over.
TEST(ElfReader, EntriesNamingOneLongTextAreRefused)
{
    const auto build = [](int neededCount)
    {
        const std::string table = std::string(1, '\0') + std::string(3000, 'l') + std::string(1, '\0');
        const UInt64 dynamicOffset = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
        const UInt64 dynamicSize = UInt64(neededCount + 3) * sizeof(Elf64_Dyn);
        const UInt64 tableOffset = dynamicOffset + dynamicSize;
        std::vector<UChar> image(tableOffset + table.size());
        Elf64_Ehdr header{};
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_phoff = sizeof(Elf64_Ehdr);
        header.e_phentsize = sizeof(Elf64_Phdr);
        header.e_phnum = 2;
        std::memcpy(image.data(), &header, sizeof(header));
        Elf64_Phdr segments[2]{};
        segments[0].p_type = PT_LOAD;
        segments[0].p_filesz = image.size();
        segments[1].p_type = PT_DYNAMIC;
        segments[1].p_offset = dynamicOffset;
        segments[1].p_filesz = dynamicSize;
        std::memcpy(image.data() + header.e_phoff, segments, sizeof(segments));
        std::vector<Elf64_Dyn> entries(size_t(neededCount), Elf64_Dyn{DT_NEEDED, {1}});
        entries.push_back(Elf64_Dyn{DT_STRTAB, {tableOffset}});
        entries.push_back(Elf64_Dyn{DT_STRSZ, {table.size()}});
        entries.push_back(Elf64_Dyn{DT_NULL, {0}});
        std::memcpy(image.data() + dynamicOffset, entries.data(), dynamicSize);
        std::memcpy(image.data() + tableOffset, table.data(), table.size());
        return image;
    };
    ElfDynamicInfo info;
    const std::vector<UChar> sound = build(1);
    ASSERT_TRUE(ReadElfDynamicInfo(sound.data(), UInt(sound.size()), info));
    ASSERT_EQ(info.needed.size(), 1u);
    EXPECT_EQ(info.needed[0], std::string(3000, 'l'));
    const std::vector<UChar> repeated = build(300);
    EXPECT_FALSE(ReadElfDynamicInfo(repeated.data(), UInt(repeated.size()), info));
    EXPECT_TRUE(info.needed.empty());
}
