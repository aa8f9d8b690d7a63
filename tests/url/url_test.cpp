// The Url value: parsing and writing both text forms, names and suffixes, comparison and hashes, attributes,
// components, relative Urls and the names shown to users.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "url_support.h"
#include "zelvo/datatypelib.h"
#include "zelvo/earlyserialize.h"
#include "zelvo/madetypes.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioconnection.h"
#include "zelvo/streamconversion.h"
#include "zelvo/url.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/registeredenumerators.h"
#include "zelvo_test/startedobjectsystem.h"

using namespace zelvo;
using namespace urltest;

namespace
{

class UrlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_started.Ok());
        // Every test of the fixture has "demo" and "ftp"; a test that needs another handler
        // registers it in its own scope.
        _demo = Register(HANDLER::DEMO);
        _ftp = Register(HANDLER::FTP);
    }

    // Members are destroyed in reverse order, so both handles erase their entries before the
    // object system is shut down. Keep this one first.
    zelvotest::Started _started;
    RegistrationHandle _demo;
    RegistrationHandle _ftp;
};

std::string SchemeOf(const Url& url)
{
    return url.GetScheme().GetText();
}

TEST_F(UrlTest, ParseAndWrite)
{
    struct Row
    {
        const char* text;
        const char* scheme;
        const char* authority; // the host text, or the embedded Url's text
        const char* path;
        const char* query;
        const char* user;
        const char* password;
        const char* written;
    };
    const Row rows[] = {
        {"file:///C:/dir/a.txt", "file", "", "C:/dir/a.txt", "", "", "", "file:///C:/dir/a.txt"},
        {"file:///C:\\dir\\", "file", "", "C:/dir", "", "", "", "file:///C:/dir"},
        {"file:///home/u/a.txt", "file", "", "home/u/a.txt", "", "", "", "file:///home/u/a.txt"},
        {"demo://host", "demo", "host", "", "", "", "", "demo://host"},
        {"demo://host/", "demo", "host", "", "", "", "", "demo://host"},
        {"demo://host/a?x=1", "demo", "host", "a", "x=1", "", "", "demo://host/a?x=1"},
        {"demo://user:pw@host/a", "demo", "host", "a", "", "user", "pw", "demo://user:pw@host/a"},
        {"demo://user@host/a", "demo", "host", "a", "", "user", "", "demo://user:@host/a"},
        {"demo://user:pw@host", "demo", "user:pw@host", "", "", "", "", "demo://user:pw@host"},
        {"demo://host?x=1", "demo", "host?x=1", "", "", "", "", "demo://host?x=1"},
        {"DEMO://Host/A", "demo", "Host", "A", "", "", "", "demo://Host/A"},
        {"zip://[file:///C:/a.zip]/dir/b", "zip", "file:///C:/a.zip", "dir/b", "", "", "", "zip://[file:///C:/a.zip]/dir/b"},
    };
    for (const Row& row : rows)
    {
        Url url = Parse(row.text);
        EXPECT_EQ(SchemeOf(url), row.scheme) << row.text;
        const Url& authority = url.GetAuthority();
        // A plain host is itself a Url of the scheme "authority" with the host text as its path.
        // Any other scheme means an embedded Url, which is compared by its full text.
        const std::string authorityText =
            authority.GetScheme() == URL_SCHEME_AUTHORITY ? Text(authority.GetPath()) : Text(authority.GetUrl());
        EXPECT_EQ(authorityText, row.authority) << row.text;
        EXPECT_EQ(Text(url.GetPath()), row.path) << row.text;
        EXPECT_EQ(Text(url.GetStringAttribute(g_urlAttributeQuery)), row.query) << row.text;
        EXPECT_EQ(Text(url.GetStringAttribute(g_urlAttributeUserName)), row.user) << row.text;
        EXPECT_EQ(Text(url.GetStringAttribute(g_urlAttributeUserPassword)), row.password) << row.text;
        EXPECT_EQ(Text(url.GetUrl()), row.written) << row.text;
        // The written form reads back as the same Url.
        Url again = Parse(Text(url.GetUrl()).c_str());
        // Compare and == are checked separately because they can differ: a forced compare mode
        // affects only Compare.
        EXPECT_EQ(again.Compare(url), COMPARERESULT::EQUAL) << row.text;
        EXPECT_TRUE(again == url) << row.text;
    }
    EXPECT_EQ(Parse("demo://host").Compare(Parse("demo://host/")), COMPARERESULT::EQUAL);
    EXPECT_EQ(Text(Parse("zip://[file:///C:/a.zip]/dir/b").GetEmbeddedUrl().GetUrl()), "file:///C:/a.zip");
    // A plain host is not reported as an embedded Url; the answer is an empty Url and not an
    // error.
    EXPECT_TRUE(Parse("demo://host/a").GetEmbeddedUrl().IsEmpty());
}

TEST_F(UrlTest, MalformedTexts)
{
    // In the first text something other than "/" follows the closing bracket; in the second the
    // bracket is never closed.
    for (const char* text : {"zip://[file:///C:/a.zip]x", "zip://[file:///C:/a.zip"})
    {
        Url url;
        ExpectError(url.SetUrl(Str(text), true), CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
    }
    Url url;
    // The last argument allows system paths. With false, a text without a scheme is an error; with
    // true, the same text is accepted below.
    ExpectError(url.SetUrl(Str("abc123"), false), CORE_ERROR::ILLEGAL_ARGUMENT, "No handler present.");
    // A system path goes to the "file" handler: a name without "/" is relative.
    ASSERT_TRUE(url.SetUrl(Str("abc123"), true));
    EXPECT_EQ(SchemeOf(url), "relative");
    EXPECT_EQ(Text(url.GetPath()), "abc123");
    {
        // The handler lives only in this block, so the texts after it are parsed without a "file"
        // handler again.
        RegistrationHandle file = Register(HANDLER::FILE);
        ASSERT_TRUE(url.SetUrl(Str("/tmp/abc123"), true));
        EXPECT_EQ(Text(url.GetUrl()), "file:///tmp/abc123");
    }
    // "://x": a separator at 0, no scheme text, no text form.
    ASSERT_TRUE(url.SetUrl(Str("://x"), false));
    EXPECT_EQ(Text(url.GetUrl()), "");
    // Nesting is bounded.
    std::string deep;
    // The brackets are balanced, so nothing but the depth of 70 can be the reason for the error.
    for (int i = 0; i < 70; ++i)
        deep += "zip://[";
    deep += "demo://h";
    for (int i = 0; i < 70; ++i)
        deep += "]";
    ExpectError(url.SetUrl(Str(deep.c_str()), false), CORE_ERROR::ILLEGAL_ARGUMENT, "Url nesting too deep.");
    // A "]" in the path does not end the embedded Url.
    Url bracket = Parse("zip://[demo://h/a]b]/c");
    // The first "]" is followed by "b" and belongs to the path; the second is followed by "/" and
    // closes the embedded Url.
    EXPECT_EQ(Text(bracket.GetEmbeddedUrl().GetUrl()), "demo://h/a]b");
    EXPECT_EQ(Text(bracket.GetPath()), "c");
}

TEST_F(UrlTest, WrittenFormReadsBack)
{
    // Found by the fuzz target: each of these lost a part when written and read again.
    const char* texts[] = {
        "demo://h/a//",  "demo://h/?x=1", "demo://u:p@h/",          "demo://:p@h/a", "demo://u:@h/a",
        "demo://h\\x/a", "demo:///?q",    "demo://[demo://h/?x]/b", "demo://@x:@/z", "ip://[de://x/a]\\b]/c",
        "demo://@[h/a",  "demo://@[h/",   "p://[p://][@/]\\*]",     "demo://u:p@/x", "\\\\?\\UNC\\[2===]z:\\a"};
    for (const char* text : texts)
    {
        Url url = Parse(text);
        Url again = Parse(Text(url.GetUrl()).c_str());
        EXPECT_TRUE(again == url) << text << " -> " << Text(url.GetUrl());
        // The text must be stable as well: writing the Url that was read back gives the same text
        // again, not merely an equal Url.
        EXPECT_EQ(Text(again.GetUrl()), Text(url.GetUrl())) << text;
        // The comparison leaves the user information out: it reads back too.
        EXPECT_EQ(Text(again.GetStringAttribute(g_urlAttributeUserName)),
                  Text(url.GetStringAttribute(g_urlAttributeUserName)))
            << text;
    }
    Url embedded = Parse("p://][@/]\\*");
    // The user name "][" is written without escapes because its "[" is not at the start; a leading
    // one is escaped, since it would read as the start of an embedded Url. The writer adds the ":"
    // and the backslash comes out as "/".
    EXPECT_EQ(Text(embedded.GetStringAttribute(g_urlAttributeUserName)), "][");
    EXPECT_EQ(Text(embedded.GetUrl()), "p://][:@/]/*");
    // The host of a long UNC path that starts with "[" is written after an empty user information.
    EXPECT_EQ(Text(Parse("\\\\?\\UNC\\[2===]z:\\a").GetUrl()), "file://:@[2===]z:/a");
}

// The Url of a text stored in a binary document and read again (documents keep a Url as its text form).
Url ThroughDocument(const Url& url)
{
    BaseArray<UChar> bytes;
    // A failed write or read is reported here and the function goes on, so the caller may get an
    // empty Url and then fail its own comparison as well.
    EXPECT_TRUE(
        WriteBinaryDocument(bytes, Id::FromLiteral("net.zelvo.test.url"), DataType(&GetEarlyUrlDataType()), &url));
    Url back;
    EXPECT_TRUE(ReadBinaryDocument(bytes.GetFirst(), bytes.GetCount(), Id::FromLiteral("net.zelvo.test.url"),
                                   DataType(&GetEarlyUrlDataType()), &back));
    return back;
}

// Every character that ends a part of the text form, and the "%" that starts an escape, is written escaped where
// it stands in its part and read back: path, query, user name and password hold each character in turn.
TEST_F(UrlTest, EveryCharacterOfAPartReadsBack)
{
    // Selects the setter that puts a row's text into the Url, so the text reaches its part without
    // passing through the parser.
    enum class PART
    {
        PATH,
        QUERY,
        USER,
        PASSWORD
    };
    struct Row
    {
        PART part;
        const char* text; // the path, or the attribute's value
        const char* written;
    };
    // A character is escaped only where the parser would give it a meaning. In a path that is "?";
    // in user names "@", ":", "/" and a leading "["; in passwords "@" and "/", since the first ":"
    // has already split the two. The query runs to the end of the text and needs no escapes. A "%"
    // is escaped only if it would read as one of the part's own escapes: "%3f%25%41?" is written
    // "%253f%2525%41%3F", where "%41" stays.
    const Row rows[] = {
        {PART::PATH, "a/?b", "demo://h/a/%3Fb"},
        {PART::PATH, "a/#b", "demo://h/a/#b"},
        {PART::PATH, "a/@b", "demo://h/a/@b"},
        {PART::PATH, "a/:b", "demo://h/a/:b"},
        {PART::PATH, "a/b/c", "demo://h/a/b/c"},
        {PART::PATH, "a/%b", "demo://h/a/%b"},
        {PART::PATH, "a/ b", "demo://h/a/ b"},
        {PART::PATH, "a/%3Fb", "demo://h/a/%253Fb"},
        {PART::PATH, "a/%3f%25%41?", "demo://h/a/%253f%2525%41%3F"},
        {PART::PATH, "?", "demo://h/%3F"},
        {PART::QUERY, "x?y", "demo://h/a?x?y"},
        {PART::QUERY, "x#y", "demo://h/a?x#y"},
        {PART::QUERY, "x@y", "demo://h/a?x@y"},
        {PART::QUERY, "x:y", "demo://h/a?x:y"},
        {PART::QUERY, "x/y", "demo://h/a?x/y"},
        {PART::QUERY, "x%3Fy", "demo://h/a?x%3Fy"},
        {PART::QUERY, "x y", "demo://h/a?x y"},
        {PART::USER, "u?v", "demo://u?v:@h/a"},
        {PART::USER, "u#v", "demo://u#v:@h/a"},
        {PART::USER, "u@v", "demo://u%40v:@h/a"},
        {PART::USER, "u:v", "demo://u%3Av:@h/a"},
        {PART::USER, "u/v", "demo://u%2Fv:@h/a"},
        {PART::USER, "u%v", "demo://u%v:@h/a"},
        {PART::USER, "u v", "demo://u v:@h/a"},
        {PART::USER, "u%40v%3a", "demo://u%2540v%253a:@h/a"},
        {PART::USER, "[u]", "demo://%5Bu]:@h/a"},
        {PART::PASSWORD, "p?q", "demo://u:p?q@h/a"},
        {PART::PASSWORD, "p#q", "demo://u:p#q@h/a"},
        {PART::PASSWORD, "p@q", "demo://u:p%40q@h/a"},
        {PART::PASSWORD, "p:q", "demo://u:p:q@h/a"},
        {PART::PASSWORD, "p/q", "demo://u:p%2Fq@h/a"},
        {PART::PASSWORD, "p%2Fq", "demo://u:p%252Fq@h/a"},
        {PART::PASSWORD, "p q", "demo://u:p q@h/a"},
    };
    for (const Row& row : rows)
    {
        // Each row starts from a fresh Url, so attributes set for one row cannot show up in
        // another's text.
        Url url = Parse("demo://h/a");
        switch (row.part)
        {
        case PART::PATH:
            ASSERT_TRUE(url.SetPath(Str(row.text), false)) << row.text;
            break;
        case PART::QUERY:
            ASSERT_TRUE(url.SetStringAttribute(g_urlAttributeQuery, Str(row.text))) << row.text;
            break;
        case PART::USER:
            ASSERT_TRUE(url.SetStringAttribute(g_urlAttributeUserName, Str(row.text))) << row.text;
            break;
        case PART::PASSWORD:
            // The user name is set as well, so the expected text shows that the password's escapes
            // leave the name before the ":" alone.
            ASSERT_TRUE(url.SetStringAttribute(g_urlAttributeUserName, Str("u"))) << row.text;
            ASSERT_TRUE(url.SetStringAttribute(g_urlAttributeUserPassword, Str(row.text))) << row.text;
            break;
        }
        const std::string written = Text(url.GetUrl());
        EXPECT_EQ(written, row.written) << row.text;
        // The Url is read back in two ways, by the parser and through a binary document, and both
        // must give the same result.
        for (const bool document : {false, true})
        {
            const Url again = document ? ThroughDocument(url) : Parse(written.c_str());
            const char* how = document ? " (through a document)" : "";
            EXPECT_TRUE(again == url) << row.text << how << " reads back as " << Text(again.GetUrl());
            // FULL also compares the attributes that == leaves out, so a damaged user name or
            // password would show here.
            EXPECT_EQ(again.Compare(url, URLCOMPARE::FULL), COMPARERESULT::EQUAL) << row.text << how;
            EXPECT_EQ(Text(again.GetUrl()), written) << row.text << how;
        }
    }
    // A file "?b" in a folder "a", from a system path.
    RegistrationHandle file = Register(HANDLER::FILE);
    // This is a system path and not a Url text, so its "?" is part of a file name. The handler
    // takes off the leading "/" and the writer puts it back.
    const Url questionMark = Parse("/a/?b");
    EXPECT_EQ(Text(questionMark.GetPath()), "a/?b");
    EXPECT_EQ(Text(questionMark.GetUrl()), "file:///a/%3Fb");
    for (const Url& again : {Parse("file:///a/%3Fb"), ThroughDocument(questionMark)})
    {
        EXPECT_TRUE(again == questionMark) << Text(again.GetUrl());
        // An empty query shows that "%3F" was read as a character of the path and did not start a
        // query.
        EXPECT_EQ(Text(again.GetStringAttribute(g_urlAttributeQuery)), "");
    }
    // Inside an embedded Url too.
    Url outer = Parse("zip://x/c");
    // The embedded Url takes the place of the host "x"; the outer path "c" stays.
    ASSERT_TRUE(outer.SetEmbeddedUrl(questionMark));
    EXPECT_EQ(Text(outer.GetUrl()), "zip://[file:///a/%3Fb]/c");
    EXPECT_TRUE(Parse("zip://[file:///a/%3Fb]/c") == outer);
}

// Texts read as before, but for the escapes the writer makes; empty user information and queries add no
// attributes.
TEST_F(UrlTest, TextsWithPercentSignsAndEmptyParts)
{
    struct Row
    {
        const char* text;
        const char* path;
        const char* query;
        const char* user;
        const char* password;
        int attributes; // persistent
    };
    // Only the escapes that the writer makes for a part are decoded, in either letter case. In a
    // path these are "%3F" and "%25", so "a%3fb%3F%25" reads as "a?b?%", while "%20", "%3G" and a
    // lone "%" stay. The query decodes nothing. A password keeps "%3A", because its ":" is written
    // plain, whereas the user name decodes it. The last number counts the query, user name and
    // password that are not empty.
    const Row rows[] = {
        {"demo://h/a%20b", "a%20b", "", "", "", 0},
        {"demo://h/100%", "100%", "", "", "", 0},
        {"demo://h/a%3Gb%2", "a%3Gb%2", "", "", "", 0},
        {"demo://h/a%3fb%3F%25", "a?b?%", "", "", "", 0},
        {"demo://h/a?x%3Fy%25", "a", "x%3Fy%25", "", "", 1},
        {"demo://u%20x:p%3Aq@h/a", "a", "", "u%20x", "p%3Aq", 2},
        {"demo://u%40x%3a%2f%5b:p%40%2F@h/a", "a", "", "u@x:/[", "p@/", 2},
        {"demo://:@h/a", "a", "", "", "", 0},
        {"demo://:@host", "", "", "", "", 0},
        {"demo://u:@h/a", "a", "", "u", "", 1},
        {"demo://:p@h/a", "a", "", "", "p", 1},
        {"demo://h/a?", "a", "", "", "", 0},
    };
    for (const Row& row : rows)
    {
        const Url url = Parse(row.text);
        EXPECT_EQ(Text(url.GetPath()), row.path) << row.text;
        EXPECT_EQ(Text(url.GetStringAttribute(g_urlAttributeQuery)), row.query) << row.text;
        EXPECT_EQ(Text(url.GetStringAttribute(g_urlAttributeUserName)), row.user) << row.text;
        EXPECT_EQ(Text(url.GetStringAttribute(g_urlAttributeUserPassword)), row.password) << row.text;
        // An empty part must leave no entry behind: an attribute with an empty value would differ
        // from a missing one in the FULL comparison below.
        EXPECT_EQ(url.GetPersistentData().GetCount(), row.attributes) << row.text;
        const Url again = Parse(Text(url.GetUrl()).c_str());
        EXPECT_EQ(again.Compare(url, URLCOMPARE::FULL), COMPARERESULT::EQUAL)
            << row.text << " -> " << Text(url.GetUrl());
    }
    // A text with empty user information removes the user information of the Url's earlier text.
    Url reused = Parse("demo://u:p@h/a");
    // The Url is used a second time on purpose: parsing has to remove the attributes left over
    // from the first text.
    ASSERT_TRUE(reused.SetUrl(Str("demo://:@h/b"), false));
    EXPECT_EQ(Text(reused.GetStringAttribute(g_urlAttributeUserName)), "");
    EXPECT_EQ(reused.GetPersistentData().GetCount(), 0);
    // A text without user information or query keeps none of an earlier text's.
    Url again = Parse("demo://u:p@h/a?q");
    ASSERT_TRUE(again.SetUrl(Str("demo://h/b"), false));
    EXPECT_EQ(Text(again.GetStringAttribute(g_urlAttributeUserName)), "");
    EXPECT_EQ(Text(again.GetStringAttribute(g_urlAttributeQuery)), "");
    EXPECT_EQ(again.GetPersistentData().GetCount(), 0);
}

// An embedded Url whose own text holds a "]" that would end the brackets early (a path "a]/b") reads back as
// another Url: such a Url has no text form, the writer answers the empty String.
TEST_F(UrlTest, EmbeddedTextThatWouldEndTheBracketsIsNotWritten)
{
    struct Row
    {
        const char* path;
        const char* written;
    };
    // A "]" closes the embedded Url where a "/" or a backslash follows it, so "a]/b" and its
    // backslash form cannot be written. In "[a]/b" the "]" belongs to the "[" before it. In "a]b"
    // and "a]" the next character is "b" or the closing "]", so the path's own bracket is read as
    // text.
    const Row rows[] = {{"a]/b", ""},
                        {"a]\\b", ""},
                        {"[a]/b", "zip://[demo://h/[a]/b]/c"},
                        {"a]b", "zip://[demo://h/a]b]/c"},
                        {"a]", "zip://[demo://h/a]]/c"}};
    for (const Row& row : rows)
    {
        Url inner = Parse("demo://h");
        ASSERT_TRUE(inner.SetPath(Str(row.path), false));
        Url outer = Parse("zip://x/c");
        ASSERT_TRUE(outer.SetEmbeddedUrl(inner));
        EXPECT_EQ(Text(outer.GetUrl()), row.written) << row.path;
        // Rows without a text form have nothing to parse; the empty answer is their whole result.
        if (*row.written)
        {
            EXPECT_TRUE(Parse(row.written) == outer) << row.path;
        }
    }
}

TEST_F(UrlTest, EncodedForm)
{
    Url url = Parse("demo://host");
    // The two bytes after the "/" are one character in UTF-8. Encoding works on bytes, so it
    // becomes "%C3%A4", while the "/" between the segments is kept.
    ASSERT_TRUE(url.SetPath(Str("a b/\xC3\xA4.txt"), false));
    EXPECT_EQ(Text(url.GetUrlEncoded()), "demo://host/a%20b/%C3%A4.txt");
    ASSERT_TRUE(url.SetStringAttribute(g_urlAttributeQuery, Str("x=1&y=a b")));
    // "=" and "&" structure the query and are kept; only the space is encoded.
    EXPECT_EQ(Text(url.GetUrlEncoded()), "demo://host/a%20b/%C3%A4.txt?x=1&y=a%20b");
    Result<Data> key = MakeAttributeKey(g_urlAttributeQueryIsEncoded);
    ASSERT_TRUE(key);
    Data flag;
    ASSERT_TRUE(SetDataValue<Bool>(flag, true));
    // With this attribute set the query counts as already encoded and is written as it stands,
    // here with its plain space.
    ASSERT_TRUE(url.SetData(key.GetValue(), flag, true));
    EXPECT_EQ(Text(url.GetUrlEncoded()), "demo://host/a%20b/%C3%A4.txt?x=1&y=a b");
    ASSERT_TRUE(url.SetPath(Str("\xE2\x82\xAC"), false));
    EXPECT_EQ(Text(url.GetUrlEncoded()).substr(0, 21), "demo://host/%E2%82%AC");
    // The parser decodes nothing: the encoded form reads back as another Url.
    Url encoded = Parse(Text(Parse("demo://h/a b").GetUrlEncoded()).c_str());
    // "%20" is not among the path's own escapes, so the parser leaves it as three characters.
    EXPECT_EQ(Text(encoded.GetPath()), "a%20b");
}

TEST_F(UrlTest, NamesAndSuffixes)
{
    Url url;
    ASSERT_TRUE(url.SetScheme(URL_SCHEME_FILE));
    // A scheme alone does not make a Url non-empty.
    EXPECT_TRUE(url.IsEmpty());
    // A non-empty path is set first, so the next call has to replace it: the single "/" ends up as
    // an empty path instead of leaving "x" behind.
    ASSERT_TRUE(url.SetPath(Str("/x"), false));
    ASSERT_TRUE(url.SetPath(Str("/"), false));
    EXPECT_EQ(Text(url.GetPath()), "");
    Url slash;
    ASSERT_TRUE(slash.SetAuthorityUrl(Url()));
    ASSERT_TRUE(slash.SetPath(Str("//"), false));
    EXPECT_EQ(Text(slash.GetName()), "/");
    // A name is one segment of the path, so both kinds of separator are refused.
    ExpectError(slash.SetName(Str("x/y")), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Name x/y contains forward slash.");
    ExpectError(slash.SetName(Str("a\\b")), CORE_ERROR::ILLEGAL_ARGUMENT,
                "Illegal argument: Name a\\b contains backslash.");
    // With true the text is treated as a system path: backslashes become "/" and the trailing one
    // is dropped. With false it is stored character by character.
    ASSERT_TRUE(url.SetPath(Str("C:\\a\\b\\"), true));
    EXPECT_EQ(Text(url.GetPath()), "C:/a/b");
    ASSERT_TRUE(url.SetPath(Str("C:\\a\\b\\"), false));
    EXPECT_EQ(Text(url.GetPath()), "C:\\a\\b\\");

    // The suffix is what follows the last dot of the last segment: "a.tar.gz" has "gz", and
    // "a.b/c" has none because its dot belongs to the folder. SetName replaces the whole last
    // segment with its suffix, SetSuffix replaces a suffix or adds a missing one, and ClearSuffix
    // removes the dot as well.
    struct Row
    {
        const char* path;
        const char* name;
        const char* suffix;
        const char* withName;
        const char* withSuffix; // "": "The name is empty."
        const char* cleared;
    } rows[] = {
        {"a/b.txt", "c", "txt", "a/c", "a/b.md", "a/b"},
        {"docs/readme.txt", "x", "txt", "docs/x", "docs/readme.md", "docs/readme"},
        {"a.tar.gz", "n", "gz", "n", "a.tar.md", "a.tar"},
        {"", "only", "", "only", "", ""},
        {"a.b/c", "f", "", "a.b/f", "a.b/c.md", "a.b/c"},
        {"a/b.c", "d", "c", "a/d", "a/b.md", "a/b"},
    };
    for (const Row& row : rows)
    {
        Url named;
        ASSERT_TRUE(named.SetPath(Str(row.path), false));
        EXPECT_EQ(Text(named.GetSuffix()), row.suffix) << row.path;
        // Both copies are taken before SetName changes the Url, so each operation starts from the
        // row's original path.
        Url suffixed = named;
        Url cleared = named;
        ASSERT_TRUE(named.SetName(Str(row.name))) << row.path;
        EXPECT_EQ(Text(named.GetPath()), row.withName) << row.path;
        Result<void> set = suffixed.SetSuffix(Str("md"));
        if (row.withSuffix[0])
        {
            ASSERT_TRUE(set) << row.path;
            EXPECT_EQ(Text(suffixed.GetPath()), row.withSuffix) << row.path;
        }
        else
        {
            // Without a name there is nothing a suffix could be attached to; the row with the
            // empty path expects this error.
            ExpectError(set, CORE_ERROR::ILLEGAL_ARGUMENT, "The name is empty.");
        }
        cleared.ClearSuffix();
        EXPECT_EQ(Text(cleared.GetPath()), row.cleared) << row.path;
    }
    Url checked;
    ASSERT_TRUE(checked.SetPath(Str("a.txt"), false));
    // The comparison ignores case and takes the suffix without its dot.
    EXPECT_TRUE(checked.CheckSuffix(Str("TXT")));
    ASSERT_TRUE(checked.SetPath(Str("txt"), false));
    // A name without a dot has no suffix, even if the whole name equals the text asked for.
    EXPECT_FALSE(checked.CheckSuffix(Str("txt")));

    // Names are appended through the handler (the defaults of the base here).
    Url appended = Parse("demo://h/a");
    ASSERT_TRUE(appended.Append(Str("b")));
    EXPECT_EQ(Text(appended.GetUrl()), "demo://h/a/b");
    EXPECT_EQ(Text(appended.GetName()), "b");
    EXPECT_EQ(Text(appended.GetDirectory().GetUrl()), "demo://h/a");
}

TEST_F(UrlTest, CompareAndHash)
{
    Url upper = Parse("demo://h/A");
    Url lower = Parse("demo://h/a");
    // The default order respects case, and "A" sorts before "a"; LEGACY ignores the difference.
    EXPECT_EQ(upper.Compare(lower), COMPARERESULT::LESS);
    EXPECT_EQ(lower.Compare(upper), COMPARERESULT::GREATER);
    EXPECT_EQ(upper.Compare(lower, URLCOMPARE::LEGACY), COMPARERESULT::EQUAL);

    // Another attribute: equal by default, incomparable in FULL mode.
    Url other = lower;
    ASSERT_TRUE(other.SetStringAttribute(g_urlAttributeUserName, Str("x")));
    EXPECT_EQ(other.Compare(lower), COMPARERESULT::EQUAL);
    EXPECT_EQ(other.Compare(lower, URLCOMPARE::FULL), COMPARERESULT::INCOMPARABLE);
    // The user name does not count in the default comparison, so it must not change the hash
    // either.
    EXPECT_EQ(other.GetHashCode(), lower.GetHashCode());
    Url queried = lower;
    ASSERT_TRUE(queried.SetStringAttribute(g_urlAttributeQuery, Str("q")));
    // The query counts in both the comparison and the hash.
    EXPECT_NE(queried.GetHashCode(), lower.GetHashCode());
    EXPECT_NE(queried.Compare(lower), COMPARERESULT::EQUAL);

    // A forced LEGACY mode wins on either side; a clone made by a change is back at DEFAULT.
    Result<Data> key = MakeAttributeKey(g_urlAttributeForceCompareMode);
    ASSERT_TRUE(key);
    Data mode;
    ASSERT_TRUE(SetDataValue<Int32>(mode, Int32(URLCOMPARE::LEGACY)));
    Url forced = upper;
    ASSERT_TRUE(forced.SetData(key.GetValue(), mode, true));
    // "A" and "a" are equal here only through the mode stored in one of the two Urls; it applies
    // from either side, and even when FULL is asked for.
    EXPECT_EQ(forced.Compare(lower), COMPARERESULT::EQUAL);
    EXPECT_EQ(lower.Compare(forced), COMPARERESULT::EQUAL);
    EXPECT_EQ(forced.Compare(lower, URLCOMPARE::FULL), COMPARERESULT::EQUAL);
    // == is the value's equality, whatever mode is forced (equal values hash alike).
    EXPECT_FALSE(forced == lower);
    Url shared = forced;
    // The path is set to the text it already has; the change still gives "shared" its own copy,
    // and that copy does not take over the forced mode. The original keeps it.
    ASSERT_TRUE(shared.SetPath(Str("A"), false));
    EXPECT_EQ(shared.GetCompareMode(), Int32(URLCOMPARE::DEFAULT));
    EXPECT_EQ(forced.GetCompareMode(), Int32(URLCOMPARE::LEGACY));
    // A value that is no URLCOMPARE leaves the mode and is refused.
    Data bad;
    ASSERT_TRUE(SetDataValue<Int32>(bad, 9));
    ExpectError(forced.SetData(key.GetValue(), bad, true), CORE_ERROR::ILLEGAL_STATE, nullptr);
    EXPECT_EQ(forced.GetCompareMode(), Int32(URLCOMPARE::LEGACY));

    // Only a scheme: less than the empty Url. Null and a new empty block: equal, empty, alike.
    Url schemeOnly;
    ASSERT_TRUE(schemeOnly.SetScheme(URL_SCHEME_FILE));
    EXPECT_TRUE(schemeOnly.IsEmpty());
    EXPECT_EQ(schemeOnly.Compare(Url()), COMPARERESULT::LESS);
    Url made;
    // MakeWritable gives a null Url an implementation, so "made" is empty but no longer null. The
    // checks below require that nobody can tell the two apart by comparing or hashing.
    ASSERT_TRUE(Url::MakeWritable(made));
    EXPECT_NE(made.GetImpl(), nullptr);
    EXPECT_EQ(made.Compare(Url()), COMPARERESULT::EQUAL);
    EXPECT_EQ(made.GetHashCode(), Url().GetHashCode());
    EXPECT_TRUE(made.IsEmpty());
    EXPECT_TRUE(made.GetUniqueHashCode() == Url().GetUniqueHashCode());

    // The hash: path, scheme word, authority, query.
    constexpr UInt64 C = 0xBF58476D1CE4E5B9ull;
    Url hashed = Parse("demo://h/a?q");
    // The hash is computed again by hand, each step being "h * C + part + 1" with unsigned
    // arithmetic that wraps around. The OWNED_TEXT bit is masked out of the scheme word, so an id
    // that owns its text hashes like a literal one.
    UInt64 h = Str("a").GetHashCode() * C + (hashed.GetScheme().GetWord() & ~Id::OWNED_TEXT) + 1;
    // The host is a Url of its own with the path "h" and the scheme "authority", so its hash has
    // the same form and enters the outer one as a single part.
    const UInt64 authority = Str("h").GetHashCode() * C + (URL_SCHEME_AUTHORITY.GetWord() & ~Id::OWNED_TEXT) + 1;
    h = h * C + authority + 1;
    h = h * C + Str("q").GetHashCode() + 1;
    EXPECT_EQ(hashed.GetHashCode(), h);
}

TEST_F(UrlTest, NormalizingModes)
{
    RegistrationHandle norm = Register(HANDLER::NORM);
    RegistrationHandle fail = Register(HANDLER::FAIL);
    // The same two paths differ for "demo" and are equal for "norm": the mode leaves it to the
    // scheme's handler whether "." is removed, and the default keeps it.
    EXPECT_NE(Parse("demo://h/a/./b").Compare(Parse("demo://h/a/b"), URLCOMPARE::NORMALIZE), COMPARERESULT::EQUAL);
    EXPECT_EQ(Parse("norm://h/a/./b").Compare(Parse("norm://h/a/b"), URLCOMPARE::NORMALIZE), COMPARERESULT::EQUAL);
    EXPECT_EQ(Parse("norm://h/a/./b").Compare(Parse("norm://h/a/b"), URLCOMPARE::IONORMALIZE), COMPARERESULT::EQUAL);
    // Even identical texts are incomparable if the handler cannot normalize them, so a caller must
    // not take this mode's answer as a plain yes or no.
    EXPECT_EQ(Parse("fail://h/a").Compare(Parse("fail://h/a"), URLCOMPARE::NORMALIZE), COMPARERESULT::INCOMPARABLE);
    // A forced NORMALIZE mode does not normalize without end.
    Result<Data> key = MakeAttributeKey(g_urlAttributeForceCompareMode);
    Data mode;
    ASSERT_TRUE(key && SetDataValue<Int32>(mode, Int32(URLCOMPARE::NORMALIZE)));
    Url forced = Parse("norm://h/x/../a");
    ASSERT_TRUE(forced.SetData(key.GetValue(), mode, true));
    // The forced mode has the handler reduce "x/../a" to "a", so the Urls are equal although the
    // call asks for the default comparison.
    EXPECT_EQ(forced.Compare(Parse("norm://h/a")), COMPARERESULT::EQUAL);
}

TEST_F(UrlTest, Attributes)
{
    Url url = Parse("demo://h/a?q");
    Result<Data> clear = MakeAttributeKey(g_urlAttributeClearData);
    ASSERT_TRUE(clear);
    Data flag;
    ASSERT_TRUE(SetDataValue<Bool>(flag, true));
    // Slot 32 stores the command key as an entry.
    ASSERT_TRUE(url.SetData(clear.GetValue(), flag, true));
    // The two entries are the query from the text and the command key itself.
    EXPECT_EQ(url.GetPersistentData().GetCount(), 2);
    // Slot 33 empties the chosen dictionary.
    Data again;
    ASSERT_TRUE(SetDataValue<Bool>(again, true));
    ASSERT_TRUE(url.SetDataMove(clear.GetValue(), std::move(again), true));
    EXPECT_TRUE(url.GetPersistentData().IsEmpty());
    // The query was one of the persistent attributes and went with them; scheme, host and path are
    // not attributes and stay.
    EXPECT_EQ(Text(url.GetUrl()), "demo://h/a");

    Result<Data> key = MakeAttributeKey(g_urlAttributeUserName);
    ASSERT_TRUE(key);
    Data value;
    ASSERT_TRUE(SetDataValue<String>(value, Str("persistent")));
    ASSERT_TRUE(url.SetData(key.GetValue(), value, true));
    Data transient;
    ASSERT_TRUE(SetDataValue<String>(transient, Str("transient")));
    // The same key now has a value in both dictionaries, and reading it prefers the persistent
    // one.
    ASSERT_TRUE(url.SetData(key.GetValue(), transient, false));
    EXPECT_EQ(Text(url.GetStringAttribute(g_urlAttributeUserName)), "persistent");
    // The empty Data erases persistently and stays transiently.
    ASSERT_TRUE(url.SetData(key.GetValue(), Data(), true));
    EXPECT_TRUE(url.GetPersistentData().IsEmpty());
    ASSERT_TRUE(url.SetData(key.GetValue(), Data(), false));
    // The empty Data replaced the value "transient" under the same key, so there is still exactly
    // one entry.
    EXPECT_EQ(url.GetTransientData().GetCount(), 1);
    Result<Data> read = url.GetData(key.GetValue());
    ASSERT_TRUE(read);
    // Reading succeeds and yields an empty value; an explicit erase is needed to remove the entry.
    EXPECT_TRUE(read.GetValue().IsEmpty());
    ASSERT_TRUE(url.EraseData(key.GetValue(), false));
    EXPECT_TRUE(url.GetTransientData().IsEmpty());
    // Transient attributes are not part of emptiness.
    Url empty;
    ASSERT_TRUE(empty.SetData(key.GetValue(), transient, false));
    EXPECT_TRUE(empty.IsEmpty());
}

TEST_F(UrlTest, ComponentsAndRelativeUrls)
{
    struct ComponentRow
    {
        const char* text;
        std::vector<std::string> components;
    } components[] = {
        {"demo://host/a/b", {"host", "a", "b"}},
        {"file:///C:/a", {"C:", "a"}},
        {"zip://[file:///C:/a.zip]/b", {"file:///C:/a.zip", "b"}},
    };
    for (const ComponentRow& row : components)
    {
        BaseArray<String> parts;
        ASSERT_TRUE(Parse(row.text).GetComponents(parts)) << row.text;
        std::vector<std::string> texts;
        for (const String& part : parts)
            texts.push_back(Text(part));
        EXPECT_EQ(texts, row.components) << row.text;
    }
    // Shared leading segments are dropped, then one ".." is added for each segment left in the
    // base. For "a/b/c.txt" and "a/d" that is one step out of "d" and then "b/c.txt". A base
    // "a/../b" is reduced to "b" first, giving "../x", while "../../b" has a ".." with nothing
    // before it and fails. For "demo" the segments match without regard to case, so "a/b" lies
    // below "A".
    struct RelativeRow
    {
        const char* path;
        const char* base;
        const char* relative; // null: "base path has unmatched .."
    } relatives[] = {
        {"a/b/c.txt", "a/d", "../b/c.txt"}, {"a/b", "a/b", ""}, {"a/b", "A", "b"},
        {"x", "a/../b", "../x"},             {"a", "../../b", nullptr},
    };
    for (const RelativeRow& row : relatives)
    {
        // Three slashes leave the host empty on both sides, so only the paths decide the result.
        Url url = Parse((std::string("demo:///") + row.path).c_str());
        Url base = Parse((std::string("demo:///") + row.base).c_str());
        Result<Url> relative = url.GetRelativeUrl(base);
        if (!row.relative)
        {
            ExpectError(relative, CORE_ERROR::ILLEGAL_STATE, "base path has unmatched ..");
            continue;
        }
        ASSERT_TRUE(relative) << row.path;
        EXPECT_EQ(Text(relative.GetValue().GetPath()), row.relative) << row.path;
        EXPECT_TRUE(relative.GetValue().GetScheme() == URL_SCHEME_RELATIVE);
    }
    // A "file" path matches its base only with the same case.
    Result<Url> fileRelative = Parse("file:///home/U/x").GetRelativeUrl(Parse("file:///home/u"));
    ASSERT_TRUE(fileRelative);
    EXPECT_EQ(Text(fileRelative.GetValue().GetPath()), "../U/x");
    fileRelative = Parse("file:///home/u/x").GetRelativeUrl(Parse("file:///home/u"));
    ASSERT_TRUE(fileRelative);
    EXPECT_EQ(Text(fileRelative.GetValue().GetPath()), "x");
    // The paths are equal in both calls, so the errors come from the scheme and the host: a
    // relative Url exists only where both agree.
    ExpectError(Parse("demo:///a").GetRelativeUrl(Parse("ftp:///a")), CORE_ERROR::ILLEGAL_STATE, "scheme mismatch");
    ExpectError(Parse("demo://x/a").GetRelativeUrl(Parse("demo://y/a")), CORE_ERROR::ILLEGAL_STATE,
                "authority mismatch");
}

TEST_F(UrlTest, UiNames)
{
    Url url = Parse("demo://h/d/a.txt");
    // As the rows show, 1 gives the name alone, 2 the directory, and 8 drops the suffix. 8 and 1
    // combine to "a", and 0 gives the full text.
    struct Row
    {
        UInt32 flags;
        const char* name;
    } rows[] = {{2, "demo://h/d"}, {8 | 1, "a"}, {1, "a.txt"}, {0, "demo://h/d/a.txt"}, {8, "demo://h/d/a"}};
    for (const Row& row : rows)
    {
        Result<String> name = url.ConvertToUiName(row.flags, nullptr);
        ASSERT_TRUE(name) << row.flags;
        EXPECT_EQ(Text(name.GetValue()), row.name) << row.flags;
    }
    // An "assetdb" text keeps the repository transiently.
    int repository = 0;
    Result<Url> asset = Url::ConvertFromUiName(Str("assetdb://h/x"), &repository);
    ASSERT_TRUE(asset);
    // The entry is transient, so the text below shows no trace of it.
    EXPECT_EQ(asset.GetValue().GetTransientData().GetCount(), 1);
    EXPECT_EQ(Text(asset.GetValue().GetUrl()), "assetdb://h/x");
    {
        // A failed normalization: the text parsed again, without the repository.
        RegistrationHandle failing = Register(HANDLER::ASSETDB);
        Result<Url> again = Url::ConvertFromUiName(Str("assetdb://h/x"), &repository);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again.GetValue().GetTransientData().IsEmpty());
        EXPECT_EQ(Text(again.GetValue().GetUrl()), "assetdb://h/x");
    }
    Result<Url> plain = Url::ConvertFromUiName(Str("demo://h/x"), &repository);
    ASSERT_TRUE(plain);
    // Another scheme does not keep the repository, even though one was passed in.
    EXPECT_TRUE(plain.GetValue().GetTransientData().IsEmpty());
}

TEST_F(UrlTest, SystemPathsGoToTheHandler)
{
    Url url = Parse("demo://h/a\\b");
    Result<String> path = url.GetSystemPath();
    ASSERT_TRUE(path);
    // The parser has already turned the backslash into "/", and the handler's default answers with
    // the path alone, without scheme or host.
    EXPECT_EQ(Text(path.GetValue()), "a/b");
    // Parsing needs no handler for the scheme; the system path does, and its error names the Url.
    Url unknown = Parse("nohandler://h/a");
    Result<String> none = unknown.GetSystemPath();
    ASSERT_FALSE(none);
    EXPECT_EQ(Text(GetErrorObjectMessage(none.GetError())),
              "GetSystemPath: No scheme handler found. (nohandler://h/a)");
    Url system;
    // No "file" handler is registered in this test, yet a path with a drive letter gets the scheme
    // "file" and forward slashes, unlike the bare name "abc123", which becomes relative.
    ASSERT_TRUE(system.SetSystemPath(Str("C:\\x")));
    EXPECT_EQ(SchemeOf(system), "file");
    EXPECT_EQ(Text(system.GetPath()), "C:/x");
}

TEST_F(UrlTest, TheStaticInterfaceHasTheFortySlotsInOrder)
{
    // The position in the table is the contract, counted from 0: SetData is slot 32 and
    // SetDataMove slot 33. A method inserted in the middle would shift all later slots for code
    // that calls through the table.
    const char* names[] = {"Free", "Alloc", "AllocCopy", "GetScheme", "SetScheme", "Append", "AppendUrl",
                           "RemoveName", "GetEmbeddedUrl", "SetEmbeddedUrl", "GetName", "SetName", "GetDirectory",
                           "SetPath", "GetPath", "SetSystemPath", "GetSystemPath", "SetUrl", "GetUrl",
                           "GetUrlEncoded", "SetAuthority", "SetAuthorityUrl", "GetAuthority", "GetComponents",
                           "GetRelativeUrl", "GetSuffix", "CheckSuffix", "SetSuffix", "ClearSuffix", "IsEmpty",
                           "Compare", "GetData", "SetData", "SetDataMove", "EraseData", "ToString", "ToCString",
                           "DescribeIO", "ConvertToUiName", "ConvertFromUiName"};
    // This must be fatal: the loop runs to METHOD_COUNT and would read past the 40 names if the
    // table were longer.
    ASSERT_EQ(UrlInterface::METHOD_COUNT, 40);
    for (Int i = 0; i < UrlInterface::METHOD_COUNT; ++i)
        EXPECT_STREQ(UrlInterface::_methodDescriptors[i].name, names[i]) << i;
    // Calls through the table reach the Url's operations.
    Url url;
    ASSERT_TRUE(UrlInterface::SetUrl(url, Str("demo://h/a/b.txt"), false));
    EXPECT_EQ(Text(UrlInterface::GetName(url)), "b.txt");
    EXPECT_EQ(Text(UrlInterface::GetUrl(UrlInterface::GetDirectory(url))), "demo://h/a");
    EXPECT_TRUE(UrlInterface::CheckSuffix(url, Str("TXT")));
    EXPECT_EQ(UrlInterface::Compare(url, Parse("demo://h/a/b.txt"), URLCOMPARE::DEFAULT), COMPARERESULT::EQUAL);
}

// Every C++ value of the Url's enums against the registered enum types of the kernel (names and values in order).
TEST(UrlEnums, MatchTheRegisteredTypes)
{
    // The test does without the fixture because it only reads registered types and needs no
    // handler.
    zelvotest::Started started;
    ASSERT_TRUE(started.Ok());
    struct Enumerator
    {
        std::string name;
        Int64 value;
    };
    // Each value is taken from the C++ enumerator itself, so a change in a header shows up as a
    // difference from the registered type.
    struct Row
    {
        const char* id;
        std::vector<Enumerator> enumerators;
    } rows[] = {
        {"net.zelvo.datatype.enum.urlcompare",
         {{"DEFAULT", Int64(URLCOMPARE::DEFAULT)},
          {"NORMALIZE", Int64(URLCOMPARE::NORMALIZE)},
          {"IONORMALIZE", Int64(URLCOMPARE::IONORMALIZE)},
          {"LEGACY", Int64(URLCOMPARE::LEGACY)},
          {"FULL", Int64(URLCOMPARE::FULL)}}},
        {"net.zelvo.datatype.enum.normalizeflags",
         {{"NONE", Int64(NORMALIZEFLAGS::NONE)},
          {"SCHEME_BASED", Int64(NORMALIZEFLAGS::SCHEME_BASED)},
          {"CASE", Int64(NORMALIZEFLAGS::CASE)},
          {"PATH_SEGMENT", Int64(NORMALIZEFLAGS::PATH_SEGMENT)},
          {"UNICODE_DECOMPOSITION", Int64(NORMALIZEFLAGS::UNICODE_DECOMPOSITION)},
          {"UNDERLYING", Int64(NORMALIZEFLAGS::UNDERLYING)},
          {"UNDERLYING_RECURSIVE", Int64(NORMALIZEFLAGS::UNDERLYING_RECURSIVE)}}},
        {"net.zelvo.datatype.enum.iodetect",
         {{"ERRORSTATE", Int64(IODETECT::ERRORSTATE)},
          {"NONEXISTENT", Int64(IODETECT::NONEXISTENT)},
          {"UNKNOWN", Int64(IODETECT::UNKNOWN)},
          {"FILE", Int64(IODETECT::FILE)},
          {"LINK", Int64(IODETECT::LINK)},
          {"DIRECTORY", Int64(IODETECT::DIRECTORY)}}},
        {"net.zelvo.datatype.enum.iotimemode",
         {{"CREATED", Int64(IOTIMEMODE::CREATED)},
          {"MODIFIED", Int64(IOTIMEMODE::MODIFIED)},
          {"ACCESSED", Int64(IOTIMEMODE::ACCESSED)}}},
        {"net.zelvo.datatype.enum.ioattributes",
         {{"NONE", Int64(IOATTRIBUTES::NONE)},
          {"READONLY", Int64(IOATTRIBUTES::READONLY)},
          {"HIDDEN", Int64(IOATTRIBUTES::HIDDEN)},
          {"ARCHIVE", Int64(IOATTRIBUTES::ARCHIVE)},
          {"LOCKED", Int64(IOATTRIBUTES::LOCKED)},
          {"OWNER_R", Int64(IOATTRIBUTES::OWNER_R)},
          {"OWNER_W", Int64(IOATTRIBUTES::OWNER_W)},
          {"OWNER_X", Int64(IOATTRIBUTES::OWNER_X)},
          {"GROUP_R", Int64(IOATTRIBUTES::GROUP_R)},
          {"GROUP_W", Int64(IOATTRIBUTES::GROUP_W)},
          {"GROUP_X", Int64(IOATTRIBUTES::GROUP_X)},
          {"PUBLIC_R", Int64(IOATTRIBUTES::PUBLIC_R)},
          {"PUBLIC_W", Int64(IOATTRIBUTES::PUBLIC_W)},
          {"PUBLIC_X", Int64(IOATTRIBUTES::PUBLIC_X)},
          {"RW_MASK", Int64(IOATTRIBUTES::RW_MASK)},
          {"RWX_MASK", Int64(IOATTRIBUTES::RWX_MASK)},
          {"MASK_ALL", Int64(IOATTRIBUTES::MASK_ALL)}}},
        {"net.zelvo.datatype.enum.ioshowinosflags",
         {{"NONE", Int64(IOSHOWINOSFLAGS::NONE)},
          {"SHOW_IN_EXPLORER", Int64(IOSHOWINOSFLAGS::SHOW_IN_EXPLORER)},
          {"OPEN_IN_EXPLORER", Int64(IOSHOWINOSFLAGS::OPEN_IN_EXPLORER)}}},
        {"net.zelvo.datatype.enum.iobrowseflags",
         {{"NONE", Int64(IOBROWSEFLAGS::NONE)},
          {"IS_DIRECTORY", Int64(IOBROWSEFLAGS::IS_DIRECTORY)},
          {"IS_BUNDLE", Int64(IOBROWSEFLAGS::IS_BUNDLE)},
          {"IS_READONLY", Int64(IOBROWSEFLAGS::IS_READONLY)},
          {"IS_HIDDEN", Int64(IOBROWSEFLAGS::IS_HIDDEN)},
          {"SUPPORT_REVISIONS", Int64(IOBROWSEFLAGS::SUPPORT_REVISIONS)},
          {"IS_LINK", Int64(IOBROWSEFLAGS::IS_LINK)},
          {"IS_ENCRYPTED", Int64(IOBROWSEFLAGS::IS_ENCRYPTED)},
          {"IS_DELETED", Int64(IOBROWSEFLAGS::IS_DELETED)},
          {"IS_INVISIBLE", Int64(IOBROWSEFLAGS::IS_INVISIBLE)}}},
    };
    for (const Row& row : rows)
    {
        std::vector<std::pair<std::string, Int64>> registered;
        ASSERT_TRUE(zelvotest::RegisteredEnumerators(row.id, registered)) << row.id;
        // The sizes must agree before the loop, which uses one index for both lists; an enumerator
        // added on one side only fails here.
        ASSERT_EQ(registered.size(), row.enumerators.size()) << row.id;
        for (size_t i = 0; i < registered.size(); ++i)
        {
            // Entries are compared position by position, so the same names and values in another
            // order fail too.
            EXPECT_EQ(registered[i].first, row.enumerators[i].name) << row.id;
            EXPECT_EQ(registered[i].second, row.enumerators[i].value) << row.id << " " << registered[i].first;
        }
    }
}

} // namespace
