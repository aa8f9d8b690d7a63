// The bounded reader of an ELF file's dynamic section: what a library needs (DT_NEEDED) and where it asks to be
// searched (DT_RUNPATH, DT_RPATH). The file's words are never trusted: every header, segment, dynamic entry,
// string table, string offset and string end is checked against the image before it is read, so a truncated or
// corrupted file answers false instead of reading out of bounds.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "sys_posix/zelvo/posix_dll.h"

namespace zelvo
{

namespace
{

constexpr UInt MAX_ELF_FILE_SIZE = UInt(1) << 30;

// Whether [offset, offset + length) lies inside an image of size bytes (without overflow).
Bool InImage(UInt64 offset, UInt64 length, UInt size)
{
    return offset <= size && length <= size - offset;
}

template <typename T> T ReadAt(const UChar* image, UInt64 offset)
{
    T value;
    std::memcpy(&value, image + offset, sizeof(T));
    return value;
}

// The file offset of a virtual address through the PT_LOAD segments; false when none holds it in the file.
Bool FileOffsetOf(const UChar* image, UInt size, const Elf64_Ehdr& header, UInt64 address, UInt64& offset)
{
    for (UInt index = 0; index < header.e_phnum; ++index)
    {
        const auto segment = ReadAt<Elf64_Phdr>(image, header.e_phoff + UInt64(index) * header.e_phentsize);
        if (segment.p_type != PT_LOAD || address < segment.p_vaddr || address - segment.p_vaddr >= segment.p_filesz)
            continue;
        offset = address - segment.p_vaddr + segment.p_offset;
        return offset < size;
    }
    return false;
}

// The zero-terminated text at index of the string table [table, table + tableSize); false when it does not end
// inside the table.
Bool StringAt(const UChar* image, UInt64 table, UInt64 tableSize, UInt64 index, std::string& text)
{
    if (index >= tableSize)
        return false;
    const auto* start = reinterpret_cast<const Char*>(image + table + index);
    const void* end = std::memchr(start, 0, size_t(tableSize - index));
    if (!end)
        return false;
    text.assign(start, size_t(static_cast<const Char*>(end) - start));
    return true;
}

} // namespace

Bool ReadElfDynamicInfo(const UChar* image, UInt size, ElfDynamicInfo& info)
{
    info = ElfDynamicInfo();
    if (!image || size < sizeof(Elf64_Ehdr))
        return false;
    const auto header = ReadAt<Elf64_Ehdr>(image, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB)
        return false;
    if (header.e_phnum == 0 || header.e_phentsize < sizeof(Elf64_Phdr) ||
        !InImage(header.e_phoff, UInt64(header.e_phnum) * header.e_phentsize, size))
        return false;

    UInt64 dynamicOffset = 0;
    UInt64 dynamicSize = 0;
    Bool found = false;
    for (UInt index = 0; index < header.e_phnum && !found; ++index)
    {
        const auto segment = ReadAt<Elf64_Phdr>(image, header.e_phoff + UInt64(index) * header.e_phentsize);
        if (segment.p_type != PT_DYNAMIC)
            continue;
        if (!InImage(segment.p_offset, segment.p_filesz, size))
            return false;
        dynamicOffset = segment.p_offset;
        dynamicSize = segment.p_filesz;
        found = true;
    }
    if (!found)
        return true; // a static file needs nothing

    UInt64 stringTable = 0;
    UInt64 stringTableSize = 0;
    Bool hasStringTable = false;
    Bool hasStringTableSize = false;
    std::vector<UInt64> needed;
    UInt64 runpath = ~UInt64(0);
    UInt64 rpath = ~UInt64(0);
    const UInt64 entryCount = dynamicSize / sizeof(Elf64_Dyn);
    for (UInt64 index = 0; index < entryCount; ++index)
    {
        const auto entry = ReadAt<Elf64_Dyn>(image, dynamicOffset + index * sizeof(Elf64_Dyn));
        if (entry.d_tag == DT_NULL)
            break;
        switch (entry.d_tag)
        {
            case DT_NEEDED: needed.push_back(entry.d_un.d_val); break;
            case DT_STRTAB:
                stringTable = entry.d_un.d_ptr;
                hasStringTable = true;
                break;
            case DT_STRSZ:
                stringTableSize = entry.d_un.d_val;
                hasStringTableSize = true;
                break;
            case DT_RUNPATH: runpath = entry.d_un.d_val; break;
            case DT_RPATH: rpath = entry.d_un.d_val; break;
            default: break;
        }
    }
    if (needed.empty() && runpath == ~UInt64(0) && rpath == ~UInt64(0))
        return true;
    UInt64 tableOffset = 0;
    if (!hasStringTable || !FileOffsetOf(image, size, header, stringTable, tableOffset))
        return false;
    // The table ends at DT_STRSZ or at the end of the file, whichever comes first.
    const UInt64 available = size - tableOffset;
    const UInt64 tableSize = hasStringTableSize && stringTableSize < available ? stringTableSize : available;

    // A sound file names each text once (at most sharing tails), so what is read stays within a few times the
    // table; entries that all point at one long text would otherwise copy it over and over (a small file asking
    // for gigabytes).
    const UInt64 textLimit = 4 * tableSize + 4096;
    UInt64 textRead = 0;
    ElfDynamicInfo read;
    for (UInt64 index : needed)
    {
        std::string name;
        if (!StringAt(image, tableOffset, tableSize, index, name))
            return false;
        textRead += name.size() + 1;
        if (textRead > textLimit)
            return false;
        read.needed.push_back(std::move(name));
    }
    if (runpath != ~UInt64(0) && !StringAt(image, tableOffset, tableSize, runpath, read.runpath))
        return false;
    if (rpath != ~UInt64(0) && !StringAt(image, tableOffset, tableSize, rpath, read.rpath))
        return false;
    info = std::move(read);
    return true;
}

Bool ReadElfDynamicInfoFromFile(const Char* path, ElfDynamicInfo& info)
{
    info = ElfDynamicInfo();
    const int descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    struct stat status;
    Bool read = false;
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        UInt(status.st_size) <= MAX_ELF_FILE_SIZE)
    {
        const size_t size = size_t(status.st_size);
        void* image = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
        if (image != MAP_FAILED)
        {
            read = ReadElfDynamicInfo(static_cast<const UChar*>(image), UInt(size), info);
            ::munmap(image, size);
        }
    }
    ::close(descriptor);
    return read;
}

} // namespace zelvo
