// zelvo::Url: the value that names every resource the system reads, writes or browses.
//
// A Url is one pointer to a counted copy-on-write block (UrlImpl) or null; null behaves everywhere as the empty
// Url. The block holds, in this order: the scheme (an Id, lower case when it came from a text), the path ("/"
// between names, no leading "/" in the text form's sense), the authority (a host authority: a Url of the scheme
// "authority" whose path is the host text; or an embedded Url of any other scheme), the persistent attributes
// (counted by IsEmpty, compared in FULL mode), the transient attributes (never compared but in FULL mode) and the
// forced comparison mode (DEFAULT in every new block, clones included). Copies share the block; a change clones a
// shared block first (Url::MakeWritable).
//
// What depends on the scheme (appending and removing names, system paths, normalization) goes to the IO handler
// registered for the scheme (zelvo/iohandler.h), with the scheme "relative" as the fallback.
//
// Text form: scheme "://" [ user [ ":" password ] "@" ] host [ "/" path ] [ "?" query ], or with an embedded
// Url: scheme "://" "[" url "]" [ "/" path ] [ "?" query ]. A character that would end its part is written as a
// percent escape and decoded by SetUrl: "?" in the path ("%3F"); "@", ":", "/" and a leading "[" in the user name
// and "@", "/" in the password; a "%" of those parts is written "%25" only where it would read as such an escape.
// SetUrl decodes nothing else, and an empty user name, password or query is no attribute. GetUrlEncoded writes the
// authority text and path through the urlpath coding and the query through the urlquery coding (percent escapes
// of the UTF-8 bytes), for use outside the program.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/datadictionary.h"
#include "zelvo/id.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/cstring.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

class CString;
class FormatStatement;
class IoBrowseRef;
class IoConnectionRef;
class InputStreamRef;
class OutputStreamRef;
class InOutputStreamRef;
struct UniversalDateTime;
struct UrlImpl;
enum class OPENSTREAMFLAGS : Int32;
enum class IOATTRIBUTES : UInt64;
enum class IOTIMEMODE : Int32;

// What a Url names (the answer of IoDetect).
enum class IODETECT : Int32
{
    ERRORSTATE = 0,
    NONEXISTENT = 1,
    UNKNOWN = 2,
    FILE = 3,
    LINK = 4,
    DIRECTORY = 5,
};

// How two Urls are compared ("net.zelvo.datatype.enum.urlcompare"). There is no value 0: the forced mode holds 0
// only after a failed conversion.
enum class URLCOMPARE : Int32
{
    DEFAULT = 1,
    NORMALIZE = 2,
    IONORMALIZE = 3,
    LEGACY = 4,
    FULL = 5,
};

// What the handlers' Normalize and IoNormalize do ("net.zelvo.datatype.enum.normalizeflags").
enum class NORMALIZEFLAGS : Int32
{
    NONE = 0,
    SCHEME_BASED = 0x2,
    CASE = 0x8,
    PATH_SEGMENT = 0x10,
    UNICODE_DECOMPOSITION = 0x20,
    UNDERLYING = 0x80,
    UNDERLYING_RECURSIVE = 0x100,
};
ZELVO_FLAG_ENUM_OPERATORS(NORMALIZEFLAGS)

// The flags of ConvertToUiName.
inline constexpr UInt32 URL_UINAME_NAME_ONLY = 1;
inline constexpr UInt32 URL_UINAME_DIRECTORY = 2;
inline constexpr UInt32 URL_UINAME_DROP_SUFFIX = 8;

// The attribute ids of the Url ("net.zelvo.url.query" lives with the Url file operations).
extern AttributeId g_urlAttributeQuery;            // "net.zelvo.url.query": String, the query of the text form
extern AttributeId g_urlAttributeUserName;         // "net.zelvo.url.username": String
extern AttributeId g_urlAttributeUserPassword;     // "net.zelvo.url.userpassword": String
extern AttributeId g_urlAttributeQueryIsEncoded;   // "net.zelvo.url.queryisencoded": Bool
extern AttributeId g_urlAttributeClearData;        // "net.zelvo.url.cleardata": command of SetDataMove
extern AttributeId g_urlAttributeForceCompareMode; // "net.zelvo.url.private_forcecomparemode": URLCOMPARE

// The schemes the Url itself knows.
inline constexpr Id URL_SCHEME_FILE = Id::FromLiteral("file");
inline constexpr Id URL_SCHEME_RELATIVE = Id::FromLiteral("relative");
inline constexpr Id URL_SCHEME_AUTHORITY = Id::FromLiteral("authority");
inline constexpr Id URL_SCHEME_HANDLER = Id::FromLiteral("handler");
inline constexpr Id URL_SCHEME_ASSETDB = Id::FromLiteral("assetdb");

// At most this many Urls are nested in one text ("[" inside "["); deeper texts are refused.
inline constexpr Int URL_MAX_NESTING = 64;

class Url
{
public:
    Url() noexcept = default;
    Url(const Url& other) noexcept;
    Url(Url&& other) noexcept : _impl(other._impl) { other._impl = nullptr; }
    Url& operator=(const Url& other) noexcept;
    Url& operator=(Url&& other) noexcept;
    ~Url() { Reset(); }

    // Drops the block (the Url becomes the empty Url).
    void Reset();
    UrlImpl* GetImpl() const { return _impl; }

    // Makes the block this Url's own: a shared one is cloned (the forced compare mode back at DEFAULT), a null
    // one replaced by a new empty block. Without memory the Url stays as it was and the out-of-memory error answers.
    [[nodiscard]] static Result<UrlImpl*> MakeWritable(Url& url);

    // A Url of the text (SetUrl with system paths allowed); the conversions of the data type use it.
    [[nodiscard]] static Result<Url> FromString(const String& text);
    [[nodiscard]] static Result<Url> FromCString(const CString& text);
    // The same under the name the application layer uses: a text without scheme becomes a "file" Url.
    [[nodiscard]] static Result<Url> InitFromString(const String& text) { return FromString(text); }

    // The scheme and the path.
    const Id& GetScheme() const;
    [[nodiscard]] Result<void> SetScheme(const Id& scheme);
    const String& GetPath() const;
    // Stores the path; with convertBackslashes every backslash becomes "/"; then one final "/" is removed.
    [[nodiscard]] Result<void> SetPath(const String& path, Bool convertBackslashes);
    // Stores the path as it is (for the handlers' own rules, such as a leading "/" that stays).
    [[nodiscard]] Result<void> PrivateSetPathAsIs(String path);

    // Names, through the scheme's handler. An empty name, or an empty relative Url, changes nothing.
    [[nodiscard]] Result<void> Append(const String& name);
    [[nodiscard]] Result<void> Append(const Char* name);
    [[nodiscard]] Result<void> AppendUrl(const Url& relative);
    [[nodiscard]] Result<void> RemoveName();
    // The last name ("/" for the path "/"; "" for an empty path or one ending in "/"). Without memory for the
    // name: "", the out-of-memory error made the calling thread's current error.
    String GetName() const;
    // Replaces the last name; a name with "/" or a backslash is an IllegalArgumentError.
    [[nodiscard]] Result<void> SetName(const String& name);
    // A copy without the last name (the empty Url when that fails, its error made the current error).
    Url GetDirectory() const;
    // The same for callers that must tell a lack of memory from a Url without directory.
    [[nodiscard]] static Result<Url> DirectoryOf(const Url& url);

    // The authority: a host authority or an embedded Url.
    const Url& GetAuthority() const;
    // A host authority from text ("" removes the authority).
    [[nodiscard]] Result<void> SetAuthority(const String& text);
    // Stores the Url as the authority (shared).
    [[nodiscard]] Result<void> SetAuthorityUrl(const Url& authority);
    // The authority when it is an embedded Url, else the empty Url.
    Url GetEmbeddedUrl() const;
    [[nodiscard]] Result<void> SetEmbeddedUrl(const Url& embedded) { return SetAuthorityUrl(embedded); }

    // System paths, through the scheme's handler.
    [[nodiscard]] Result<void> SetSystemPath(const String& systemPath);
    [[nodiscard]] Result<String> GetSystemPath() const;

    // The text forms. GetUrl answers the empty String when memory runs out, and for a Url without a text that
    // reads back as itself (an embedded Url whose own text holds a "]" that would end the brackets early).
    [[nodiscard]] Result<void> SetUrl(const String& text, Bool allowSystemPath);
    String GetUrl() const;
    String GetUrlEncoded() const;
    String ToString(const FormatStatement* format = nullptr) const;
    CString ToCString(const FormatStatement* format = nullptr) const;
    // [authority, first name, …, last name].
    [[nodiscard]] Result<void> GetComponents(BaseArray<String>& components) const;
    // The "relative" Url that leads from base (a directory) to this Url.
    [[nodiscard]] Result<Url> GetRelativeUrl(const Url& base) const;
    [[nodiscard]] Result<String> ConvertToUiName(UInt32 flags, const void* context) const;
    [[nodiscard]] static Result<Url> ConvertFromUiName(const String& text, const void* repository);

    // Suffixes of the last name.
    String GetSuffix() const;
    Bool CheckSuffix(const String& suffix) const;
    [[nodiscard]] Result<void> SetSuffix(const String& suffix);
    // Removes the suffix of the last name; a failed change leaves the Url as it was, its error made current.
    void ClearSuffix();

    // No path, no authority path and no persistent attributes (the schemes and transient attributes do not count).
    Bool IsEmpty() const;
    COMPARERESULT Compare(const Url& other, URLCOMPARE mode = URLCOMPARE::DEFAULT) const;
    // The equality of hashed keys and of ==: the same scheme, path, query and authority (by the same rule),
    // whatever compare mode either side forces, so that equal values always hash alike.
    Bool IsSameValue(const Url& other) const;
    UInt64 GetHashCode() const;
    UniqueHash GetUniqueHashCode() const;

    // Attributes.
    [[nodiscard]] Result<Data> GetData(const Data& key) const;
    [[nodiscard]] Result<void> SetData(const Data& key, const Data& value, Bool persistent);
    [[nodiscard]] Result<void> SetDataMove(const Data& key, Data&& value, Bool persistent);
    [[nodiscard]] Result<void> EraseData(const Data& key, Bool persistent);
    // The String stored under the attribute (the empty String when there is none).
    String GetStringAttribute(const AttributeId& attribute) const;
    [[nodiscard]] Result<void> SetStringAttribute(const AttributeId& attribute, const String& value);
    // The forced compare mode (1, DEFAULT, unless one was stored).
    Int32 GetCompareMode() const;
    const DataDictionary& GetPersistentData() const;
    const DataDictionary& GetTransientData() const;

    // Serialization: "_scheme", "_path", "_authority", "_data" to the describer.
    [[nodiscard]] static Result<void> DescribeIO(void* describer);

    // Normalization through the scheme's handler ("handler" as the fallback; the Url itself without either).
    [[nodiscard]] Result<Url> Normalize(NORMALIZEFLAGS flags) const;
    [[nodiscard]] Result<Url> IoNormalize(NORMALIZEFLAGS flags) const;

    // The file operations (zelvo/ioconnection.h declares the types). Each opens a connection through the scheme's
    // handler and calls the connection's operation of the same name; a scheme without handler gives no connection,
    // which they answer with the null-return error (IoDetect with ERRORSTATE). Callers that need several operations
    // on one Url open the connection once themselves.
    [[nodiscard]] Result<IoConnectionRef> OpenConnection() const;
    [[nodiscard]] Result<IoBrowseRef> GetBrowseIterator(Int flags) const;
    [[nodiscard]] Result<InputStreamRef> OpenInputStream(OPENSTREAMFLAGS flags = OPENSTREAMFLAGS(0)) const;
    [[nodiscard]] Result<OutputStreamRef> OpenOutputStream(OPENSTREAMFLAGS flags = OPENSTREAMFLAGS(0)) const;
    [[nodiscard]] Result<InOutputStreamRef> OpenInOutputStream(OPENSTREAMFLAGS flags = OPENSTREAMFLAGS(0)) const;
    [[nodiscard]] Result<IOATTRIBUTES> IoGetAttributes() const;
    [[nodiscard]] Result<void> IoSetAttributes(IOATTRIBUTES values, IOATTRIBUTES mask) const;
    [[nodiscard]] Result<UniversalDateTime> IoGetTime(IOTIMEMODE mode) const;
    [[nodiscard]] Result<void> IoSetTime(IOTIMEMODE mode, const UniversalDateTime& time) const;
    [[nodiscard]] Result<void> IoCreateDirectory(Bool createParents, BaseArray<Url>* created = nullptr) const;
    // Always the connection's progress form (an empty delegate: no progress).
    [[nodiscard]] Result<void> IoCopyFile(const Url& destination, Bool overwrite, Bool removeWriteProtection,
                                          const Delegate<void(Int64, Int64)>& progress) const;
    [[nodiscard]] Result<void> IoCopyFile(const Url& destination, Bool overwrite = false,
                                          Bool removeWriteProtection = false) const;
    // What the Url names: NONEXISTENT only when nothing is there; a name that cannot be examined (a loop of
    // links, a name too long, no memory) is ERRORSTATE with its error made the calling thread's current error.
    IODETECT IoDetect() const;
    // IoDetect with links followed: a link answers what it leads to (IoNormalize resolves it) and target becomes
    // the Url of that (this Url when it is no link, or a link that leads nowhere, which stays LINK). A preference
    // or log file reached through a link is read, emptied and replaced as the file it leads to.
    IODETECT IoDetectFollowingLinks(Url& target) const;
    // Recursive on a directory: every entry listed first, then deleted in listing order (folders with their
    // contents, a link as one object), the directory last; an empty Url, or one whose directory is empty, is an
    // IllegalArgumentError "input path is empty" with nothing deleted. Otherwise the connection's IoDelete.
    [[nodiscard]] Result<void> IoDelete(Bool removeWriteProtection = false, Bool recursive = false) const;

    friend Bool operator==(const Url& a, const Url& b) { return a.IsSameValue(b); }

private:
    UrlImpl* _impl = nullptr;
};

static_assert(sizeof(Url) == sizeof(void*), "a Url is one pointer");

// The block of a Url.
struct UrlImpl
{
    Id _scheme = {};
    String _path;
    Url _authority;
    DataDictionary _data;
    DataDictionary _transientData;
    Int32 _compareMode = Int32(URLCOMPARE::DEFAULT);

    // A new empty block with one reference; null without memory.
    static UrlImpl* Alloc(const SourceLocation& location);
    // A clone of source with one reference (the compare mode back at DEFAULT); null without memory.
    static UrlImpl* AllocCopy(const SourceLocation& location, const UrlImpl* source);
    // Destroys a block whose last reference went.
    static void Free(UrlImpl* block);

    // The slots of "net.zelvo.interface.url" (see ZELVO_URL_METHODS): each the Url operation of that name.
    static const Id& GetScheme(const Url& self);
    static Result<void> SetScheme(Url& self, const Id& scheme);
    static Result<void> Append(Url& self, const String& name);
    static Result<void> AppendUrl(Url& self, const Url& relative);
    static Result<void> RemoveName(Url& self);
    static Url GetEmbeddedUrl(const Url& self);
    static Result<void> SetEmbeddedUrl(Url& self, const Url& embedded);
    static String GetName(const Url& self);
    static Result<void> SetName(Url& self, const String& name);
    static Url GetDirectory(const Url& self);
    static Result<void> SetPath(Url& self, const String& path, Bool convertBackslashes);
    static const String& GetPath(const Url& self);
    static Result<void> SetSystemPath(Url& self, const String& systemPath);
    static Result<String> GetSystemPath(const Url& self);
    static Result<void> SetUrl(Url& self, const String& text, Bool allowSystemPath);
    static String GetUrl(const Url& self);
    static String GetUrlEncoded(const Url& self);
    static Result<void> SetAuthority(Url& self, const String& text);
    static Result<void> SetAuthorityUrl(Url& self, const Url& authority);
    static const Url& GetAuthority(const Url& self);
    static Result<void> GetComponents(const Url& self, BaseArray<String>& components);
    static Result<Url> GetRelativeUrl(const Url& self, const Url& base);
    static String GetSuffix(const Url& self);
    static Bool CheckSuffix(const Url& self, const String& suffix);
    static Result<void> SetSuffix(Url& self, const String& suffix);
    static void ClearSuffix(Url& self);
    static Bool IsEmpty(const Url& self);
    static COMPARERESULT Compare(const Url& self, const Url& other, URLCOMPARE mode);
    static Result<Data> GetData(const Url& self, const Data& key);
    static Result<void> SetData(Url& self, const Data& key, const Data& value, Bool persistent);
    static Result<void> SetDataMove(Url& self, const Data& key, Data& value, Bool persistent);
    static Result<void> EraseData(Url& self, const Data& key, Bool persistent);
    static String ToString(const Url& self, const FormatStatement* format);
    static CString ToCString(const Url& self, const FormatStatement* format);
    static Result<void> DescribeIO(void* describer);
    static Result<String> ConvertToUiName(const Url& self, UInt32 flags, const void* context);
    static Result<Url> ConvertFromUiName(const String& text, const void* repository);
};

// "net.zelvo.interface.url": the 40 slots of the Url in their order (the overloads under names of their own),
// bound to UrlImpl ("UrlImpl").
#define ZELVO_URL_METHODS(METHOD)                                                                                      \
    METHOD(Free, 0, "", void(::zelvo::UrlImpl*))                                                                       \
    METHOD(Alloc, 0, "", ::zelvo::UrlImpl*(const ::zelvo::SourceLocation&))                                            \
    METHOD(AllocCopy, 0, "", ::zelvo::UrlImpl*(const ::zelvo::SourceLocation&, const ::zelvo::UrlImpl*))               \
    METHOD(GetScheme, 0, "", const ::zelvo::Id&(const ::zelvo::Url&))                                                  \
    METHOD(SetScheme, 0, "", ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::Id&))                                 \
    METHOD(Append, 0, "", ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::String&))                                \
    METHOD(AppendUrl, 0, "", ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::Url&))                                \
    METHOD(RemoveName, 0, "", ::zelvo::Result<void>(::zelvo::Url&))                                                    \
    METHOD(GetEmbeddedUrl, 0, "", ::zelvo::Url(const ::zelvo::Url&))                                                   \
    METHOD(SetEmbeddedUrl, 0, "", ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::Url&))                           \
    METHOD(GetName, 0, "", ::zelvo::String(const ::zelvo::Url&))                                                       \
    METHOD(SetName, 0, "", ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::String&))                               \
    METHOD(GetDirectory, 0, "", ::zelvo::Url(const ::zelvo::Url&))                                                     \
    METHOD(SetPath, 0, "", ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::String&, ::zelvo::Bool))                \
    METHOD(GetPath, 0, "", const ::zelvo::String&(const ::zelvo::Url&))                                                \
    METHOD(SetSystemPath, 0, "", ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::String&))                         \
    METHOD(GetSystemPath, 0, "", ::zelvo::Result<::zelvo::String>(const ::zelvo::Url&))                                \
    METHOD(SetUrl, 0, "", ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::String&, ::zelvo::Bool))                 \
    METHOD(GetUrl, 0, "", ::zelvo::String(const ::zelvo::Url&))                                                        \
    METHOD(GetUrlEncoded, 0, "", ::zelvo::String(const ::zelvo::Url&))                                                 \
    METHOD(SetAuthority, 0, "", ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::String&))                          \
    METHOD(SetAuthorityUrl, 0, "", ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::Url&))                          \
    METHOD(GetAuthority, 0, "", const ::zelvo::Url&(const ::zelvo::Url&))                                              \
    METHOD(GetComponents, 0, "", ::zelvo::Result<void>(const ::zelvo::Url&, ::zelvo::BaseArray<::zelvo::String>&))     \
    METHOD(GetRelativeUrl, 0, "", ::zelvo::Result<::zelvo::Url>(const ::zelvo::Url&, const ::zelvo::Url&))             \
    METHOD(GetSuffix, 0, "", ::zelvo::String(const ::zelvo::Url&))                                                     \
    METHOD(CheckSuffix, 0, "", ::zelvo::Bool(const ::zelvo::Url&, const ::zelvo::String&))                             \
    METHOD(SetSuffix, 0, "", ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::String&))                             \
    METHOD(ClearSuffix, 0, "", void(::zelvo::Url&))                                                                    \
    METHOD(IsEmpty, 0, "", ::zelvo::Bool(const ::zelvo::Url&))                                                         \
    METHOD(Compare, 0, "", ::zelvo::COMPARERESULT(const ::zelvo::Url&, const ::zelvo::Url&, ::zelvo::URLCOMPARE))      \
    METHOD(GetData, 0, "", ::zelvo::Result<::zelvo::Data>(const ::zelvo::Url&, const ::zelvo::Data&))                  \
    METHOD(SetData, 0, "",                                                                                             \
           ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::Data&, const ::zelvo::Data&, ::zelvo::Bool))            \
    METHOD(SetDataMove, 0, "", ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::Data&, ::zelvo::Data&, ::zelvo::Bool)) \
    METHOD(EraseData, 0, "", ::zelvo::Result<void>(::zelvo::Url&, const ::zelvo::Data&, ::zelvo::Bool))                \
    METHOD(ToString, 0, "", ::zelvo::String(const ::zelvo::Url&, const ::zelvo::FormatStatement*))                     \
    METHOD(ToCString, 0, "", ::zelvo::CString(const ::zelvo::Url&, const ::zelvo::FormatStatement*))                   \
    METHOD(DescribeIO, 0, "", ::zelvo::Result<void>(void*))                                                            \
    METHOD(ConvertToUiName, 0, "",                                                                                     \
           ::zelvo::Result<::zelvo::String>(const ::zelvo::Url&, ::zelvo::UInt32, const void*))                        \
    METHOD(ConvertFromUiName, 0, "", ::zelvo::Result<::zelvo::Url>(const ::zelvo::String&, const void*))

ZELVO_STATIC_INTERFACE(UrlInterface, ZELVO_URL_METHODS);

// The shared empty Url (what a null Url stands for).
const Url& GetEmptyUrl();

// The data type "zelvo::Url" (short "Url"), entered into the data type registry while the object system runs.
inline constexpr const Char* URL_TYPE_NAME = "zelvo::Url";
inline constexpr const Char* URL_TYPE_SHORT_NAME = "Url";
const DataTypeImpl* GetUrlDataType();

} // namespace zelvo
