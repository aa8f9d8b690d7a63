// Allocation-failure sweeps of the ids: Id initializers that copy their text, interning by every initializer,
// and the text forms of both. A failed initializer leaves the id empty (an interned id as it was) and keeps
// nothing.
#include <gtest/gtest.h>

#include <string>

#include "zelvo/cstring.h"
#include "zelvo/id.h"
#include "zelvo/internedid.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Str;
using zelvotest::SweepRow;
using zelvotest::SweepRun;
using zelvotest::Utf8;

namespace
{

// Holds no state of its own. Strings and ids that must outlast a single run are locals of the two
// tests, declared before the call of Sweep, so the rows' lambdas can capture them by reference.
class IdSweep : public zelvotest::AllocationSweepTest
{
};

// 50 characters, passed as an explicit length by the Id::Init and InitFromBlock rows. The row
// helpers compare every successful result with it.
const std::string TEXT = "net.zelvo.test.sweep.a.rather.long.identifier.text";

// Builds the string from the id's own length, so a wrong length shows up as a wrong text. An empty
// id gives an empty string without its text pointer being read.
std::string TextOf(const Id& id)
{
    return id.IsEmpty() ? std::string() : std::string(id.GetText(), size_t(id.GetLength()));
}

std::string TextOf(const InternedId& id)
{
    return id.IsEmpty() ? std::string() : std::string(id.GetText(), size_t(id.GetLength()));
}

// An Id initializer: the id holds the text, or is empty after a failure; its owned text is released after.
SweepRow IdRow(const char* name, std::function<Bool(Id&)> init)
{
    // The row keeps its own copy of init, because the parameter is gone by the time the sweep
    // calls the row. The body runs once per k: an initializer with a single allocation runs twice,
    // refused at k = 1 and successful at k = 2.
    return {name, [init](SweepRun& run)
            {
                // Made anew in each run, so text from an earlier run cannot satisfy the check.
                Id id{};
                run.Start();
                if (run.Outcome(init(id)))
                    run.Check(TextOf(id) == TEXT, "the id is \"" + TextOf(id) + "\"");
                else
                    run.Check(id.IsEmpty(), "a failed initializer left text");
                // Runs on both paths and only after the checks have read the text. Without it, the
                // copy made by a successful run would be reported as a leak.
                Id::ReleaseText(id);
            }};
}

// An interning initializer on a target that holds another record: that record stays after a failure.
SweepRow InternRow(const char* name, std::function<Result<void>(InternedId&)> init)
{
    return {name, [init](SweepRun& run)
            {
                InternedId target;
                // Done before Start, so the setup is never the allocation refused. The text
                // differs from TEXT, which lets the check below tell an untouched target from one
                // that was emptied or overwritten.
                run.Check(bool(InternedId::InitFromCharPtr(target, "net.zelvo.test.sweep.before", true)),
                          "the target cannot be set up");
                run.Start();
                if (run.Outcome(init(target)))
                    run.Check(TextOf(target) == TEXT, "the id is \"" + TextOf(target) + "\"");
                else
                    run.Check(TextOf(target) == "net.zelvo.test.sweep.before", "a failed initializer changed the id");
            }};
}

} // namespace

TEST_F(IdSweep, Ids)
{
    const String string = Str(TEXT);
    Result<CString> bytes = CString::FromBytes(TEXT.c_str());
    ASSERT_TRUE(bytes);
    const CString cstring = bytes.GetValue();
    Sweep({
        IdRow("Id::Init with copy", [](Id& id) { return Id::Init(id, TEXT.c_str(), Int(TEXT.size()), true); }),
        IdRow("Id::InitFromString", [&](Id& id) { return Id::InitFromString(id, string); }),
        IdRow("Id::CopyFromCString", [&](Id& id) { return Id::CopyFromCString(id, cstring); }),
        {"Id::InitFromCString", [&](SweepRun& run)
         {
             // The initializer gets a CString of its own in each run, which leaves cstring for the
             // later rows and for the comparison below.
             CString shared = cstring;
             Id id{};
             run.Start();
             if (run.Outcome(Id::InitFromCString(id, shared)))
                 run.Check(TextOf(id) == TEXT, "the id is \"" + TextOf(id) + "\"");
             else
                 run.Check(id.IsEmpty(), "a failed initializer left text \"" + TextOf(id) + "\"" + std::to_string(id.GetLength()));
             run.Check(std::string(cstring.GetText()) == TEXT, "the shared string changed");
             Id::ReleaseText(id);
         }},
        {"Id::ToString", [](SweepRun& run)
         {
             // Made before Start, so only the conversion is swept.
             const Id id = Id::FromLiteral("net.zelvo.test.sweep.text");
             String text;
             run.Start();
             if (run.Outcome(Id::ToString(id, text)))
                 run.Check(Utf8(text) == "net.zelvo.test.sweep.text", "the text is \"" + Utf8(text) + "\"");
         }},
        {"Id::ToCString", [](SweepRun& run)
         {
             const Id id = Id::FromLiteral("net.zelvo.test.sweep.text");
             CString text;
             run.Start();
             if (run.Outcome(Id::ToCString(id, text)))
                 run.Check(std::string(text.GetText()) == "net.zelvo.test.sweep.text", "other text");
         }},
    });
}

TEST_F(IdSweep, InternedIds)
{
    const String string = Str(TEXT);
    Result<CString> bytes = CString::FromBytes(TEXT.c_str());
    ASSERT_TRUE(bytes);
    const CString cstring = bytes.GetValue();
    // Must spell the same text as TEXT: the Init row compares its result with TEXT, and the
    // warming below has to reach the shard the other rows use.
    const Id id = Id::FromLiteral("net.zelvo.test.sweep.a.rather.long.identifier.text");
    // The table shards of both texts (kept for good) and the record of the target's first text are made before
    // the sweep.
    InternedId warm;
    // Stays alive through the whole sweep, so each row's setup finds this record already there.
    // The ToString row also reads it.
    ASSERT_TRUE(InternedId::InitFromCharPtr(warm, "net.zelvo.test.sweep.before", true));
    {
        // The inner scope drops this reference before the sweep. Held as long as warm, it would
        // keep the record of TEXT alive, and the rows would find that record instead of making
        // one.
        InternedId shard;
        ASSERT_TRUE(InternedId::Init(shard, id));
    }
    Sweep({
        InternRow("InternedId::Init", [&](InternedId& target) { return InternedId::Init(target, id); }),
        InternRow("InternedId::InitFromBlock", [](InternedId& target)
                  { return InternedId::InitFromBlock(target, Block<const Char>(TEXT.c_str(), Int(TEXT.size()))); }),
        InternRow("InternedId::InitFromCharPtr", [](InternedId& target)
                  { return InternedId::InitFromCharPtr(target, TEXT.c_str(), false); }),
        InternRow("InternedId::InitFromString",
                  [&](InternedId& target) { return InternedId::InitFromString(target, string); }),
        InternRow("InternedId::CopyFromCString",
                  [&](InternedId& target) { return InternedId::CopyFromCString(target, cstring); }),
        {"InternedId::ToString", [&](SweepRun& run)
         {
             String text;
             run.Start();
             if (run.Outcome(InternedId::ToString(warm, text)))
                 run.Check(Utf8(text) == "net.zelvo.test.sweep.before", "the text is \"" + Utf8(text) + "\"");
         }},
    });
}
