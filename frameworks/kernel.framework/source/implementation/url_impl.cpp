// The Url value: its copy-on-write block, names and suffixes, attributes, comparison and hashes, and its text
// forms (the parser, the one writer of the plain and the encoded form, authorities, embedded Urls, system paths,
// components, relative Urls and the names shown to users).
#include <new>

#include "zelvo/corehooks.h"
#include "zelvo/cstring.h"
#include "zelvo/dataregistration.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioerror.h"
#include "zelvo/iohandler.h"
#include "zelvo/module.h"
#include "zelvo/refcount.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"
#include "zelvo/url.h"

namespace zelvo
{

// The parser stores the user name and password entries and the text writer reads them back. The
// third tells the writer that the query already carries its escapes. The last two act as commands
// in StoreEntry: the compare mode is kept in the block instead of a dictionary, and clear data
// empties a dictionary when it comes through SetDataMove.
ZELVO_ATTRIBUTE_ID_REGISTER(g_urlAttributeUserName, "net.zelvo.url.username");
ZELVO_ATTRIBUTE_ID_REGISTER(g_urlAttributeUserPassword, "net.zelvo.url.userpassword");
ZELVO_ATTRIBUTE_ID_REGISTER(g_urlAttributeQueryIsEncoded, "net.zelvo.url.queryisencoded");
ZELVO_ATTRIBUTE_ID_REGISTER(g_urlAttributeClearData, "net.zelvo.url.cleardata");
ZELVO_ATTRIBUTE_ID_REGISTER(g_urlAttributeForceCompareMode, "net.zelvo.url.private_forcecomparemode");

namespace
{

constexpr UInt64 HASH_FACTOR = 0xBF58476D1CE4E5B9ull;

const String g_emptyString;
const DataDictionary g_emptyDictionary;

// The empty Url is the null Url: every reader substitutes an empty block for null.
const UrlImpl& EmptyBlock()
{
    // One constant block stands in for all null Urls, so readers need no null checks of their own.
    // It must never reach a writer; those get a block from MakeWritable, which allocates one for a
    // null Url.
    static const UrlImpl block{};
    return block;
}

const UrlImpl& Read(const UrlImpl* impl)
{
    return impl ? *impl : EmptyBlock();
}

Error NullReturn()
{
    return PrivateGetNullReturnError(0);
}

// Makes the Url's block its own and changes it.
template <typename F> Result<void> Change(Url& url, F&& change)
{
    // The callback runs only after MakeWritable succeeded, so a lack of memory leaves the Url as
    // it was. Copies of the Url that shared the old block keep it and do not see the change.
    Result<UrlImpl*> writable = Url::MakeWritable(url);
    if (!writable)
        return writable.GetError();
    change(*writable.GetValue());
    return OK;
}

Bool IsAsciiLetterOrDigit(Utf32Char c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// The characters [start, end) of text.
String Part(const String& text, Int start, Int end)
{
    // An empty or reversed range gives the empty String. GetPart takes its end shifted left by
    // one, the same form ComparePart gets in StartsWith. A non-empty range can still come back
    // empty when memory runs out, which is why callers compare the length of the result with the
    // one they asked for.
    if (end <= start)
        return String();
    return text.GetPart(start, end << 1);
}

String Rest(const String& text, Int start)
{
    return Part(text, start, text.GetLength());
}

// A Data key of the attribute; memory errors answered.
Result<Data> KeyOf(const AttributeId& attribute)
{
    return MakeAttributeKey(attribute);
}

// The String type lives from the object system's start to its end (a restart makes a new one).
DataType StringType()
{
    return PrivateGetCOWRefDataType(COWREF_TYPE::STRING);
}

// Null covers three cases alike: an empty dictionary, no entry for the attribute, and a key that
// could not be made. Callers therefore read a failed key as a missing attribute. The pointer
// refers into the dictionary and must not be kept across a change of it.
const Data* Find(const DataDictionary& dictionary, const AttributeId& attribute)
{
    if (dictionary.IsEmpty())
        return nullptr;
    Result<Data> key = KeyOf(attribute);
    return key ? dictionary.PrivateGetData(key.GetValue()) : nullptr;
}

String StringIn(const DataDictionary& dictionary, const AttributeId& attribute)
{
    const Data* stored = Find(dictionary, attribute);
    if (!stored)
        return String();
    const DataType type = StringType();
    // The lookup asks for the value as a String. If there is no String type at the moment, or the
    // lookup gives no pointer, the attribute reads as empty instead of being cast blindly.
    const void* value = type ? Data::GetPtr(*stored, type.GetPointer()) : nullptr;
    return value ? *static_cast<const String*>(value) : String();
}

String QueryOf(const UrlImpl& impl)
{
    return StringIn(impl._data, g_urlAttributeQuery);
}

Bool IsAuthorityUrl(const Url& url)
{
    return url.GetScheme() == URL_SCHEME_AUTHORITY;
}

// The scheme of the stored authority decides, not whether a block exists. A plain host gets
// URL_SCHEME_AUTHORITY from the parser and from SetAuthority, and an embedded Url brings its own
// scheme, so an authority Url without a scheme counts as none.
Bool HasAuthority(const UrlImpl& impl)
{
    return !impl._authority.GetScheme().IsEmpty();
}

// The handler for the path operations: the scheme's, else the one of "relative". Before any handler is
// registered (the kernel's own early callers) the base defaults serve; once handlers exist, a missing "relative"
// handler is an IllegalStateError.
enum class HANDLER_FALLBACK
{
    FOUND,
    DEFAULTS,
    NONE,
};

// On FOUND, handler is set; in the two other cases it is empty and must not be called. A missing
// or empty handler registry gives DEFAULTS, whereas a registry with entries but no usable handler
// gives NONE, which AppendThrough, AppendUrl and RemoveName turn into an error.
HANDLER_FALLBACK PathHandler(const Id& scheme, IoHandlerRef& handler)
{
    handler = GetHandlerForScheme(scheme);
    if (!handler)
        handler = GetHandlerForScheme(URL_SCHEME_RELATIVE);
    if (handler)
        return HANDLER_FALLBACK::FOUND;
    const RegistryImpl* registry = RegistryImpl::Find(IOHANDLER_REGISTRY_ID);
    return registry && RegistryImpl::GetCount(registry) > 0 ? HANDLER_FALLBACK::NONE : HANDLER_FALLBACK::DEFAULTS;
}

// Percent-encoding of the UTF-8 bytes: a byte of the kept set stays, any other becomes "%" and two upper-case
// hexadecimal digits.
enum class URLCODING
{
    PATH,
    QUERY,
};

// Letters, digits and "-._~" stay in both codings. A path also keeps "/" and ":", a query "&" and
// "=", because these separate its parts. A "/" in a query thus becomes "%2F", and a "=" in a path
// becomes "%3D".
Bool IsKept(UChar c, URLCODING coding)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c)
    {
    case '-':
    case '.':
    case '_':
    case '~':
        return true;
    case '/':
    case ':':
        return coding == URLCODING::PATH;
    case '&':
    case '=':
        return coding == URLCODING::QUERY;
    default:
        return false;
    }
}

constexpr Char HEX_DIGITS[] = "0123456789ABCDEF";

// Appends text to target, encoded; false when memory ran out.
Bool AppendEncoded(String& target, const String& text, URLCODING coding)
{
    // The text is encoded byte by byte from its UTF-8 form, so one character can give several
    // escapes: "é" has the bytes C3 A9 and becomes "%C3%A9", and a space becomes "%20". The result
    // is collected first and appended in one go, so target is not touched when collecting fails.
    BaseArray<Char> bytes;
    if (!text.GetCString(bytes))
        return false;
    BaseArray<Char> encoded;
    for (Int i = 0; i < bytes.GetCount(); ++i)
    {
        // The unsigned type matters for bytes from 0x80 up: where Char is signed they would be
        // negative, and c >> 4 would index before the start of HEX_DIGITS.
        const UChar c = static_cast<UChar>(bytes[i]);
        if (IsKept(c, coding))
        {
            if (!encoded.Append(Char(c)))
                return false;
            continue;
        }
        if (!encoded.Append('%') || !encoded.Append(HEX_DIGITS[c >> 4]) || !encoded.Append(HEX_DIGITS[c & 15]))
            return false;
    }
    // Empty text is a success and appends nothing; GetFirst is not asked of an empty array.
    return encoded.IsEmpty() || Bool(target.AppendUtf8(encoded.GetFirst(), encoded.GetCount()));
}

// The parts of the text form that a character of their own can end: the path ends at a "?", the user name at a
// "@", a ":" or a "/" (and at its start a "[" makes the text an embedded Url), the password at a "@" or a "/".
// Such a character is written as "%" and two upper-case hexadecimal digits and decoded on reading. A "%" of the
// part is written as "%25" only where it would otherwise read as one of these escapes, so that every other text
// with a "%" reads as it always did.
enum class URLPART
{
    PATH,
    USER,
    PASSWORD,
};

// Whether c at index of its part would end the part.
Bool EndsPart(Utf32Char c, URLPART part, Int index)
{
    switch (part)
    {
    case URLPART::PATH:
        return c == U'?';
    case URLPART::USER:
        return c == U'@' || c == U':' || c == U'/' || (c == U'[' && index == 0);
    default:
        return c == U'@' || c == U'/';
    }
}

Int HexValue(Utf32Char c)
{
    if (c >= U'0' && c <= U'9')
        return Int(c - U'0');
    if (c >= U'A' && c <= U'F')
        return Int(c - U'A' + 10);
    if (c >= U'a' && c <= U'f')
        return Int(c - U'a' + 10);
    return -1;
}

// The character that the escape at index of text stands for in the part ("%25" or the escape of a character
// that ends the part, in either case of the digits); -1 for anything else.
Int32 EscapeAt(const String& text, Int index, URLPART part)
{
    // All three characters of an escape must lie within the text, so "50%" and "50%2" at the end
    // of a text hold none and are read as they stand.
    if (index + 2 >= text.GetLength() || text.GetChar(index) != U'%')
        return -1;
    const Int high = HexValue(text.GetChar(index + 1));
    const Int low = HexValue(text.GetChar(index + 2));
    if (high < 0 || low < 0)
        return -1;
    const Utf32Char c = Utf32Char(high * 16 + low);
    // EndsPart is asked with index 0 whatever the real index is, so "%5B" counts as the escape of
    // "[" anywhere in a user name. NeedsEscape relies on the same answer: a literal "%5B" further
    // in is written as "%255B" and comes back unchanged.
    return c == U'%' || EndsPart(c, part, 0) ? Int32(c) : -1;
}

// A "%" is escaped only when reading would take it for an escape. The path "a%3Fb" is written as
// "a%253Fb", since "%3F" would be read as "?"; decoding turns "%25" back into "%" and leaves "3Fb"
// alone. "a%41" is written unchanged, as "A" does not end a path.
Bool NeedsEscape(const String& text, Int index, URLPART part)
{
    const Utf32Char c = text.GetChar(index);
    return EndsPart(c, part, index) || (c == U'%' && EscapeAt(text, index, part) >= 0);
}

// Appends the part to target with its escapes; false when memory ran out.
Bool AppendEscaped(String& target, const String& text, URLPART part)
{
    // Most texts need no escape, so the first loop looks for one and the text is appended whole if
    // there is none. Otherwise the second loop goes through all characters again. Those it escapes
    // are ASCII, so c >> 4 stays within HEX_DIGITS.
    const Int length = text.GetLength();
    Int plain = 0;
    while (plain < length && !NeedsEscape(text, plain, part))
        ++plain;
    if (plain == length)
        return Bool(target.Append(text));
    for (Int i = 0; i < length; ++i)
    {
        const Utf32Char c = text.GetChar(i);
        const Bool ok = NeedsEscape(text, i, part)
                            ? target.Append(U'%') && target.Append(Utf32Char(HEX_DIGITS[c >> 4])) &&
                                  target.Append(Utf32Char(HEX_DIGITS[c & 15]))
                            : Bool(target.Append(c));
        if (!ok)
            return false;
    }
    return true;
}

// The part as it was before AppendEscaped; false when memory ran out.
Bool DecodePart(String& text, URLPART part)
{
    // Without a "%" there is nothing to decode and the text is left alone. Otherwise the result is
    // built apart and replaces the text at the end, so a failure leaves text unchanged.
    if (text.FindIndex(U'%') < 0)
        return true;
    String decoded;
    const Int length = text.GetLength();
    for (Int i = 0; i < length; ++i)
    {
        Utf32Char c = text.GetChar(i);
        const Int32 escaped = EscapeAt(text, i, part);
        if (escaped >= 0)
        {
            c = Utf32Char(escaped);
            // With the loop's own step this skips the three characters of the escape. The decoded
            // character is not looked at again, so "%253F" gives "%3F" and not "?".
            i += 2;
        }
        if (!decoded.Append(c))
            return false;
    }
    text = std::move(decoded);
    return true;
}

// "@:@{}@@": the user name, ":", the password and "@", each part with its escapes in both forms.
Bool AppendUserInformation(String& target, const String& user, const String& password)
{
    return AppendEscaped(target, user, URLPART::USER) && target.Append(U':') &&
           AppendEscaped(target, password, URLPART::PASSWORD) && target.Append(U'@');
}

enum class URLFORM
{
    PLAIN,
    ENCODED,
};

Bool AppendPart(String& target, const String& text, URLFORM form, URLCODING coding)
{
    if (form == URLFORM::ENCODED)
        return AppendEncoded(target, text, coding);
    return Bool(target.Append(text));
}

// The "]" that closes the embedded Url whose "[" is at index open of text: the first one at bracket depth 0 that is
// followed by the end or by "/" (or a backslash, which the path turns into "/"), so that another "]" in the path
// of either Url cannot end it; -1 without one.
Int FindClosingBracket(const String& text, Int open)
{
    const Int length = text.GetLength();
    Int depth = 0;
    for (Int i = open + 1; i < length; ++i)
    {
        const Utf32Char c = text.GetChar(i);
        if (c == U'[')
        {
            ++depth;
        }
        else if (c == U']')
        {
            if (depth == 0 && (i + 1 == length || text.GetChar(i + 1) == U'/' || text.GetChar(i + 1) == U'\\'))
                return i;
            if (depth > 0)
                --depth;
        }
    }
    return -1;
}

// The one writer of both text forms; the empty String when memory ran out or the Url has no text that reads back
// as itself (never a text with parts left out).
String WriteUrl(const UrlImpl& impl, URLFORM form)
{
    // The null Url and a Url without a scheme text have no text form. The check also keeps a null
    // pointer from AppendUtf8.
    if (impl._scheme._text == nullptr)
        return String();
    String text;
    if (!text.AppendUtf8(impl._scheme._text, impl._scheme.GetLength()) || !text.AppendUtf8("://"))
        return String();
    // The flag gathers the result of each step: once it is false, the later appends are skipped by
    // the short-circuit and the function ends with the empty String.
    Bool ok = true;
    const String query = QueryOf(impl);
    Bool userInfo = false;
    const String user = StringIn(impl._data, g_urlAttributeUserName);
    const String password = StringIn(impl._data, g_urlAttributeUserPassword);
    if (HasAuthority(impl))
    {
        const Url& authority = impl._authority;
        if (IsAuthorityUrl(authority))
        {
            // A host text with "@" before a "/" reads back as user information unless some is written before it;
            // one that starts with "[" would read back as an embedded Url.
            const Bool slashFollows = impl._path.IsPopulated() || query.IsPopulated();
            // The ":@" written for empty user information keeps such hosts readable. The host
            // "a@b" with the path "c" gives "://:@a@b/c": the parser splits at the first "@",
            // finds an empty user name and password, stores neither and keeps "a@b" as the host.
            if (user.IsPopulated() || password.IsPopulated() ||
                (slashFollows && authority.GetPath().FindIndex(U'@') >= 0) ||
                authority.GetPath().FindIndex(U'[') == 0)
            {
                ok = ok && AppendUserInformation(text, user, password);
                userInfo = true;
            }
            ok = ok && AppendPart(text, authority.GetPath(), form, URLCODING::PATH);
        }
        else
        {
            // The reader ends the brackets at the first "]" that can close them: an embedded text with such a "]"
            // of its own (a path "a]/b" without a "[" before it) would read back as another Url, so this Url has
            // no text form.
            const String embedded = authority.GetUrl();
            const Int open = text.GetLength();
            // The check looks for the closing bracket just as the reader will and accepts the text
            // only if that is the "]" appended last. This also catches an embedded Url that has no
            // text form of its own, through IsPopulated.
            ok = ok && embedded.IsPopulated() && text.Append(U'[') && text.Append(embedded) && text.Append(U']') &&
                 FindClosingBracket(text, open) == text.GetLength() - 1;
        }
    }
    else if (user.IsPopulated() || password.IsPopulated())
    {
        // User information without a host reads back as such when a "/" follows it.
        ok = ok && AppendUserInformation(text, user, password);
        userInfo = true;
    }
    // A "/" keeps what follows apart from the authority text; it is also written before an empty path when a
    // query or a user name follows, which would otherwise read back as part of the authority text.
    if (text.GetChar(-1) == U'/' || impl._path.IsPopulated() || query.IsPopulated() || userInfo)
        ok = ok && text.Append(U'/');
    // Both forms hide a "?" of the path, the plain one with AppendEscaped and the encoded one
    // because IsKept does not keep it. An open "?" would start the query when the text is read.
    ok = ok && (form == URLFORM::ENCODED ? AppendEncoded(text, impl._path, URLCODING::PATH)
                                         : AppendEscaped(text, impl._path, URLPART::PATH));
    // A path that ends in "/" loses one "/" when it is read: one more keeps it.
    if (impl._path.IsPopulated() && impl._path.GetChar(-1) == U'/')
        ok = ok && text.Append(U'/');
    if (query.IsPopulated())
    {
        ok = ok && text.Append(U'?');
        // The plain form writes the query as stored. The encoded form does so only if the
        // queryisencoded attribute holds true; otherwise a "%" of an encoded query would be
        // encoded a second time, "%20" becoming "%2520".
        Bool raw = form == URLFORM::PLAIN;
        if (!raw)
        {
            const Data* flag = Find(impl._data, g_urlAttributeQueryIsEncoded);
            const void* value = flag ? Data::GetPtr(*flag, &GetBoolDataType()) : nullptr;
            raw = value && *static_cast<const Bool*>(value);
        }
        if (raw)
            ok = ok && text.Append(query);
        else
            ok = ok && AppendEncoded(text, query, URLCODING::QUERY);
    }
    return ok ? text : String();
}

// The scheme separator: the index of "://" right after the leading letters and digits, or -1.
Int FindSchemeSeparator(const String& text)
{
    const Int length = text.GetLength();
    Int i = 0;
    while (i < length && IsAsciiLetterOrDigit(text.GetChar(i)))
        ++i;
    if (i >= length || i + 2 >= length)
        return -1;
    return text.GetChar(i) == U':' && text.GetChar(i + 1) == U'/' && text.GetChar(i + 2) == U'/' ? i : -1;
}

Result<void> SetUrlNested(Url& url, const String& text, Bool allowSystemPath, Int depth);

// An empty value is no attribute: the written form leaves it out (":@" before a host is no user name), so it
// would not read back; one from an earlier text of the Url goes.
Result<void> StoreString(Url& url, const AttributeId& attribute, const String& value)
{
    if (value.IsPopulated())
        return url.SetStringAttribute(attribute, value);
    // Erasing is not an error when the attribute is absent, as EraseData answers OK for an empty
    // dictionary and passes over the answer of Erase.
    Result<Data> key = KeyOf(attribute);
    if (!key)
        return key.GetError();
    return url.EraseData(key.GetValue(), true);
}

// The part [start, end) of text in out; false when memory ran out.
Bool TakePart(String& out, const String& text, Int start, Int end)
{
    String part = Part(text, start, end);
    // The length tells a part that could not be made from one that is rightly empty. An end at or
    // before start asks for an empty part and succeeds. The part is complete before out is
    // assigned, so out and text may be the same String, as the parser does with rest.
    if (part.GetLength() != (end > start ? end - start : 0))
        return false;
    out = std::move(part);
    return true;
}

// Reads text into target: a copy of the Url is changed and replaces the Url only when the whole text was read,
// so that a failure leaves the Url as it was.
Result<void> SetUrlNested(Url& target, const String& text, Bool allowSystemPath, Int depth)
{
    // The outermost text has depth 0 and each embedded Url one more, so URL_MAX_NESTING levels of
    // embedding are accepted. The limit bounds the recursion that a text with many "[" could
    // otherwise drive.
    if (depth > URL_MAX_NESTING)
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "Url nesting too deep.");
    const Int separator = FindSchemeSeparator(text);
    // The copy shares the block with target, so MakeWritable gives it one of its own and target
    // keeps its block. The early returns below then need no clean-up of target; it is assigned
    // only in the two places where reading has succeeded.
    Url url = target;
    Result<UrlImpl*> writable = Url::MakeWritable(url);
    if (!writable)
        return writable.GetError();
    UrlImpl* impl = writable.GetValue();
    // The reference to the scheme text is given back by hand before the Id is cleared, because
    // assigning a new Id does not release the old text.
    Id::ReleaseText(impl->_scheme);
    impl->_scheme = Id{};
    impl->_authority.Reset();
    impl->_path.Reset();
    // A Url read from a text carries no attributes: none of an earlier text (a user name, a query) stays.
    impl->_data.Reset();

    if (separator < 0)
    {
        // Embedded Urls are parsed with allowSystemPath false, so the text between the brackets
        // must name a scheme. At the outer level a text without "://" goes to the "file" handler,
        // which fills the copy.
        if (!allowSystemPath)
            return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "No handler present.");
        IoHandlerRef file = GetHandlerForScheme(URL_SCHEME_FILE);
        if (!file)
            return NullReturn();
        Result<void> set = file.SetSystemPath(url, text);
        if (set)
            target = std::move(url);
        return set;
    }

    // The scheme, lower case, as an Id owning its text (the handler's own Id when one is registered).
    Id scheme = {};
    if (separator > 0)
    {
        String name;
        if (!TakePart(name, text, 0, separator))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        const String lower = name.ToLower();
        // Lowering ASCII letters keeps the length, so another length means that the lowered text
        // could not be made.
        if (lower.GetLength() != separator)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        Result<CString> bytes = String::ToCString(lower);
        if (!bytes)
            return bytes.GetError();
        if (!Id::CopyFromCString(scheme, bytes.GetValue()))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        if (IoHandlerRef handler = GetHandlerForScheme(scheme))
        {
            // The reference to the freshly made text is dropped first, then the handler's Id is
            // taken over and given a reference of its own. From here on scheme holds exactly one
            // reference in either case, which SchemeHolder gives back.
            Id::ReleaseText(scheme);
            const Id& own = handler.GetUrlScheme();
            scheme = Id{own._text, own._word};
            Id::AddTextReference(scheme);
        }
    }
    // Releases that reference at any return below. SetScheme takes a further one for the Url, so
    // the scheme text outlives this function in the Url.
    struct SchemeHolder
    {
        Id& id;
        ~SchemeHolder() { Id::ReleaseText(id); }
    } holder{scheme};

    String rest;
    if (!TakePart(rest, text, separator + 3, text.GetLength()))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    if (rest.GetLength() > 0 && rest.GetChar(0) == U'[')
    {
        const Int close = FindClosingBracket(rest, 0);
        if (close < 0)
            return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
        Url embedded;
        String inner;
        if (!TakePart(inner, rest, 1, close))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        Result<void> parsed = SetUrlNested(embedded, inner, false, depth + 1);
        if (!parsed)
            return parsed;
        Result<void> stored = url.SetAuthorityUrl(embedded);
        if (!stored)
            return stored;
        // Skips the "]" and the "/" after it. If the "]" was the last character, the start lies
        // beyond the end and rest becomes empty, which TakePart accepts.
        if (!TakePart(rest, rest, close + 2, rest.GetLength()))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    else
    {
        const Int slash = rest.FindIndex(U'/');
        String authority;
        if (slash >= 0)
        {
            if (!TakePart(authority, rest, 0, slash) || !TakePart(rest, rest, slash + 1, rest.GetLength()))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            const Int at = authority.FindIndex(U'@');
            if (at >= 0)
            {
                String userInfo;
                if (!TakePart(userInfo, authority, 0, at) ||
                    !TakePart(authority, authority, at + 1, authority.GetLength()))
                    return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
                const Int colon = userInfo.FindIndex(U':');
                String user = userInfo;
                String password;
                if (colon >= 0 && (!TakePart(user, userInfo, 0, colon) ||
                                   !TakePart(password, userInfo, colon + 1, userInfo.GetLength())))
                    return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
                // Decoding has to wait until the text is split at "@" and ":". Decoded earlier, a
                // "%40" or "%3A" of the user name would become a separator and move the borders.
                if (!DecodePart(user, URLPART::USER) || !DecodePart(password, URLPART::PASSWORD))
                    return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
                Result<void> stored = StoreString(url, g_urlAttributeUserName, user);
                if (stored)
                    stored = StoreString(url, g_urlAttributeUserPassword, password);
                if (!stored)
                    return stored;
            }
        }
        else
        {
            authority = rest;
            rest = String();
        }
        // The authority text keeps its backslashes: turned into "/", they would read back as the start of the
        // path.
        if (authority.IsPopulated())
        {
            Url host;
            Result<void> made = host.SetScheme(URL_SCHEME_AUTHORITY);
            if (made)
                made = host.SetPath(authority, false);
            if (made)
                made = url.SetAuthorityUrl(host);
            if (!made)
                return made;
        }
    }

    // The first "?" ends the path, and later ones belong to the query: "p?a?b" gives the path "p"
    // and the query "a?b". The query is taken before rest is cut, since the cut drops it, and it
    // is stored without decoding.
    const Int question = rest.FindIndex(U'?');
    if (question >= 0)
    {
        String query;
        if (!TakePart(query, rest, question + 1, rest.GetLength()))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        Result<void> stored = StoreString(url, g_urlAttributeQuery, query);
        if (!stored)
            return stored;
        if (!TakePart(rest, rest, 0, question))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    // The path is decoded after the split at "?", so that "%3F" comes back as a "?" of the path
    // and does not start a query.
    if (!DecodePart(rest, URLPART::PATH))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Result<void> schemeSet = url.SetScheme(scheme);
    if (!schemeSet)
        return schemeSet;
    // SetPath turns backslashes into "/" and drops one "/" at the end, for which WriteUrl writes
    // an extra one. Only after this last step does the copy replace target.
    Result<void> pathSet = url.SetPath(rest, true);
    if (pathSet)
        target = std::move(url);
    return pathSet;
}

// The defaults of the path operations, or the handler's.
Result<void> AppendThrough(Url& url, const String& name)
{
    IoHandlerRef handler;
    switch (PathHandler(url.GetScheme(), handler))
    {
    case HANDLER_FALLBACK::FOUND:
        return handler.AppendUrl(url, name);
    case HANDLER_FALLBACK::DEFAULTS:
        return IoHandlerDefaults::AppendUrl(url, name);
    default:
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The block
// ---------------------------------------------------------------------------------------------------------

UrlImpl* UrlImpl::Alloc(const SourceLocation& location)
{
    // The memory comes from HookAlloc and the object is built in place, so Free must run the
    // destructor itself and hand the memory to HookFree. The count starts at one reference, which
    // belongs to the caller.
    void* block = HookAlloc(Int(sizeof(UrlImpl)), false, &location);
    if (!block)
        return nullptr;
    auto* impl = new (block) UrlImpl();
    SetReferenceCountWord(impl, REFERENCE_ONE);
    return impl;
}

UrlImpl* UrlImpl::AllocCopy(const SourceLocation& location, const UrlImpl* source)
{
    UrlImpl* impl = Alloc(location);
    if (!impl || !source)
        return impl;
    // An Id does not count its text by itself, so a reference is added for the copy. For a scheme
    // that does not own its text the pointer is simply taken over. The other members share their
    // contents through their own assignments.
    impl->_scheme = Id{Id::AddTextReference(source->_scheme), source->_scheme._word};
    if (!source->_scheme.IsOwned())
        impl->_scheme._text = source->_scheme._text;
    impl->_path = source->_path;
    impl->_authority = source->_authority;
    impl->_data = source->_data;
    impl->_transientData = source->_transientData;
    return impl;
}

void UrlImpl::Free(UrlImpl* block)
{
    if (!block)
        return;
    // The scheme text is released by hand because the destructor of the block does not do it. This
    // must come first, while the block is still alive. Null is accepted.
    Id::ReleaseText(block->_scheme);
    block->~UrlImpl();
    HookFree(block);
}

// ---------------------------------------------------------------------------------------------------------
// The handle
// ---------------------------------------------------------------------------------------------------------

Url::Url(const Url& other) noexcept : _impl(other._impl)
{
    if (_impl)
        AddReference(_impl);
}

Url& Url::operator=(const Url& other) noexcept
{
    if (_impl != other._impl)
    {
        // The new reference is taken before the old block is let go. That matters when other lies
        // inside this Url's own block, as in url = url.GetAuthority(): releasing first could
        // destroy other before it was read. The old block goes with copy at the end of the scope.
        Url copy(other);
        std::swap(_impl, copy._impl);
    }
    return *this;
}

Url& Url::operator=(Url&& other) noexcept
{
    Url taken(std::move(other));
    std::swap(_impl, taken._impl);
    return *this;
}

void Url::Reset()
{
    // The pointer is cleared before the reference is given back, so this Url no longer refers to
    // the block while Free runs. The last owner frees it.
    if (UrlImpl* impl = std::exchange(_impl, nullptr))
    {
        if (ReleaseReference(impl))
            UrlImpl::Free(impl);
    }
}

Result<UrlImpl*> Url::MakeWritable(Url& url)
{
    // A block with a single owner is returned as it is; a shared one is copied and a null one is
    // made new. The old reference is dropped only after the new block exists, so a failure leaves
    // the Url unchanged. The pointer stays fit for writing only until the Url is copied, since the
    // copy shares the block again.
    UrlImpl* impl = url._impl;
    if (impl && !IsShared(impl))
        return impl;
    static const SourceLocation BASEREF{"baseref", 807};
    UrlImpl* made = impl ? UrlImpl::AllocCopy(BASEREF, impl) : UrlImpl::Alloc(ZELVO_SOURCE_LOCATION);
    if (!made)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    url.Reset();
    url._impl = made;
    return made;
}

const Url& GetEmptyUrl()
{
    static const Url empty;
    return empty;
}

Result<Url> Url::FromString(const String& text)
{
    // Unlike the data type conversions and ConvertFromUiName, this reports a text that cannot be
    // read as an error instead of answering an empty Url.
    Url url;
    Result<void> parsed = url.SetUrl(text, true);
    if (!parsed)
        return parsed.GetError();
    return url;
}

Result<Url> Url::FromCString(const CString& text)
{
    String decoded;
    Result<void> made = decoded.SetCString(text.GetText(), text.GetLength());
    if (!made)
        return made.GetError();
    return FromString(decoded);
}

// ---------------------------------------------------------------------------------------------------------
// Scheme, path and names
// ---------------------------------------------------------------------------------------------------------

const Id& Url::GetScheme() const
{
    // The reference points into the block, or into the common empty block for a null Url. It must
    // not be used after the Url was changed, assigned or destroyed. The same holds for GetPath,
    // GetAuthority and the two dictionary getters.
    return Read(_impl)._scheme;
}

Result<void> Url::SetScheme(const Id& scheme)
{
    Result<UrlImpl*> writable = MakeWritable(*this);
    if (!writable)
        return writable.GetError();
    UrlImpl* impl = writable.GetValue();
    // The reference to the new text is added before the old one is released. If scheme is the
    // Url's own, releasing first could free the text that is about to be stored.
    Id taken = scheme;
    Id::AddTextReference(taken);
    Id::ReleaseText(impl->_scheme);
    impl->_scheme = taken;
    return OK;
}

const String& Url::GetPath() const
{
    return Read(_impl)._path;
}

Result<void> Url::SetPath(const String& path, Bool convertBackslashes)
{
    Result<UrlImpl*> writable = MakeWritable(*this);
    if (!writable)
        return writable.GetError();
    UrlImpl* impl = writable.GetValue();
    // The changes are made on a copy that is stored last, so the old path stays when a step fails.
    // Only one "/" is dropped from the end: "a/b/" becomes "a/b", "a//" becomes "a/", and "/"
    // becomes empty.
    String stored = path;
    if (convertBackslashes && stored.FindIndex(U'\\') >= 0)
    {
        Result<Int> replaced = stored.Replace(U'\\', U'/');
        if (!replaced)
            return replaced.GetError();
    }
    const Int length = stored.GetLength();
    if (length > 0 && stored.GetChar(length - 1) == U'/')
    {
        Result<void> erased = stored.Erase(length - 1, -2);
        if (!erased)
            return erased;
    }
    impl->_path = std::move(stored);
    return OK;
}

// Stores the path without the changes SetPath makes. SetName needs this: an empty name on "a/b"
// leaves "a/", which SetPath would shorten to "a".
Result<void> Url::PrivateSetPathAsIs(String path)
{
    return Change(*this, [&path](UrlImpl& impl) { impl._path = std::move(path); });
}

Result<void> Url::Append(const String& name)
{
    if (name.IsEmpty())
        return OK;
    return AppendThrough(*this, name);
}

Result<void> Url::Append(const Char* name)
{
    String text;
    // A null pointer leaves text empty, and appending an empty name is a success that changes
    // nothing.
    if (name)
    {
        Result<void> made = text.SetCString(name);
        if (!made)
            return made;
    }
    return Append(text);
}

Result<void> Url::AppendUrl(const Url& relative)
{
    if (relative.IsEmpty())
        return OK;
    IoHandlerRef handler;
    switch (PathHandler(GetScheme(), handler))
    {
    case HANDLER_FALLBACK::FOUND:
        return handler.AppendRelativeUrl(*this, relative);
    case HANDLER_FALLBACK::DEFAULTS:
        return IoHandlerDefaults::AppendRelativeUrl(*this, relative);
    default:
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    }
}

Result<void> Url::RemoveName()
{
    IoHandlerRef handler;
    switch (PathHandler(GetScheme(), handler))
    {
    case HANDLER_FALLBACK::FOUND:
        return handler.RemoveUrl(*this);
    case HANDLER_FALLBACK::DEFAULTS:
        return IoHandlerDefaults::RemoveUrl(*this);
    default:
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    }
}

String Url::GetName() const
{
    // The name is what follows the last "/": "a/b" gives "b", a path without "/" is its own name,
    // and the path "/" gives "/". A path such as "a/" has an empty name, as has the empty path.
    const String& path = GetPath();
    const Int length = path.GetLength();
    if (length == 0)
        return String();
    if (length == 1 && path.GetChar(0) == U'/')
        return path;
    const Int slash = path.FindLastIndex(U'/');
    if (slash < 0)
        return path;
    String name = Rest(path, slash + 1);
    // A path that does not end in "/" has a name: an empty one was not made for lack of memory.
    if (name.IsEmpty() && slash + 1 < length)
        (void)PrivateSetCurrentErrorOfType(ZELVO_SOURCE_LOCATION, Int(CORE_ERROR::OUT_OF_MEMORY));
    return name;
}

namespace
{
// The Url's name, a lack of memory answered (GetName makes it the current error only).
Result<String> NameOf(const Url& url)
{
    // An empty name is legitimate only if the path is empty or ends in "/". With any other path
    // the part could not be made, and the caller gets an error instead of mistaking the Url for
    // one without a name.
    String name = url.GetName();
    const String& path = url.GetPath();
    if (name.IsEmpty() && path.IsPopulated() && path.GetChar(path.GetLength() - 1) != U'/')
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return name;
}

Error NameError(const String& name, const Char* reason)
{
    String message = StringFromCString("Illegal argument: Name ");
    (void)message.Append(name);
    (void)message.AppendUtf8(reason);
    return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, message);
}
} // namespace

Result<void> Url::SetName(const String& name)
{
    // Both separators are refused so that the new name stays one component of the path. A
    // backslash counts too, because SetPath with conversion and the parser would turn it into "/".
    if (name.FindIndex(U'/') >= 0)
        return NameError(name, " contains forward slash.");
    if (name.FindIndex(U'\\') >= 0)
        return NameError(name, " contains backslash.");
    const String& path = GetPath();
    const Int slash = path.FindLastIndex(U'/');
    if (slash < 0)
        return SetPath(name, false);
    // Keeps everything up to and including the last "/": with "a/b.txt" and the name "c" that is
    // "a/", and the result is "a/c". The path is replaced once the whole text is built.
    String changed = Part(path, 0, slash + 1);
    if (changed.GetLength() != slash + 1)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Result<void> appended = changed.Append(name);
    if (!appended)
        return appended;
    return PrivateSetPathAsIs(std::move(changed));
}

Result<Url> Url::DirectoryOf(const Url& url)
{
    // Works on a copy, so the given Url keeps its name. A failure comes back as an error, which
    // GetDirectory can only pass on through the current error.
    Url copy = url;
    Result<UrlImpl*> writable = MakeWritable(copy);
    if (!writable)
        return writable.GetError();
    Result<void> removed = copy.RemoveName();
    if (!removed)
        return removed.GetError();
    return copy;
}

Url Url::GetDirectory() const
{
    Result<Url> directory = DirectoryOf(*this);
    if (directory)
        return std::move(directory.GetValue());
    // The empty Url also stands for a Url without directory: the current error tells the failure apart.
    (void)SetCurrentErrorReadable(ZELVO_SOURCE_LOCATION, directory.GetError());
    return Url();
}

String Url::GetSuffix() const
{
    // Looks only at the name, so the dot in "a.b/c" gives no suffix. "a.tar.gz" gives "gz", and a
    // name that ends in a dot gives the empty String, just like a name without one.
    const String name = GetName();
    const Int dot = name.FindLastIndex(U'.');
    return dot < 0 ? String() : Rest(name, dot + 1);
}

Bool Url::CheckSuffix(const String& suffix) const
{
    const String& path = GetPath();
    const Int n = suffix.GetLength();
    // The index where the dot before the suffix must stand. For "photo.JPG" and "jpg" it is 9 - 3
    // - 1 = 5, the dot is there, and "JPG" equals "jpg" without regard to case. A suffix with a
    // dot in it works as well: "a.tar.gz" matches "tar.gz", although GetSuffix gives "gz".
    const Int at = path.GetLength() - n - 1;
    if (at < 0 || path.GetChar(at) != U'.')
        return false;
    return Rest(path, at + 1).Compare(suffix, CompareMode::NOCASE) == COMPARERESULT::EQUAL;
}

Result<void> Url::SetSuffix(const String& suffix)
{
    Result<String> named = NameOf(*this);
    if (!named)
        return named.GetError();
    const String& name = named.GetValue();
    if (name.IsEmpty())
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The name is empty.");
    const Int dot = name.FindLastIndex(U'.');
    // The dot is kept and the text after it replaced, or a dot is added: "a.txt" and "a" both
    // become "a.md" for the suffix "md". An empty suffix leaves "a.". SetName at the end also
    // refuses a suffix that contains a separator.
    String changed = dot < 0 ? name : Part(name, 0, dot + 1);
    if (changed.GetLength() != (dot < 0 ? name.GetLength() : dot + 1))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Result<void> step = dot < 0 ? changed.Append(U'.') : Result<void>(OK);
    if (step)
        step = changed.Append(suffix);
    if (!step)
        return step;
    return SetName(changed);
}

void Url::ClearSuffix()
{
    const String& path = GetPath();
    const Int dot = path.FindLastIndex(U'.');
    // The last dot counts only if no "/" follows it; otherwise it belongs to a directory, as in
    // "a.b/c", and the path stays. Only the last suffix goes: "a.tar.gz" becomes "a.tar".
    if (dot < 0 || path.FindIndex(U'/', dot) >= 0)
        return;
    // A part that could not be made would clear the whole path: the Url stays as it was, the error made current.
    String kept = Part(path, 0, dot);
    if (kept.GetLength() != dot)
    {
        (void)PrivateSetCurrentErrorOfType(ZELVO_SOURCE_LOCATION, Int(CORE_ERROR::OUT_OF_MEMORY));
        return;
    }
    Result<void> set = SetPath(kept, false);
    if (!set)
        (void)SetCurrentErrorReadable(ZELVO_SOURCE_LOCATION, set.GetError());
}

// ---------------------------------------------------------------------------------------------------------
// Authority
// ---------------------------------------------------------------------------------------------------------

const Url& Url::GetAuthority() const
{
    return Read(_impl)._authority;
}

Result<void> Url::SetAuthority(const String& text)
{
    if (text.IsEmpty())
    {
        // Removing an authority that is not there must not make a block or copy a shared one, so
        // this case returns early.
        if (!_impl || !_impl->_authority.GetImpl())
            return OK;
        return Change(*this, [](UrlImpl& impl) { impl._authority.Reset(); });
    }
    Url host;
    Result<void> made = host.SetScheme(URL_SCHEME_AUTHORITY);
    // The whole text becomes the path of the host Url, with backslashes turned into "/". It is not
    // searched for user information; a "user@" in it stays part of the host text. The parser
    // stores its authority with the conversion off.
    if (made)
        made = host.SetPath(text, true);
    if (!made)
        return made;
    return SetAuthorityUrl(host);
}

Result<void> Url::SetAuthorityUrl(const Url& authority)
{
    // The capture copies authority before Change runs, as it may lie inside the block that is
    // about to be changed. It also allows a Url to become its own authority: the extra reference
    // makes the block shared, MakeWritable copies it, and the new block refers to the old one
    // instead of to itself.
    return Change(*this, [kept = authority](UrlImpl& impl) mutable { impl._authority = std::move(kept); });
}

Url Url::GetEmbeddedUrl() const
{
    // A plain host is not an embedded Url and gives the empty Url, as does a missing authority.
    const Url& authority = GetAuthority();
    if (authority.Compare(GetEmptyUrl()) == COMPARERESULT::EQUAL || IsAuthorityUrl(authority))
        return Url();
    return authority;
}

// ---------------------------------------------------------------------------------------------------------
// System paths and text forms
// ---------------------------------------------------------------------------------------------------------

Result<void> Url::SetSystemPath(const String& systemPath)
{
    IoHandlerRef handler = GetHandlerForScheme(GetScheme());
    // A Url without a scheme becomes a "file" Url before the handler is asked. With some other
    // scheme that has no handler, the text is stored as the path with its backslashes converted,
    // and no handler rule is applied.
    if (!handler && GetScheme().IsEmpty())
    {
        Result<void> set = SetScheme(URL_SCHEME_FILE);
        if (!set)
            return set;
        handler = GetHandlerForScheme(URL_SCHEME_FILE);
    }
    if (handler)
        return handler.SetSystemPath(*this, systemPath);
    return SetPath(systemPath, true);
}

Result<String> Url::GetSystemPath() const
{
    IoHandlerRef handler = GetHandlerForScheme(GetScheme());
    if (!handler)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, *this, "GetSystemPath: No scheme handler found.");
    return handler.GetSystemPath(*this);
}

Result<void> Url::SetUrl(const String& text, Bool allowSystemPath)
{
    return SetUrlNested(*this, text, allowSystemPath, 0);
}

String Url::GetUrl() const
{
    return WriteUrl(Read(_impl), URLFORM::PLAIN);
}

String Url::GetUrlEncoded() const
{
    return WriteUrl(Read(_impl), URLFORM::ENCODED);
}

String Url::ToString(const FormatStatement*) const
{
    return GetUrl();
}

CString Url::ToCString(const FormatStatement*) const
{
    // A Url without a text form and a failed conversion both give an empty CString, so the caller
    // cannot tell them apart.
    Result<CString> text = String::ToCString(GetUrl());
    return text ? std::move(text.GetValue()) : CString();
}

Result<void> Url::GetComponents(BaseArray<String>& components) const
{
    components.Flush();
    // Names are taken from the end of a copy and inserted at the front, so "a/b/c" is met as "c",
    // "b", "a" and ends as "a", "b", "c", with the authority before them. The loop ends at the
    // first empty name and depends on RemoveName shortening the path. After an error the array may
    // hold part of the names.
    Url copy = *this;
    for (;;)
    {
        Result<String> name = NameOf(copy);
        if (!name)
            return name.GetError();
        if (name.GetValue().IsEmpty())
            break;
        String* slot = components.Insert(0);
        if (!slot)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        *slot = std::move(name.GetValue());
        Result<void> removed = copy.RemoveName();
        if (!removed)
            return removed;
    }
    const Url& authority = copy.GetAuthority();
    if (!authority.GetScheme().IsEmpty())
    {
        String* slot = components.Insert(0);
        if (!slot)
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        *slot = IsAuthorityUrl(authority) ? authority.GetPath() : authority.GetUrl();
        // The written form of an authority with a scheme is never empty.
        if (!IsAuthorityUrl(authority) && slot->IsEmpty())
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    return OK;
}

namespace
{
// Whether text starts with the first count characters of prefix; outOfMemory is set when memory ran out.
// Whether text starts with the first count characters of prefix, compared by mode.
Bool StartsWith(const String& text, const String& prefix, Int count, CompareMode mode, Bool& outOfMemory)
{
    // The count may exceed neither text, so the part and the comparison stay in range. A count of
    // 0 compares two empty parts and is true, which ends the search in GetRelativeUrl at the root.
    if (count > text.GetLength() || count > prefix.GetLength())
        return false;
    String part;
    if (!TakePart(part, prefix, 0, count))
    {
        outOfMemory = true;
        return false;
    }
    return text.ComparePart(part, mode, 0, (count << 1)) == COMPARERESULT::EQUAL;
}
} // namespace

Result<Url> Url::GetRelativeUrl(const Url& base) const
{
    if (!(GetScheme() == base.GetScheme()) || GetScheme().GetLength() != base.GetScheme().GetLength())
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "scheme mismatch");
    // The same authority block settles the question without comparing; otherwise the two must
    // compare as equal, since a relative path cannot lead to another authority.
    if (GetAuthority().GetImpl() != base.GetAuthority().GetImpl() &&
        GetAuthority().Compare(base.GetAuthority()) != COMPARERESULT::EQUAL)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "authority mismatch");
    String path = GetPath();
    if (!path.IsEqual(base.GetPath()))
    {
        String b = base.GetPath();
        // The closing "/" makes the base match whole components only. Without it "a/b" would count
        // as a prefix of "a/bc".
        if (b.IsPopulated() && b.GetChar(-1) != U'/' && !b.Append(U'/'))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        Int m = b.GetLength();
        Int up = 0;
        Int pending = 0;
        // File systems here tell case apart: a "file" path matches its base only with the same case, else
        // file:///home/U/x relative to file:///home/u would read "x", another file.
        const CompareMode mode = GetScheme() == URL_SCHEME_FILE ? CompareMode::CHARACTERS : CompareMode::NOCASE;
        // Shortens the base by one component per pass until it is a prefix of the path, counting
        // the steps in up. For the path "a/b/c" and the base "a/d", "a/d/" does not match, up
        // becomes 1 and the base "a/"; this matches, m is 2 and the result is "../b/c".
        for (;;)
        {
            Bool outOfMemory = false;
            if (pending == 0 && StartsWith(path, b, m, mode, outOfMemory))
                break;
            // The path itself can be the directory that the shortened base names, without the
            // closing "/". For the path "a" and the base "a/b" the base shrinks to "a/", its
            // length is one more than that of "a", and nothing is left after the "../", which
            // SetPath stores as "..".
            if (pending == 0 && m == path.GetLength() + 1 && StartsWith(b, path, path.GetLength(), mode, outOfMemory))
            {
                m = path.GetLength();
                break;
            }
            if (outOfMemory)
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            if (m == 0)
                return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "base path has unmatched ..");
            const Int length = b.GetLength();
            // A ".." in the base cancels the component before it. Each one is counted in pending,
            // and the next ordinary component uses it up without a step up; no match is tried
            // meanwhile. The base "x/../y" needs one step, for "y". If the base runs out while
            // pending is above 0, there is no answer and the error above is returned.
            const Bool dotDot = length >= 3 && b.GetChar(length - 1) == U'/' && b.GetChar(length - 2) == U'.' &&
                                b.GetChar(length - 3) == U'.' && (length == 3 || b.GetChar(length - 4) == U'/');
            if (dotDot)
                ++pending;
            else if (pending == 0)
                ++up;
            else
                --pending;
            // The search starts before the closing "/", so the last component goes and the "/"
            // before it stays: "a/d/" becomes "a/". With no earlier "/" the cut is -1 and the base
            // becomes empty.
            const Int cut = length >= 2 ? b.FindLastIndex(U'/', length - 2) : -1;
            if (!TakePart(b, b, 0, cut + 1))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            m = b.GetLength();
        }
        String relative;
        for (Int i = 0; i < up; ++i)
        {
            if (!relative.AppendUtf8("../"))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        }
        String rest;
        if (!TakePart(rest, path, m, path.GetLength()) || !relative.Append(rest))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        path = std::move(relative);
    }
    else
    {
        path = String();
    }
    // The result carries the scheme "relative" and the path alone; authority and attributes of
    // this Url are not taken over. Equal paths give an empty path.
    Url result;
    Result<void> made = result.SetScheme(URL_SCHEME_RELATIVE);
    if (made)
        made = result.SetPath(path, true);
    if (!made)
        return made.GetError();
    return result;
}

Result<String> Url::ConvertToUiName(UInt32 flags, const void* context) const
{
    if (IoHandlerRef handler = GetHandlerForScheme(GetScheme()))
        return handler.ConvertToUiName(*this, flags, context);
    return IoHandlerDefaults::ConvertToUiName(*this, flags, context);
}

namespace
{
const DataTypeImpl* UntypedPointerType()
{
    static constinit DataTypeImpl type = MakeNativeDataType<const void*>(Id::FromLiteral("net.zelvo.url.repository"));
    return &type;
}
} // namespace

Result<Url> Url::ConvertFromUiName(const String& text, const void* repository)
{
    Url url;
    (void)url.SetUrl(text, true);
    // A text that SetUrl refuses leaves url empty, so it has no scheme and is returned here as the
    // empty Url. Only asset database Urls go on to be normalized.
    if (!(url.GetScheme() == URL_SCHEME_ASSETDB))
        return url;
    Id repoId = Id::FromLiteral("repo");
    Data key;
    Result<void> step = SetDataValue<Id>(key, repoId);
    if (!step)
        return step.GetError();
    Data value;
    step = value.SetValue(*UntypedPointerType(), repository);
    // The repository is stored as a transient entry, so it enters neither the text forms nor the
    // hashes. It is a bare pointer that the Url does not own.
    if (step)
        step = url.SetDataMove(key, std::move(value), false);
    if (!step)
        return step.GetError();
    Result<Url> normalized = url.Normalize(NORMALIZEFLAGS::SCHEME_BASED | NORMALIZEFLAGS::UNDERLYING);
    if (normalized)
        return std::move(normalized.GetValue());
    // If normalizing fails, the text is read anew, so that the Url returned does not carry the
    // repository pointer.
    Url again;
    (void)again.SetUrl(text, true);
    return again;
}

// ---------------------------------------------------------------------------------------------------------
// Emptiness, comparison and hashes
// ---------------------------------------------------------------------------------------------------------

Bool Url::IsEmpty() const
{
    const UrlImpl& impl = Read(_impl);
    return impl._path.IsEmpty() && impl._authority.GetPath().IsEmpty() && impl._data.IsEmpty();
}

namespace
{
COMPARERESULT CompareSchemes(const Id& a, const Id& b)
{
    // Equal pointers, two null ones included, settle it at once. A missing scheme sorts after any
    // other. Otherwise unsigned bytes are compared, and on a common start the shorter text comes
    // first, so "file" is less than "files".
    if (a._text == b._text)
        return COMPARERESULT::EQUAL;
    if (!a._text)
        return COMPARERESULT::GREATER;
    if (!b._text)
        return COMPARERESULT::LESS;
    const Int n = a.GetLength() < b.GetLength() ? a.GetLength() : b.GetLength();
    for (Int i = 0; i < n; ++i)
    {
        const UChar x = static_cast<UChar>(a._text[i]);
        const UChar y = static_cast<UChar>(b._text[i]);
        if (x != y)
            return x < y ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
    }
    if (a.GetLength() == b.GetLength())
        return COMPARERESULT::EQUAL;
    return a.GetLength() < b.GetLength() ? COMPARERESULT::LESS : COMPARERESULT::GREATER;
}

Bool DictionariesEqual(const DataDictionary& a, const DataDictionary& b)
{
    if (a.IsSameRecord(b))
        return true;
    if (a.GetCount() != b.GetCount())
        return false;
    struct Context
    {
        const DataDictionary* other;
        Bool equal;
    } context{&b, true};
    // Since the counts are equal, it is enough to find each entry of a in b. The walk is not
    // stopped at the first difference; the cleared flag merely spares the remaining lookups. The
    // lambda captures nothing, so its state travels through the context pointer.
    a.ForEach(
        [](const Data& key, const Data& value, void* raw)
        {
            auto* c = static_cast<Context*>(raw);
            const Data* theirs = c->equal ? c->other->PrivateGetData(key) : nullptr;
            if (!theirs || !Data::IsEqual(value, *theirs))
                c->equal = false;
        },
        &context);
    return context.equal;
}
} // namespace

COMPARERESULT Url::Compare(const Url& other, URLCOMPARE mode) const
{
    const UrlImpl& a = Read(_impl);
    const UrlImpl& b = Read(other._impl);
    // A mode forced on this Url wins over one forced on the other, and either wins over the
    // argument. The scheme is compared before the mode matters.
    Int32 effective = a._compareMode;
    if (effective == Int32(URLCOMPARE::DEFAULT))
        effective = b._compareMode;
    if (effective == Int32(URLCOMPARE::DEFAULT))
        effective = Int32(mode);

    const COMPARERESULT schemes = CompareSchemes(a._scheme, b._scheme);
    if (schemes != COMPARERESULT::EQUAL)
        return schemes;

    switch (URLCOMPARE(effective))
    {
    case URLCOMPARE::DEFAULT:
    case URLCOMPARE::LEGACY:
    {
        // DEFAULT compares the path bytes, LEGACY ignores case. Of the attributes only the query
        // takes part here; two Urls that differ in user name alone compare as equal.
        const COMPARERESULT paths = a._path.Compare(
            b._path, effective == Int32(URLCOMPARE::LEGACY) ? CompareMode::NOCASE : CompareMode::BYTEWISE);
        if (paths != COMPARERESULT::EQUAL)
            return paths;
        const COMPARERESULT queries = QueryOf(a).Compare(QueryOf(b));
        if (queries != COMPARERESULT::EQUAL)
            return queries;
        break;
    }
    case URLCOMPARE::FULL:
    {
        const COMPARERESULT paths = a._path.Compare(b._path);
        if (paths != COMPARERESULT::EQUAL)
            return paths;
        // Dictionaries have no order, so a difference gives INCOMPARABLE and neither LESS nor
        // GREATER. Code that sorts by this mode must be ready for that answer.
        if (!DictionariesEqual(a._data, b._data) || !DictionariesEqual(a._transientData, b._transientData))
            return COMPARERESULT::INCOMPARABLE;
        break;
    }
    case URLCOMPARE::NORMALIZE:
    case URLCOMPARE::IONORMALIZE:
    {
        const Bool io = effective == Int32(URLCOMPARE::IONORMALIZE);
        Result<Url> x = io ? IoNormalize(NORMALIZEFLAGS::SCHEME_BASED) : Normalize(NORMALIZEFLAGS::SCHEME_BASED);
        Result<Url> y =
            io ? other.IoNormalize(NORMALIZEFLAGS::SCHEME_BASED) : other.Normalize(NORMALIZEFLAGS::SCHEME_BASED);
        // Without both normalized forms there is nothing to compare, so a failure on either side
        // gives INCOMPARABLE as well.
        if (!x || !y)
            return COMPARERESULT::INCOMPARABLE;
        // The normalized Urls by the DEFAULT rules, whatever mode they force: the same mode again would
        // normalize them without end.
        Url left = std::move(x.GetValue());
        Url right = std::move(y.GetValue());
        for (Url* side : {&left, &right})
        {
            if (side->GetCompareMode() != Int32(URLCOMPARE::DEFAULT))
            {
                Result<UrlImpl*> writable = MakeWritable(*side);
                if (!writable)
                    return COMPARERESULT::INCOMPARABLE;
                writable.GetValue()->_compareMode = Int32(URLCOMPARE::DEFAULT);
            }
        }
        const COMPARERESULT result = left.Compare(right, URLCOMPARE::DEFAULT);
        if (result != COMPARERESULT::EQUAL)
            return result;
        const Url& la = left.GetAuthority();
        const Url& ra = right.GetAuthority();
        if (la.GetScheme().IsEmpty() && ra.GetScheme().IsEmpty())
            return COMPARERESULT::EQUAL;
        return ra.Compare(la, URLCOMPARE::DEFAULT);
    }
    default:
        break;
    }
    // This also ends the recursion. The authority of the empty block is itself null and reads as
    // the empty block again, so comparing two missing authorities would never stop.
    if (!HasAuthority(a) && !HasAuthority(b))
        return COMPARERESULT::EQUAL;
    return a._authority.Compare(b._authority, URLCOMPARE::DEFAULT);
}

Bool Url::IsSameValue(const Url& other) const
{
    const UrlImpl& a = Read(_impl);
    const UrlImpl& b = Read(other._impl);
    // The same block, or two null Urls, need no further look. Otherwise this compares scheme,
    // path, query and authority exactly and takes no notice of a forced compare mode, unlike
    // Compare.
    if (&a == &b)
        return true;
    if (CompareSchemes(a._scheme, b._scheme) != COMPARERESULT::EQUAL || !a._path.IsEqual(b._path) ||
        !QueryOf(a).IsEqual(QueryOf(b)))
        return false;
    if (!HasAuthority(a) && !HasAuthority(b))
        return true;
    return HasAuthority(a) == HasAuthority(b) && a._authority.IsSameValue(b._authority);
}

UInt64 Url::GetHashCode() const
{
    const UrlImpl& impl = Read(_impl);
    // The flag that tells whether the Id owns its text is masked out, so that it does not
    // influence the hash. Multiplying between the parts makes their order count, and the added 1
    // lets an authority or a query whose own hash is 0 still change the result. Attributes other
    // than the query are left out, as in IsSameValue.
    UInt64 h = impl._path.GetHashCode() * HASH_FACTOR + (impl._scheme._word & ~Id::OWNED_TEXT) + 1;
    if (HasAuthority(impl))
        h = h * HASH_FACTOR + impl._authority.GetHashCode() + 1;
    const String query = QueryOf(impl);
    if (query.IsPopulated())
        h = h * HASH_FACTOR + query.GetHashCode() + 1;
    return h;
}

UniqueHash Url::GetUniqueHashCode() const
{
    const UrlImpl& impl = Read(_impl);
    UniqueHasherState state;
    PrivateHasherInitialize(state);
    PrivateHasherCombine(state, impl._path.GetUniqueHashCode());
    PrivateHasherCombine(state, Id::GetUniqueHashCode(impl._scheme));
    // Authority and query enter only when present, the same rule GetHashCode follows.
    if (HasAuthority(impl))
        PrivateHasherCombine(state, impl._authority.GetUniqueHashCode());
    const String query = QueryOf(impl);
    if (query.IsPopulated())
        PrivateHasherCombine(state, query.GetUniqueHashCode());
    return PrivateHasherFinalize(state);
}

// ---------------------------------------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------------------------------------

Result<Data> Url::GetData(const Data& key) const
{
    const UrlImpl& impl = Read(_impl);
    // A persistent value hides a transient one under the same key; an empty persistent value
    // counts as absent. When neither exists the result is an empty Data and no error. The caller
    // receives a copy that does not depend on the Url.
    const Data* found = impl._data.IsEmpty() ? nullptr : impl._data.PrivateGetData(key);
    if (!found || found->IsEmpty())
        found = impl._transientData.IsEmpty() ? nullptr : impl._transientData.PrivateGetData(key);
    Data copy;
    if (found)
    {
        Result<void> copied = Data::CopyFrom(copy, *found);
        if (!copied)
            return copied.GetError();
    }
    return copy;
}

namespace
{
Bool IsKey(const Data& key, const AttributeId& attribute)
{
    Result<Data> made = MakeAttributeKey(attribute);
    return made && Data::IsEqual(key, made.GetValue());
}

Result<void> StoreEntry(Url& url, const Data& key, Data* moved, const Data* copied, Bool persistent, Bool commands)
{
    // Exactly one of moved and copied must be given; the value is read through whichever it is.
    // SetData passes copied, SetDataMove passes moved and is the one that allows the clear
    // command.
    Result<UrlImpl*> writable = Url::MakeWritable(url);
    if (!writable)
        return writable.GetError();
    UrlImpl* impl = writable.GetValue();
    DataDictionary& dictionary = persistent ? impl->_data : impl->_transientData;
    const Data& value = moved ? *moved : *copied;
    if (commands && IsKey(key, g_urlAttributeClearData))
    {
        // Only the dictionary chosen by persistent is emptied, and the value that came with the
        // command is not looked at.
        dictionary.Reset();
        return OK;
    }
    if (IsKey(key, g_urlAttributeForceCompareMode))
    {
        const void* mode = value.IsEmpty() ? nullptr
                                           : Data::GetPtr(value, &GetIntegerDataType(INTEGER_TYPE::INT32));
        // An empty value, or one the lookup gives no Int32 for, counts as 0. The mode goes into
        // the block whichever dictionary was asked for, so GetData does not find it;
        // GetCompareMode does.
        const Int32 m = mode ? *static_cast<const Int32*>(mode) : 0;
        // A value that is no URLCOMPARE leaves the mode as it was.
        if (m < Int32(URLCOMPARE::DEFAULT) || m > Int32(URLCOMPARE::FULL))
            return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
        impl->_compareMode = m;
        return OK;
    }
    // Setting an empty persistent value erases the entry, so that IsEmpty and FULL comparisons do
    // not see a leftover. A transient empty value is stored like any other.
    if (persistent && value.IsEmpty())
    {
        if (dictionary.IsEmpty())
            return OK;
        Result<Bool> erased = dictionary.Erase(key);
        if (!erased)
            return erased.GetError();
        return OK;
    }
    Data keyCopy;
    // The dictionary takes over what it is given, and the key belongs to the caller, so a copy
    // goes in. It is made before moved is touched, so the caller's value is still whole if copying
    // the key fails.
    Result<void> copiedKey = Data::CopyFrom(keyCopy, key);
    if (!copiedKey)
        return copiedKey;
    if (moved)
        return dictionary.SetData(std::move(keyCopy), std::move(*moved));
    Data valueCopy;
    Result<void> copiedValue = Data::CopyFrom(valueCopy, *copied);
    if (!copiedValue)
        return copiedValue;
    return dictionary.SetData(std::move(keyCopy), std::move(valueCopy));
}
} // namespace

Result<void> Url::SetData(const Data& key, const Data& value, Bool persistent)
{
    return StoreEntry(*this, key, nullptr, &value, persistent, false);
}

Result<void> Url::SetDataMove(const Data& key, Data&& value, Bool persistent)
{
    return StoreEntry(*this, key, &value, nullptr, persistent, true);
}

Result<void> Url::EraseData(const Data& key, Bool persistent)
{
    Result<UrlImpl*> writable = MakeWritable(*this);
    if (!writable)
        return writable.GetError();
    DataDictionary& dictionary = persistent ? writable.GetValue()->_data : writable.GetValue()->_transientData;
    // An empty dictionary holds nothing to erase and counts as success, just as a key that is not
    // found does.
    if (dictionary.IsEmpty())
        return OK;
    Result<Bool> erased = dictionary.Erase(key);
    if (!erased)
        return erased.GetError();
    return OK;
}

String Url::GetStringAttribute(const AttributeId& attribute) const
{
    const UrlImpl& impl = Read(_impl);
    // The transient value is used if the persistent one is missing, empty or not a String.
    String value = StringIn(impl._data, attribute);
    return value.IsPopulated() ? value : StringIn(impl._transientData, attribute);
}

Result<void> Url::SetStringAttribute(const AttributeId& attribute, const String& value)
{
    Result<Data> key = KeyOf(attribute);
    if (!key)
        return key.GetError();
    Data data;
    Result<void> made = SetDataValue<String>(data, value);
    if (!made)
        return made;
    // The entry is persistent, and an empty String is still a value here: it is wrapped in a Data
    // and stored. The parser avoids this through StoreString, which erases instead.
    return SetDataMove(key.GetValue(), std::move(data), true);
}

Int32 Url::GetCompareMode() const
{
    return Read(_impl)._compareMode;
}

const DataDictionary& Url::GetPersistentData() const
{
    return Read(_impl)._data;
}

const DataDictionary& Url::GetTransientData() const
{
    return Read(_impl)._transientData;
}

// ---------------------------------------------------------------------------------------------------------
// The data type
// ---------------------------------------------------------------------------------------------------------

namespace
{

const Url& UrlAt(const void* value)
{
    return *static_cast<const Url*>(value);
}

constexpr DataTypeImpl MakeUrlType()
{
    // The functions are captureless lambdas, so the record can be built at compile time. Equality
    // and order go through Compare with its default argument, so a mode forced on one of the Urls
    // also applies to values compared through the type.
    DataTypeImpl record = MakeNativeDataType<Url>(Id::FromLiteral("zelvo::Url"));
    record._toString = [](const DataTypeImpl*, const void* value, const FormatStatement* format)
    { return UrlAt(value).ToString(format); };
    record._isEqual = [](const DataTypeImpl*, const void* a, const void* b, EQUALITY)
    { return UrlAt(a).Compare(UrlAt(b)) == COMPARERESULT::EQUAL; };
    record._compare = [](const DataTypeImpl*, const void* a, const void* b) { return UrlAt(a).Compare(UrlAt(b)); };
    record._getHashCode = [](const DataTypeImpl*, const void* value) { return UInt(UrlAt(value).GetHashCode()); };
    record._getUniqueHashCode = [](const DataTypeImpl*, const void* value)
    { return UrlAt(value).GetUniqueHashCode(); };
    record._describeIO = [](const DataTypeImpl*, void* describer) { return Url::DescribeIO(describer); };
    return record;
}

// The record carries its source-level name, from which the type's short name "Url" is made; it is entered into
// the data type registry under its id by the unit's initialization.
constinit StaticDataTypeStorage g_urlTypeStorage{
    {0, 0}, MarkedWithSourceName(MakeUrlType()), URL_TYPE_NAME, &g_kernelModule};
DataTypeImpl& g_urlType = g_urlTypeStorage.Get();

// The conversions from texts: a new Url filled by SetUrl with system paths allowed. A malformed text gives the Url
// as far as SetUrl filled it, and success (stored documents rely on it).
Result<void> FromStringValue(const DataPtr& destination, const ConstDataPtr& source)
{
    // SetUrlNested replaces its target only after reading the whole text, so a refused text leaves
    // this Url empty, and the destination then receives the empty Url.
    Url url;
    (void)url.SetUrl(*static_cast<const String*>(source._value), true);
    *static_cast<Url*>(destination._value) = std::move(url);
    return OK;
}

Result<void> FromCStringValue(const DataPtr& destination, const ConstDataPtr& source)
{
    const CString& bytes = *static_cast<const CString*>(source._value);
    String text;
    Result<void> decoded = text.SetCString(bytes.GetText(), bytes.GetLength());
    // Bytes that cannot be turned into a String are reported, and the destination keeps its value.
    // This differs from a text that decodes but is no Url.
    if (!decoded)
        return decoded;
    Url url;
    (void)url.SetUrl(text, true);
    *static_cast<Url*>(destination._value) = std::move(url);
    return OK;
}

// Adds the conversion unless the table holds one from that source already (the kernel started once more).
Result<void> AddConversionOnce(const DataTypeImpl* source, Result<void> (*function)(const DataPtr&, const ConstDataPtr&))
{
    // A source type that does not exist yet is no error; GetUrlDataType tries again on each call.
    // Entries are told apart by the address of the source type, so a String type made anew by a
    // restart gets an entry of its own.
    if (!source)
        return OK;
    for (const DataTypeConversion& entry : g_urlType.GetConversions())
    {
        if (entry._source == source)
            return OK;
    }
    ConversionFunction delegate([function](const DataPtr& target, const ConstDataPtr& value)
                                { return function(target, value); });
    return DataTypeImpl::AddConversion(g_urlType, source, 0, std::move(delegate));
}

Result<void> AddUrlConversions()
{
    Result<void> added = AddConversionOnce(PrivateGetCOWRefDataType(COWREF_TYPE::STRING).GetPointer(), &FromStringValue);
    if (added)
        added = AddConversionOnce(PrivateGetCOWRefDataType(COWREF_TYPE::CSTRING).GetPointer(), &FromCStringValue);
    return added;
}

Result<void> InitUrlUnit()
{
    // The conversions are added before the type is registered. If adding one fails, the type is
    // not registered and the start reports the error.
    Result<void> added = AddUrlConversions();
    if (!added)
        return added;
    return PrivateRegisterDataTypeOnce(g_urlType, false);
}

// The stop gives the url record's conversion table back; the next start adds its entries anew.
void FreeUrlUnit()
{
    g_dataTypeHooks.releaseConversions.load(std::memory_order_acquire)(g_urlType);
}

} // namespace

const DataTypeImpl* GetUrlDataType()
{
    // The String types may come after the unit's start (and are made again by a restart): the conversions from
    // the current ones are added once they exist.
    (void)AddUrlConversions();
    return &g_urlType;
}

// ---------------------------------------------------------------------------------------------------------
// The static interface
// ---------------------------------------------------------------------------------------------------------

const Id& UrlImpl::GetScheme(const Url& self) { return self.GetScheme(); }
// These static functions only forward to the Url members, so rules and error handling live there.
// They exist because the interface table below needs plain function pointers that take the Url as
// their first argument.
Result<void> UrlImpl::SetScheme(Url& self, const Id& scheme) { return self.SetScheme(scheme); }
Result<void> UrlImpl::Append(Url& self, const String& name) { return self.Append(name); }
Result<void> UrlImpl::AppendUrl(Url& self, const Url& relative) { return self.AppendUrl(relative); }
Result<void> UrlImpl::RemoveName(Url& self) { return self.RemoveName(); }
Url UrlImpl::GetEmbeddedUrl(const Url& self) { return self.GetEmbeddedUrl(); }
Result<void> UrlImpl::SetEmbeddedUrl(Url& self, const Url& embedded) { return self.SetEmbeddedUrl(embedded); }
String UrlImpl::GetName(const Url& self) { return self.GetName(); }
Result<void> UrlImpl::SetName(Url& self, const String& name) { return self.SetName(name); }
Url UrlImpl::GetDirectory(const Url& self) { return self.GetDirectory(); }
Result<void> UrlImpl::SetPath(Url& self, const String& path, Bool convert) { return self.SetPath(path, convert); }
const String& UrlImpl::GetPath(const Url& self) { return self.GetPath(); }
Result<void> UrlImpl::SetSystemPath(Url& self, const String& path) { return self.SetSystemPath(path); }
Result<String> UrlImpl::GetSystemPath(const Url& self) { return self.GetSystemPath(); }
Result<void> UrlImpl::SetUrl(Url& self, const String& text, Bool allow) { return self.SetUrl(text, allow); }
String UrlImpl::GetUrl(const Url& self) { return self.GetUrl(); }
String UrlImpl::GetUrlEncoded(const Url& self) { return self.GetUrlEncoded(); }
Result<void> UrlImpl::SetAuthority(Url& self, const String& text) { return self.SetAuthority(text); }
Result<void> UrlImpl::SetAuthorityUrl(Url& self, const Url& authority) { return self.SetAuthorityUrl(authority); }
const Url& UrlImpl::GetAuthority(const Url& self) { return self.GetAuthority(); }
Result<void> UrlImpl::GetComponents(const Url& self, BaseArray<String>& components)
{
    return self.GetComponents(components);
}
Result<Url> UrlImpl::GetRelativeUrl(const Url& self, const Url& base) { return self.GetRelativeUrl(base); }
String UrlImpl::GetSuffix(const Url& self) { return self.GetSuffix(); }
Bool UrlImpl::CheckSuffix(const Url& self, const String& suffix) { return self.CheckSuffix(suffix); }
Result<void> UrlImpl::SetSuffix(Url& self, const String& suffix) { return self.SetSuffix(suffix); }
void UrlImpl::ClearSuffix(Url& self) { self.ClearSuffix(); }
Bool UrlImpl::IsEmpty(const Url& self) { return self.IsEmpty(); }
COMPARERESULT UrlImpl::Compare(const Url& self, const Url& other, URLCOMPARE mode) { return self.Compare(other, mode); }
Result<Data> UrlImpl::GetData(const Url& self, const Data& key) { return self.GetData(key); }
Result<void> UrlImpl::SetData(Url& self, const Data& key, const Data& value, Bool persistent)
{
    return self.SetData(key, value, persistent);
}
Result<void> UrlImpl::SetDataMove(Url& self, const Data& key, Data& value, Bool persistent)
{
    // Value arrives as an lvalue reference but is moved from, so the caller must not count on its
    // contents after a successful call.
    return self.SetDataMove(key, std::move(value), persistent);
}
Result<void> UrlImpl::EraseData(Url& self, const Data& key, Bool persistent) { return self.EraseData(key, persistent); }
String UrlImpl::ToString(const Url& self, const FormatStatement* format) { return self.ToString(format); }
CString UrlImpl::ToCString(const Url& self, const FormatStatement* format) { return self.ToCString(format); }
Result<void> UrlImpl::DescribeIO(void* describer) { return Url::DescribeIO(describer); }
Result<String> UrlImpl::ConvertToUiName(const Url& self, UInt32 flags, const void* context)
{
    return self.ConvertToUiName(flags, context);
}
Result<Url> UrlImpl::ConvertFromUiName(const String& text, const void* repository)
{
    return Url::ConvertFromUiName(text, repository);
}

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(UrlInterface, "net.zelvo.interface.url", ZELVO_URL_METHODS, UrlImpl);

namespace
{
// Expands to one assignment per entry of ZELVO_URL_METHODS. Each name in that list therefore needs
// a static UrlImpl function of the same name and a fitting signature, or the table does not
// compile.
#define ZELVO_DETAIL_FILL_URL_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &UrlImpl::NAME;
void FillUrlTable(UrlInterface::MTable& table)
{
    ZELVO_URL_METHODS(ZELVO_DETAIL_FILL_URL_SLOT)
}
#undef ZELVO_DETAIL_FILL_URL_SLOT
} // namespace

ZELVO_IMPLEMENTATION_REGISTER(g_urlImplementation, UrlInterface, FillUrlTable, 0);
ZELVO_DETAIL_STATIC_INIT(g_urlImplementation._implementationName = "UrlImpl")

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitUrlUnit, &zelvo::FreeUrlUnit,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_dataTypeRegistryDefinition, "zelvo/datatype.h"})
