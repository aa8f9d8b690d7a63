// Allocation-failure sweeps of the strings: String editing (on a shared record, so that each edit copies it
// first), parts, case maps, number and laid-out texts, splitting, the encodings both ways, both decompositions,
// the 8-bit CString and number reading. A failed edit leaves the text as it was; a failed text answers no string.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelvo/corehooks.h"
#include "zelvo/cstring.h"
#include "zelvo/formatargs.h"
#include "zelvo/stringconversion.h"
#include "zelvo/unicodeutils.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::CodePoints;
using zelvotest::Str;
using zelvotest::SweepRow;
using zelvotest::SweepRun;
using zelvotest::Utf8;

namespace
{

// Fixture for the tests of String and CString themselves. The constant caches have their own
// fixture further down, because their successful runs leave entries behind for good.
class StringSweep : public zelvotest::AllocationSweepTest
{
};

// A text long enough to live on the heap, in 7-bit characters.
const std::string BASE = "  alpha beta gamma delta epsilon zeta eta theta  ";

// Drops the count that the Replace calls answer and keeps the error, so that those calls fit the
// Result<void> signature that Edit and CEdit expect.
Result<void> Void(const Result<Int>& result)
{
    if (!result)
        return result.GetError();
    return OK;
}

// An edit of a String that shares its record with another handle: a failure leaves both texts as they were (or
// the target as afterFailure, where the edit documents that state); the run without refusal gives the text the same
// edit gives outside the sweep. Whatever the edit needs besides its target is made before the sweep.
SweepRow Edit(const char* name, std::string base, std::function<Result<void>(String&)> edit,
              std::string afterFailure = "\x01")
{
    // The default "\x01" stands for "not given". An empty string could not serve here, because
    // Init passes "" as a real state after failure. Without the argument, the only text accepted
    // after a failure is base.
    if (afterFailure == "\x01")
        afterFailure = base;
    // The lambda captures by value because it runs after this function has returned. Operands that
    // the edit itself captured by reference must still outlive the Sweep call in the test.
    return {name, [base, edit, afterFailure](SweepRun& run)
            {
                // The expected text comes from performing the same edit on a separate String
                // before Start. The row therefore checks that a run under refusal agrees with a
                // normal run, not that the edit's result is right in itself.
                String reference = Str(base);
                if (!run.Check(bool(edit(reference)), "the edit fails outside the sweep"))
                    return;
                const std::u32string expected = CodePoints(reference);
                // Both handles are made before Start and refer to one text, so the edit has to
                // detach target before it writes. Making only target would leave the copying step
                // out of the sweep.
                String original = Str(base);
                String target = original;
                run.Start();
                Result<void> edited = edit(target);
                if (run.Outcome(edited))
                    run.Check(CodePoints(target) == expected, "the edited text is \"" + Utf8(target) + "\"");
                else
                    run.Check(Utf8(target) == base || Utf8(target) == afterFailure,
                              "a failed edit changed the text to \"" + Utf8(target) + "\"");
                // Checked after success and failure alike: an edit that wrote into the shared
                // record would show here even when target reads as expected.
                run.Check(Utf8(original) == base, "the shared original changed");
            }};
}

// An operation that answers a new String: null when it fails, the text of the run without refusal otherwise.
SweepRow Text(const char* name, std::function<String()> make, std::string expected)
{
    // Failure is read from the held record being null rather than from the text being empty, so a
    // call that answers an empty text with a record still counts as a success and is compared with
    // expected.
    return {name, [make, expected](SweepRun& run)
            {
                run.Start();
                String made = make();
                if (run.Outcome(made.GetHeldImpl() != nullptr))
                    run.Check(Utf8(made) == expected, "the text is \"" + Utf8(made) + "\"");
            }};
}

// The same for an answer in a Result.
SweepRow ResultText(const char* name, std::function<Result<String>()> make, std::string expected)
{
    // Here the Result carries the failure, so GetValue is read only after Outcome has accepted the
    // run as a success.
    return {name, [make, expected](SweepRun& run)
            {
                run.Start();
                Result<String> made = make();
                if (run.Outcome(made))
                    run.Check(Utf8(made.GetValue()) == expected, "the text is \"" + Utf8(made.GetValue()) + "\"");
            }};
}

// A setter of the whole text on a string that holds text (its own record, or a shared one): a failure keeps the
// old text.
SweepRow Set(const char* name, bool shared, std::function<Result<void>(String&)> set, std::u32string expected)
{
    // Unlike Edit, the expected text is written out by the caller as code points, since a setter's
    // result does not depend on the old text. Only the failure branch looks at the old text, BASE.
    return {name, [shared, set, expected](SweepRun& run)
            {
                String target = Str(BASE);
                // With shared set, this second handle keeps the record in common use during the
                // set. Otherwise it is an unrelated String and target is the only handle to its
                // record. It is never read, but must live until the set is done.
                String other = shared ? target : String();
                run.Start();
                Result<void> done = set(target);
                if (run.Outcome(done))
                    run.Check(CodePoints(target) == expected, "the text set is \"" + Utf8(target) + "\"");
                else
                    run.Check(Utf8(target) == BASE, "a failed set changed the text to \"" + Utf8(target) + "\"");
            }};
}

// An edit of a CString on a shared block, as Edit (mayEmpty: a failure may leave it empty).
SweepRow CEdit(const char* name, std::string base, std::function<Result<void>(CString&)> edit,
               bool mayEmpty = false)
{
    // The same steps as in Edit, with one difference in setup: making a CString answers a Result,
    // so the reference and the original are each checked before use.
    return {name, [base, edit, mayEmpty](SweepRun& run)
            {
                Result<CString> reference = CString::FromBytes(base.c_str(), Int(base.size()));
                // The && matters: the edit runs on the reference's value only when FromBytes
                // succeeded. A failure at this point ends the row before Start, so it is not
                // mistaken for a refused allocation.
                if (!run.Check(reference && bool(edit(reference.GetValue())), "the edit fails outside the sweep"))
                    return;
                const std::string expected = reference.GetValue().GetText();
                Result<CString> original = CString::FromBytes(base.c_str(), Int(base.size()));
                if (!run.Check(bool(original), "the original cannot be made"))
                    return;
                // Copying the handle makes target share its block with original, which is compared
                // with base at the end of the row.
                CString target = original.GetValue();
                run.Start();
                Result<void> edited = edit(target);
                if (run.Outcome(edited))
                    run.Check(std::string(target.GetText()) == expected,
                              std::string("the edited text is \"") + target.GetText() + "\"");
                else
                    run.Check(std::string(target.GetText()) == base || (mayEmpty && target.IsEmpty()),
                              std::string("a failed edit changed the text to \"") + target.GetText() + "\"");
                run.Check(std::string(original.GetValue().GetText()) == base, "the shared original changed");
            }};
}

// A CString answer: null when it fails.
SweepRow CText(const char* name, std::function<CString()> make, std::string expected)
{
    // Like Text, but for CString: a null held block means failure, and the bytes are compared
    // directly without any decoding.
    return {name, [make, expected](SweepRun& run)
            {
                run.Start();
                CString made = make();
                if (run.Outcome(made.GetHeldImpl() != nullptr))
                    run.Check(std::string(made.GetText()) == expected,
                              std::string("the text is \"") + made.GetText() + "\"");
            }};
}

// Three characters and a closing zero. The calls that pass the array without a count rely on that
// zero to find the end.
const Utf32Char WIDE[] = {0x20AC, 0x1F600, 'x', 0};
// Five units before the closing zero, but four characters: 0xD83D and 0xDE00 form one pair,
// 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. Calls with a count of 2 or 3 stop before the pair, so
// they never split it.
const Utf16Char UNITS[] = {'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};

} // namespace

TEST_F(StringSweep, Editing)
{
    // These operands are made before Sweep and captured by reference, so no run allocates them and
    // they must stay alive until Sweep returns.
    const String tail = Str(" and more text after the end");
    // The UTF-8 bytes of U+20AC and U+1F600. BASE holds 7-bit characters only, so appending this
    // text brings in characters that its present content has no need of.
    const String wide = Str("\xE2\x82\xAC\xF0\x9F\x98\x80");
    const String eta = Str("eta");
    const String bigEta = Str("<ETA>");
    const String bracketed = Str("[a]");
    // The rows cover edits that grow, shrink or keep the length. Replacing "eta" by "<ETA>", for
    // example, matches in beta, zeta, eta and theta, adding 2 characters each time, so the text
    // grows by 8. Replacing 'a' by 'A' keeps the length, yet still has to leave the shared
    // original alone.
    Sweep({
        Edit("Append", BASE, [&tail](String& s) { return s.Append(tail); }),
        Edit("Append wide", BASE, [&wide](String& s) { return s.Append(wide); }),
        Edit("Append code points", BASE, [](String& s) { return s.Append(WIDE); }),
        Edit("Append one character", BASE, [](String& s) { return s.Append(Utf32Char('!')); }),
        Edit("AppendUtf8", BASE, [](String& s) { return s.AppendUtf8("caf\xC3\xA9 au lait, bitte"); }),
        Edit("AppendInt", BASE, [](String& s) { return StringConversion::AppendInt(s, INT64_MIN, 8, nullptr); }),
        Edit("AppendUInt wide", BASE + "\xE2\x82\xAC",
             [](String& s) { return StringConversion::AppendUInt(s, UINT64_MAX, 8, nullptr); }),
        Edit("Insert", BASE, [&tail](String& s) { return s.Insert(7, tail); }),
        Edit("Insert a part", BASE, [&tail](String& s) { return s.Insert(0, tail, 2, 9); }),
        Edit("Insert a character", BASE, [](String& s) { return s.Insert(3, Utf32Char(0x1F600)); }),
        Edit("Erase", BASE, [](String& s) { return s.Erase(2, 13); }),
        Edit("TrimLeft", BASE, [](String& s) { return s.TrimLeft(); }),
        Edit("TrimRight", BASE, [](String& s) { return s.TrimRight(); }),
        Edit("Replace a character", BASE, [](String& s) { return Void(s.Replace(U'a', U'A')); }),
        Edit("Replace a character by a wide one", BASE, [](String& s) { return Void(s.Replace(U'a', U'\u20AC')); }),
        Edit("Replace a text", BASE, [&](String& s) { return Void(s.Replace(eta, bigEta)); }),
        Edit("Replace a character by a text", BASE, [&](String& s) { return Void(s.Replace(U'a', bracketed)); }),
        // Init empties the string when it fails past the copy.
        Edit("Init", BASE, [](String& s) { return s.Init(300, U'x'); }, ""),
        Edit("Shrink", BASE, [](String& s) { return s.Shrink(); }),
    });
}

TEST_F(StringSweep, AGrowingAppendOfItsOwnRecord)
{
    Sweep("Append grows", [](SweepRun& run)
    {
        // Only one handle exists here, in contrast to the Edit rows, so the appends work on a
        // record that nothing else shares.
        String target = Str("a");
        run.Start();
        bool grown = true;
        // The loop stops at the first append that fails. Going on could let a later append succeed
        // and overwrite grown, which would hide the failure from Outcome.
        for (int i = 0; i < 40 && grown; ++i)
            grown = bool(target.AppendUtf8("0123456789"));
        // One starting character plus 40 appends of 10 makes 401, so a lost or doubled append
        // changes the length.
        if (run.Outcome(grown))
            run.Check(target.GetLength() == 401, "the length is " + std::to_string(target.GetLength()));
    });
}

TEST_F(StringSweep, Texts)
{
    // The last character is a sharp s, which both case maps are expected to leave as it is, while
    // the accented letters do change case.
    const String text = Str("Alpha Beta \xC3\x89t\xC3\xA9 \xC3\x9F");
    const String nested = Str("a<b,c<d,e>>");
    const String indent = Str("  ");
    // Ends in the ligature U+FB01. DecomposeString is expected to turn it into the two letters
    // "fi" as well as to split each accented e into the letter and U+0301.
    const String accented = Str("\xC3\xA9t\xC3\xA9 \xEF\xAC\x81");
    // Ends in U+00C5, expected to come apart into A and the combining ring U+030A.
    const String ring = Str("\xC3\xA9t\xC3\xA9 \xC3\x85");
    // Where an expected text is computed by the same call, as for the exponent form and Prettify,
    // it is evaluated while this list is built. That happens before Sweep starts, so those rows
    // compare a swept run with an ordinary one.
    Sweep({
        Text("GetPart", [&text] { return text.GetPart(1, 11); }, "lpha "),
        Text("ToUpper", [&text] { return text.ToUpper(); }, "ALPHA BETA \xC3\x89T\xC3\x89 \xC3\x9F"),
        Text("ToLower", [&text] { return text.ToLower(); }, "alpha beta \xC3\xA9t\xC3\xA9 \xC3\x9F"),
        Text("IntToString", [] { return String::IntToString(-1234567890123); }, "-1234567890123"),
        Text("UIntToString", [] { return String::UIntToString(18446744073709551615ull); }, "18446744073709551615"),
        Text("HexToString", [] { return String::HexToString(UInt64(0xABCDEF0123)); }, "ABCDEF0123"),
        Text("FloatToString", [] { return String::FloatToString(Float64(3.25)); }, "3.25"),
        Text("FloatToString exponent", [] { return String::FloatToString(Float64(1.5e300), -1, -3, true); },
             Utf8(String::FloatToString(Float64(1.5e300), -1, -3, true))),
        Text("StringFromCString", [] { return StringFromCString("from a C string"); }, "from a C string"),
        ResultText("Prettify", [&] { return nested.Prettify(0, indent, 1, true); },
                   Utf8(nested.Prettify(0, indent, 1, true).GetValue())),
        ResultText("DecomposeString", [&] { return UnicodeUtilsImpl::DecomposeString(accented); },
                   "e\xCC\x81te\xCC\x81 fi"),
        ResultText("DecomposeStringHfs", [&] { return UnicodeUtilsImpl::DecomposeStringHfs(ring); },
                   "e\xCC\x81te\xCC\x81 A\xCC\x8A"),
    });
}

TEST_F(StringSweep, Split)
{
    // The spaces are placed before, after and on both sides of the commas, and the last part
    // follows its comma directly. All five parts are expected without spaces at their ends.
    const String text = Str(" one , two,three ,  four  ,five");
    const String comma = Str(",");
    Sweep("Split", [&](SweepRun& run)
    {
        // Declared inside the run so that each run starts with no parts. Parts collected before a
        // failure would otherwise be counted again in the next run.
        std::vector<std::u32string> parts;
        run.Start();
        Result<void> split = text.Split(comma, true,
                                        [&parts](const String& part) -> Result<void>
                                        {
                                            parts.push_back(CodePoints(part));
                                            return OK;
                                        });
        // The parts are compared only on success. A split that fails may already have handed some
        // parts to the callback, and the row makes no demand on those.
        if (run.Outcome(split))
            run.Check(parts == std::vector<std::u32string>{U"one", U"two", U"three", U"four", U"five"},
                      "parts: " + std::to_string(parts.size()));
    });
}

TEST_F(StringSweep, Encodings)
{
    // 23 code points: four of growing width and 19 in 7-bit characters. In UTF-8 that is 1 + 2 + 3
    // + 4 + 19 = 29 bytes, the length the ToCString row expects.
    const String text = Str("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 and some more text");
    const std::u32string codePoints = CodePoints(text);
    BaseArray<Utf16Char> system;
    ASSERT_TRUE(text.GetSystemEncoding(system));
    // The system encoding depends on the platform, so the number of units is measured once here
    // instead of being written down as a constant.
    const Int systemUnits = system.GetCount();
    Sweep({
        {"GetUtf32", [&](SweepRun& run)
         {
             // The array is made before Start and anew in each run, so the conversion has to
             // allocate its storage every time instead of reusing that of an earlier run.
             Utf32CharArray chars;
             run.Start();
             Result<void> got = text.GetUtf32(chars);
             if (run.Outcome(got))
                 run.Check(std::u32string(chars.GetFirst(), size_t(chars.GetCount())) == codePoints, "other code points");
         }},
        {"GetUtf16", [&](SweepRun& run)
         {
             Utf16CharArray units;
             run.Start();
             Result<void> got = text.GetUtf16(units);
             // One unit more than there are code points, because U+1F600 takes two units: 23 + 1 =
             // 24. It also shows that no closing zero is counted.
             if (run.Outcome(got))
                 run.Check(units.GetCount() == Int(codePoints.size()) + 1, "units: " + std::to_string(units.GetCount()));
         }},
        {"GetCString", [&](SweepRun& run)
         {
             BaseArray<Char> bytes;
             run.Start();
             Result<void> got = text.GetCString(bytes);
             // The string is built from the array's count, so a closing zero included in that
             // count would make the comparison fail.
             if (run.Outcome(got))
                 run.Check(std::string(bytes.GetFirst(), size_t(bytes.GetCount())) ==
                               "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 and some more text",
                           "other bytes");
         }},
        {"GetSystemEncoding", [&](SweepRun& run)
         {
             BaseArray<Utf16Char> units;
             run.Start();
             Result<void> got = text.GetSystemEncoding(units);
             if (run.Outcome(got))
                 run.Check(units.GetCount() == systemUnits, "units: " + std::to_string(units.GetCount()));
         }},
        {"ToCString", [&](SweepRun& run)
         {
             run.Start();
             // The length of a CString counts bytes, hence 29 and not the 23 code points of the
             // text.
             Result<CString> got = String::ToCString(text);
             if (run.Outcome(got))
                 run.Check(got.GetValue().GetLength() == 29, "length " + std::to_string(got.GetValue().GetLength()));
         }},
        Set("SetCString", false, [](String& s) { return s.SetCString("plain new text"); }, U"plain new text"),
        Set("SetCString shared", true, [](String& s) { return s.SetCString("plain new text"); }, U"plain new text"),
        Set("SetCString decoded", false, [](String& s) { return s.SetCString("caf\xC3\xA9 \xE2\x82\xAC"); }, U"caf\u00E9 \u20AC"),
        Set("SetCString decoded shared", true, [](String& s) { return s.SetCString("caf\xC3\xA9 \xE2\x82\xAC"); }, U"caf\u00E9 \u20AC"),
        Set("SetCString of no bytes", false, [](String& s) { return s.SetCString(nullptr, 4); }, U""),
        Set("SetCString of no bytes shared", true, [](String& s) { return s.SetCString("xyz", 0); }, U""),
        Set("SetUtf16", false, [](String& s) { return s.SetUtf16(UNITS); }, U"a\u00E9\u20AC\U0001F600"),
        Set("SetUtf16 shared", true, [](String& s) { return s.SetUtf16(UNITS); }, U"a\u00E9\u20AC\U0001F600"),
        Set("SetUtf16 narrow", false, [](String& s) { return s.SetUtf16(UNITS, 2); }, U"a\u00E9"),
        Set("SetUtf16 narrow shared", true, [](String& s) { return s.SetUtf16(UNITS, 2); }, U"a\u00E9"),
        Set("SetUtf32", false, [](String& s) { return s.SetUtf32(WIDE); }, U"\u20AC\U0001F600x"),
        Set("SetUtf32 shared", true, [](String& s) { return s.SetUtf32(WIDE); }, U"\u20AC\U0001F600x"),
        Set("SetSystemEncoding", false, [](String& s) { return s.SetSystemEncoding(UNITS, 3); }, U"a\u00E9\u20AC"),
        Set("SetSystemEncoding shared", true, [](String& s) { return s.SetSystemEncoding(UNITS, 3); }, U"a\u00E9\u20AC"),
    });
}

TEST_F(StringSweep, NumberReading)
{
    Sweep({
        {"ToInt64", [](SweepRun& run)
         {
             // The lowest Int64 after leading spaces. Its digits alone are one more than the
             // highest Int64, so a reader that first made the positive number and then negated it
             // would overflow.
             const String text = Str("  -9223372036854775808");
             Int64 value = 0;
             run.Start();
             if (run.Outcome(String::ToInt64(text, value)))
                 run.Check(value == INT64_MIN, "value " + std::to_string(value));
         }},
        {"ToUInt64", [](SweepRun& run)
         {
             // Sixteen hexadecimal digits F give 2^64 - 1, the highest UInt64, so the prefix has
             // to be understood and all 64 bits used.
             const String text = Str("0xFFFFFFFFFFFFFFFF");
             UInt64 value = 0;
             run.Start();
             if (run.Outcome(String::ToUInt64(text, value)))
                 run.Check(value == UINT64_MAX, "value " + std::to_string(value));
         }},
        {"ToFloat64", [](SweepRun& run)
         {
             // The comma is expected to be read as the decimal sign: 1.5 * 10^3 = 1500. That value
             // has an exact Float64, so comparing with == is sound.
             const String text = Str("  1,5e3");
             Float64 value = 0;
             run.Start();
             if (run.Outcome(String::ToFloat64(text, value)))
                 run.Check(value == 1500.0, "value " + std::to_string(value));
         }},
        {"ScanString", [](SweepRun& run)
         {
             // Each @ in the format takes one number and the comma between them matches itself, so
             // "12,-34" yields 12 and -34.
             const String input = Str("12,-34");
             const String format = Str("@,@");
             Int32 a = 0;
             Int32 b = 0;
             Int used = 0;
             run.Start();
             if (run.Outcome(ScanString(input, format, &used, a, b)))
                 run.Check(a == 12 && b == -34, "values " + std::to_string(a) + ", " + std::to_string(b));
         }},
    });
}

TEST_F(StringSweep, CString)
{
    const std::string base = "  alpha beta gamma delta epsilon  ";
    Result<CString> tail = CString::FromBytes(" with a tail");
    // Has to come before the reference below, which points into the value held by tail. For the
    // same reason tail must outlive the sweep.
    ASSERT_TRUE(tail);
    const CString& more = tail.GetValue();
    // The cached constants are made before the sweep (the cache keeps them).
    const CString ta = CString::FromLiteral("ta");
    // Two characters longer than "ta", which occurs in beta and delta, so that replacement
    // lengthens the base text by 4 bytes.
    const CString bigTa = CString::FromLiteral("<TA>");
    const CString bracketed = CString::FromLiteral("[a]");
    const CString mixed = CString::FromLiteral("MiXeD");
    // Init is the one edit here that passes true for mayEmpty; after any other failed edit the old
    // text must still be there.
    Sweep({
        CEdit("Append", base, [&more](CString& s) { return s.Append(more); }),
        CEdit("Append bytes", base, [](CString& s) { return s.Append("0123456789012345678901234567890123456789"); }),
        CEdit("Append one byte", base, [](CString& s) { return s.Append(Char('!')); }),
        CEdit("Insert", base, [&more](CString& s) { return s.Insert(4, more); }),
        CEdit("Insert a byte", base, [](CString& s) { return s.Insert(1, Char('#')); }),
        CEdit("Erase", base, [](CString& s) { return s.Erase(2, 13); }),
        CEdit("SetCString", base, [](CString& s) { return s.SetCString("a new text"); }),
        CEdit("TrimLeft", base, [](CString& s) { return s.TrimLeft(); }),
        CEdit("TrimRight", base, [](CString& s) { return s.TrimRight(); }),
        CEdit("Replace a byte", base, [](CString& s) { return Void(s.Replace('a', 'A')); }),
        CEdit("Replace a text", base, [&](CString& s) { return Void(s.Replace(ta, bigTa)); }),
        CEdit("Replace a byte by a text", base, [&](CString& s) { return Void(s.Replace('a', bracketed)); }),
        CEdit("Init", base, [](CString& s) { return s.Init(200, 'z'); }, true),
        CText("GetPart", [&more] { return more.GetPart(1, 9); }, "with"),
        CText("ToUpper", [&more] { return more.ToUpper(); }, " WITH A TAIL"),
        CText("ToLower", [&] { return mixed.ToLower(); }, "mixed"),
        {"FromBytes", [](SweepRun& run)
         {
             run.Start();
             Result<CString> made = CString::FromBytes("made from bytes");
             if (run.Outcome(made))
                 run.Check(std::string(made.GetValue().GetText()) == "made from bytes", "other text");
         }},
        {"ToString", [&more](SweepRun& run)
         {
             run.Start();
             Result<String> made = CString::ToString(more);
             if (run.Outcome(made))
                 run.Check(Utf8(made.GetValue()) == " with a tail", "other text");
         }},
    });
}

// A refused allocation while an argument's text is made fails the whole format (null), never a text without
// that argument.
TEST_F(StringSweep, FormatXArgsKeepsEveryArgument)
{
    const String format = Str("@ has @ methods, @{x} and @");
    const String name = Str("the interface");
    // Produced by the same format call before the sweep, so the row shows that no argument goes
    // missing under refusal, not that the layout of each number is right.
    const std::string expected = Utf8(FormattedStringToString(FormatString(format, name, 3, 255, 1.5)));
    Sweep("FormatXArgs", [&](SweepRun& run)
    {
        run.Start();
        FormattedString* formatted = FormatString(format, name, 3, 255, 1.5);
        // The refusals end here, so turning the result into a String is not itself swept. A null
        // text below then stems from the formatting.
        run.Stop();
        const String text = FormattedStringToString(formatted);
        if (run.Outcome(text.GetHeldImpl() != nullptr))
            run.Check(Utf8(text) == expected, "the text is \"" + Utf8(text) + "\"");
    });
}

// The built-in engine (which formats what the string conversion service's engine refuses, and everything before
// it runs): an argument whose formatter could not make its text fails the whole format, never a text without it.
TEST_F(StringSweep, TheBuiltInEngineKeepsEveryArgument)
{
    // Long on purpose: the argument's text needs a block of its own, which gives the sweep an
    // allocation to refuse while that argument is being formatted.
    const String name = Str("the interface with a name long enough for a block of its own");
    const FormatArgument arguments[] = {MakeFormatArgument(name), MakeFormatArgument(Int(3))};
    // Reads and frees in one step, so a FormattedString must not be touched after being passed in.
    // The text is copied out before the free, and both null and a result without text read as "".
    auto text = [](FormattedString* formatted)
    {
        const std::string made = formatted && formatted->HasText() ? formatted->GetText() : "";
        FreeFormattedString(formatted);
        return made;
    };
    const std::string expected = "the interface with a name long enough for a block of its own has 3 methods";
    // Confirms the written-out text in an ordinary run first, so that a mismatch in the sweep
    // below points to the refusals and not to the format itself.
    ASSERT_EQ(text(CoreHookDefaults::Format("@ has @ methods", 2, arguments)), expected);
    Sweep({
        {"CoreHookDefaults::Format",
         [&](SweepRun& run)
         {
             run.Start();
             FormattedString* formatted = CoreHookDefaults::Format("@ has @ methods", 2, arguments);
             run.Stop();
             // Noted before the call to text, which frees the object. A null result and an empty
             // text would both read as "" afterwards and could not be told apart.
             const bool made = formatted != nullptr;
             const std::string written = text(formatted);
             if (run.Outcome(made))
                 run.Check(written == expected, "the text is \"" + written + "\"");
         }},
    });
}

namespace
{

// Fixture for the caches that never give an entry back. Its rows must use a new address in every
// run and declare the blocks that a success leaves allocated.
class ConstantCacheSweep : public zelvotest::StartedSweepTest
{
};

// Texts at addresses no run used before: the caches key a constant by its address and count, and keep every
// constant they made for good.
class FreshTexts
{
public:
    // Copies the text with a closing zero into the shared storage and answers its address, or null
    // when the room is used up. Callers must check for null before they use the address.
    template <typename CHAR> const CHAR* Next(const std::basic_string<CHAR>& text)
    {
        const Int bytes = Int((text.size() + 1) * sizeof(CHAR));
        // Rounds up to the next multiple of 8 so that wider characters are aligned too: 13 becomes
        // 20 & ~7 = 16, while 16 becomes 23 & ~7 = 16 and stays.
        _used = (_used + 7) & ~Int(7);
        if (_used + bytes > Int(sizeof(_storage)))
            return nullptr;
        auto* place = reinterpret_cast<CHAR*>(_storage + _used);
        std::copy(text.begin(), text.end(), place);
        place[text.size()] = 0;
        // The position only ever moves forward. Resetting it would hand out an address that a
        // cache already knows, and the next run would find the old entry instead of making one.
        _used += bytes;
        return place;
    }

private:
    // Static, so every FreshTexts object draws from this one buffer and no two of them give out
    // the same address. It also keeps the texts in place until the program ends, which a constant
    // used in place depends on.
    alignas(8) static inline Char _storage[1 << 20] = {};
    static inline Int _used = 0;
};

// The code points of a record, or "\x01" for none.
std::u32string ReadRecord(const XStringImpl* record)
{
    // A null record must not read as an empty text, since callers take "\x01" to mean that no
    // constant was made.
    if (!record)
        return U"\x01";
    std::u32string text;
    for (Int i = 0; i < record->Length(); ++i)
        text += char32_t(record->CharAt(i));
    return text;
}

std::u32string ReadBlock(const CStringImpl* block)
{
    if (!block)
        return U"\x01";
    Block<const Char> data = CStringImpl::GetInternalData(block);
    // Turns each byte into one code point without decoding UTF-8, so it suits 7-bit text only,
    // such as the one its row passes.
    return std::u32string(data.GetFirst(), data.GetFirst() + data.GetCount());
}

// A constant made by cache (0 String, 1 CString) from text at a fresh address: the record with the text, and one
// more entry, or null and the cache as it was. The blocks a new constant keeps for good (its node and record, and
// a converted text's storage) are counted on one made when the row is built, outside the sweep.
template <typename CHAR>
zelvotest::SweepRow ConstantRow(const char* name, Int cache, std::basic_string<CHAR> text, std::string expected,
                                std::function<std::u32string(const CHAR*, Int)> make)
{
    // One object for each character type, as this is a template. They still share the storage and
    // position, so the String and CString rows cannot meet at one address.
    static FreshTexts texts;
    const Int before = zelvotest::DebugAllocatorLiveBlocks();
    const CHAR* calibration = texts.Next(text);
    // The && keeps a null address from reaching make. This call also adds an entry to the cache,
    // so it must come before any count is taken in a run.
    EXPECT_TRUE(calibration && make(calibration, Int(text.size())) != U"\x01") << name;
    // Only what outlives the call is left in the difference, since the std::u32string that make
    // answered is gone by the end of the statement above.
    const Int kept = zelvotest::DebugAllocatorLiveBlocks() - before;
    return {name, [=](SweepRun& run)
            {
                // Taken anew in each run. After a successful run the cache holds the address, and
                // asking for it again would need no new entry, leaving nothing to refuse.
                const CHAR* fresh = texts.Next(text);
                if (!run.Check(fresh != nullptr, "no room for a fresh text"))
                    return;
                // Read just before Start, because earlier rows and the calibration have already
                // added entries. Only the change during this run is compared.
                const Int count = PrivateGetConstStringCacheShape(cache).count;
                run.Start();
                const std::u32string made = make(fresh, Int(text.size()));
                if (run.Outcome(made != U"\x01"))
                {
                    run.Check(made == CodePoints(Str(expected)), "the constant reads " + zelvotest::Show(made));
                    run.Check(PrivateGetConstStringCacheShape(cache).count == count + 1, "no entry was added");
                    // Tells the run that these blocks stay allocated on purpose, so that the
                    // constant the cache keeps does not count as a leak.
                    run.Keeps(kept);
                }
                else
                    run.Check(PrivateGetConstStringCacheShape(cache).count == count, "a failed constant was kept");
            }};
}

} // namespace

TEST_F(ConstantCacheSweep, NewConstants)
{
    const std::string ascii = "a constant text of seven-bit characters";
    // The literal is split after \xA9 because a hexadecimal escape takes in every hexadecimal
    // digit that follows, and the letter e is one.
    const std::string accented = "une constante accentu\xC3\xA9" "e, \xC3\xA0 convertir";
    const std::u16string wide = u"a wide constant \u00E9\u4E2D";
    // Building this list already makes one constant per row for calibration, before Sweep begins,
    // so the caches are not empty when the first run starts.
    Sweep({
        ConstantRow<Char>("GetAndCacheConstString8, seven-bit, used in place", 0, ascii, ascii,
                          [](const Char* text, Int count)
                          {
                              return ReadRecord(StringInterface::GetAndCacheConstString8(text, count, 0));
                          }),
        ConstantRow<Char>("GetAndCacheConstString8, UTF-8, converted", 0, accented, accented,
                          [](const Char* text, Int count)
                          {
                              return ReadRecord(StringInterface::GetAndCacheConstString8(text, count, -1));
                          }),
        ConstantRow<Utf16Char>("GetAndCacheConstString16", 0,
                               std::basic_string<Utf16Char>(wide.begin(), wide.end()),
                               "a wide constant \xC3\xA9\xE4\xB8\xAD",
                               [](const Utf16Char* text, Int count)
                               {
                                   return ReadRecord(StringInterface::GetAndCacheConstString16(text, count));
                               }),
        ConstantRow<Char>("CStringImpl::GetAndCacheConstString", 1, ascii, ascii,
                          [](const Char* text, Int count)
                          {
                              return ReadBlock(CStringImpl::GetAndCacheConstString(text, count));
                          }),
    });
}
