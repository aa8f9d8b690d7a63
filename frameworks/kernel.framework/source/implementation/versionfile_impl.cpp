// The version files of a resource folder ("build.txt", "version.h") and their once-read cache.
#include "zelvo/versionfile.h"

#include <atomic>
#include <cstring>

#include "zelvo/basearray.h"
#include "zelvo/errorbase.h"
#include "zelvo/module.h"
#include "zelvo/registration.h"
#include "zelvo/spinlock.h"

namespace zelvo
{

namespace
{

constexpr const Char* SOURCE_NAME = "versionfile_impl";
constexpr Int64 DIGITS_LIMIT = 2147483647;

SourceLocation Here(Int line)
{
    return SourceLocation{SOURCE_NAME, line, nullptr};
}

Bool IsBlank(Char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The decimal number at text as a C runtime reads one, its magnitude saturated at 2^31 − 1 (so that a long digit
// run cannot overflow).
Int64 ReadDecimal(const Char* text)
{
    while (IsBlank(*text))
        ++text;
    Bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    Int64 value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
    {
        value = value * 10 + Int64(*text - '0');
        if (value > DIGITS_LIMIT)
            value = DIGITS_LIMIT;
    }
    return negative ? -value : value;
}

// The whole content of the stream with a zero byte behind it, in bytes; the stream's length failure or
// OutOfMemoryError is the answer, and readable is false for a null stream and one that gives fewer bytes than its
// length.
Result<void> ReadWhole(const InputStreamRef& stream, BaseArray<Char>& bytes, Bool& readable)
{
    readable = false;
    if (!stream)
        return OK;
    Result<Int64> length = stream.GetStreamLength();
    if (!length)
        return length.GetError();
    if (length.GetValue() < 0 || length.GetValue() >= Int64(Int(1) << 40))
        return CreateOutOfMemoryError(Here(__LINE__));
    const Int count = Int(length.GetValue());
    Char* place = bytes.AppendSpace(count + 1);
    if (!place)
        return CreateOutOfMemoryError(Here(__LINE__));
    if (count > 0 && !stream.Read(place, count))
        return OK;
    place[count] = 0;
    bytes.PrivateSetCount(count + 1);
    readable = true;
    return OK;
}

// The text of well-formed UTF-8 bytes (up to the first zero byte); the empty text for bytes that are not. The
// kernel's decoding replaces an ill-formed sequence, so a text whose encoding differs from the bytes was not
// well-formed.
Result<void> DecodeStrictUtf8(const Char* bytes, String& text)
{
    const Int count = Int(std::strlen(bytes));
    Result<void> set = text.SetCString(bytes, count);
    if (!set)
        return set;
    BaseArray<Char> encoded;
    Result<void> back = text.GetCString(encoded);
    if (!back)
        return back;
    if (encoded.GetCount() != count || (count > 0 && std::memcmp(encoded.GetFirst(), bytes, size_t(count)) != 0))
        text = String();
    return OK;
}

} // namespace

Int64 ParseVersionHeader(const Char* text, Int length)
{
    if (!text || length <= 0)
        return 0;
    // The keys are sought in a zero-terminated copy, so that a text without a zero is never read past its end.
    BaseArray<Char> copy;
    Char* place = copy.AppendSpace(length + 1);
    if (!place)
        return 0;
    std::memcpy(place, text, size_t(length));
    place[length] = 0;
    static constexpr const Char* KEYS[] = {"PV3_V1", "PV3_V2", "PV3_V3", "PV3_V4"};
    static constexpr Int64 WEIGHTS[] = {1000, 100, 10, 1};
    Int64 sum = 0;
    for (Int i = 0; i < 4; ++i)
    {
        if (const Char* found = std::strstr(place, KEYS[i]))
            sum += WEIGHTS[i] * ReadDecimal(found + 6);
    }
    return sum >= VERSION_NUMBER_MINIMUM && sum <= VERSION_NUMBER_MAXIMUM ? sum : 0;
}

Result<void> ReadVersionStreams(const InputStreamRef& buildText, const InputStreamRef& versionHeader, Int64& version,
                                String& build)
{
    version = 0;
    build = String();
    Result<void> unknown = build.SetCString("Unknown");
    if (!unknown)
        return unknown;
    BaseArray<Char> bytes;
    Bool readable = false;
    Result<void> read = ReadWhole(buildText, bytes, readable);
    if (!read)
        return read;
    if (readable)
    {
        Result<void> decoded = DecodeStrictUtf8(bytes.GetFirst(), build);
        if (!decoded)
            return decoded;
        while (build.GetLength() > 0 &&
               (build.GetChar(build.GetLength() - 1) == 13 || build.GetChar(build.GetLength() - 1) == 10))
        {
            // The end word -2: to the end of the text.
            Result<void> erased = build.Erase(build.GetLength() - 1, -2);
            if (!erased)
                return erased;
        }
    }
    bytes.Flush();
    read = ReadWhole(versionHeader, bytes, readable);
    if (!read)
        return read;
    if (readable)
        version = ParseVersionHeader(bytes.GetFirst(), bytes.GetCount() - 1);
    return OK;
}

Result<void> GetVersionFromBuildFile(const Url& resourceFolder, Int64& version, String& build)
{
    auto open = [&](const Char* name) -> InputStreamRef
    {
        Url file = resourceFolder;
        if (!file.Append(name))
            return InputStreamRef();
        Result<InputStreamRef> stream = file.OpenInputStream();
        return stream ? std::move(stream).GetValue() : InputStreamRef();
    };
    InputStreamRef buildText = open("build.txt");
    InputStreamRef versionHeader = open("version.h");
    Result<void> read = ReadVersionStreams(buildText, versionHeader, version, build);
    if (buildText)
        static_cast<void>(buildText.Close());
    if (versionHeader)
        static_cast<void>(versionHeader.Close());
    return read;
}

Result<void> VersionFileCache::Get(const Url& resourceFolder, Int64& version, String& build, Reader reader)
{
    std::atomic_ref<UInt32> state(_state);
    SpinWaitRecord wait{0, SPIN_FIRST_STEP, &_state};
    while (true)
    {
        UInt32 seen = state.load(std::memory_order_acquire);
        if (seen == READ)
            break;
        if (seen == NOT_READ && state.compare_exchange_strong(seen, READING, std::memory_order_acq_rel))
        {
            Int64 readVersion = 0;
            String readBuild;
            Result<void> read = reader ? reader(resourceFolder, readVersion, readBuild)
                                       : Result<void>(CreateNullptrError(Here(__LINE__)));
            if (!read)
            {
                state.store(NOT_READ, std::memory_order_release);
                PrivateReportSpinWaitEnd(wait);
                return read;
            }
            _version = readVersion;
            _build = std::move(readBuild);
            state.store(READ, std::memory_order_release);
            break;
        }
        PrivateSpinBackoff(&wait);
    }
    PrivateReportSpinWaitEnd(wait);
    version = _version;
    build = _build;
    return OK;
}

void VersionFileCache::Reset()
{
    _build = String();
    _version = 0;
    std::atomic_ref<UInt32>(_state).store(NOT_READ, std::memory_order_release);
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr)
