// Allocation-failure sweeps of the errors on a running object system: every error class with and without a
// message, the core kinds, the makers, clones, setters and aggregated errors. A maker never answers null: short of
// memory it gives the fallback record of its kind, never an error that lost the message it was given. Releasing
// errors allocates nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/sourcelocation.h"
#include "zelvo_test/allocationsweep.h"
#include "zelvo_test/stringtext.h"

using namespace zelvo;
using zelvotest::Str;
using zelvotest::SweepRow;
using zelvotest::SweepRun;
using zelvotest::Utf8;

namespace
{

class ErrorSweep : public zelvotest::StartedSweepTest
{
};

// Being a namespace-scope constant, it can be read by the lambdas that capture nothing. Since
// MessageOf answers a std::string, comparing with it compares the characters, not the pointers.
constexpr const char* MESSAGE = "the operation went wrong in a way worth a long message";

// An error without a message reads as the empty text here. A lost message therefore shows up as an
// ordinary mismatch in the checks, and no std::string is built from a null pointer.
std::string MessageOf(const Error& error)
{
    const Char* message = GetErrorMessage(error);
    return message ? message : "";
}

// What a maker answers: an error of the kind with the message (when one was given), or the fallback record.
void CheckMade(SweepRun& run, const Error& error, CORE_ERROR kind, const char* message)
{
    // A null error goes no further: Outcome records it, and the checks below need an error to ask.
    if (!run.Outcome(bool(error)))
        return;
    // The fallback record is accepted only when an allocation of this run was refused; without a
    // refusal the maker had all the memory it asked for and owes a full error. Kind and message
    // are not compared for the record, so a caller that needs them has to ask separately.
    if (IsFallbackError(error))
    {
        run.Check(run.Refused(), "the fallback record without a refused allocation");
        return;
    }
    run.Check(GetErrorKind(error) == kind, "kind " + std::to_string(int(GetErrorKind(error))));
    // A null message means the caller makes no claim about the text; it does not mean that the
    // error must carry none.
    if (message)
        run.Check(MessageOf(error) == message, "message \"" + MessageOf(error) + "\"");
}

// A list kept by hand: a kind added to CORE_ERROR is swept only once it is also entered here,
// unlike the error classes, which are counted up to ERROR_CLASS::COUNT.
const CORE_ERROR CORE_KINDS[] = {
    CORE_ERROR::OUT_OF_MEMORY, CORE_ERROR::NULLPTR,  CORE_ERROR::ILLEGAL_ARGUMENT, CORE_ERROR::ILLEGAL_STATE,
    CORE_ERROR::FUNCTION_NOT_IMPLEMENTED, CORE_ERROR::UNRESOLVED, CORE_ERROR::UNKNOWN, CORE_ERROR::UNEXPECTED,
    CORE_ERROR::SHUTDOWN, CORE_ERROR::OPERATION_CANCELLED, CORE_ERROR::JOB,
};

} // namespace

TEST_F(ErrorSweep, EveryClassWithAndWithoutAMessage)
{
    // Made once, ahead of the sweeps, so the allocations of this String are not among those
    // refused; only what the maker itself asks for is.
    const String message = Str(MESSAGE);
    // Walks the classes by number, which relies on the enumerators running from 0 without gaps up
    // to COUNT. The number also goes into the sweep's name, so a failure under "class 3 with a
    // message" leads back to ERROR_CLASS(3).
    for (Int c = 0; c < Int(ERROR_CLASS::COUNT); ++c)
    {
        const ERROR_CLASS errorClass = ERROR_CLASS(c);
        for (bool withMessage : {false, true})
        {
            Sweep("class " + std::to_string(c) + (withMessage ? " with a message" : ""),
                  [&](SweepRun& run)
                  {
                      // A maker short of memory still answers a non-null error, the fallback
                      // record, so the run counts as a success although an allocation was refused.
                      // MayRecover admits that combination; the other maker rows call it for the
                      // same reason.
                      run.MayRecover();
                      run.Start();
                      Error made = withMessage ? CreateErrorOfClass(errorClass, ZELVO_SOURCE_LOCATION, message)
                                               : CreateErrorOfClass(errorClass, ZELVO_SOURCE_LOCATION);
                      // The class and the message are asked only of an error that was really made,
                      // since the fallback record stands for the failed attempt.
                      if (!run.Outcome(bool(made)) || IsFallbackError(made))
                          return;
                      run.Check(ErrorIsOfClass(made, errorClass), "not of its class");
                      // The errno and aggregated errors make their messages of their own.
                      if (withMessage && errorClass != ERROR_CLASS::ERRNO && errorClass != ERROR_CLASS::AGGREGATED)
                          run.Check(MessageOf(made) == MESSAGE, "message \"" + MessageOf(made) + "\"");
                  });
        }
    }
}

TEST_F(ErrorSweep, TheCoreKinds)
{
    for (CORE_ERROR kind : CORE_KINDS)
    {
        for (bool withMessage : {false, true})
        {
            Sweep("kind " + std::to_string(int(kind)) + (withMessage ? " with a message" : ""), [&](SweepRun& run)
            {
                run.MayRecover();
                run.Start();
                // The message goes in as plain C text, after Start, so whatever is allocated to
                // store it belongs to the swept part, unlike the String prepared in advance for
                // the classes.
                Error made = withMessage ? CreateStandardErrorWithMessage(kind, ZELVO_SOURCE_LOCATION, MESSAGE)
                                         : CreateStandardError(kind, ZELVO_SOURCE_LOCATION);
                CheckMade(run, made, kind, withMessage ? MESSAGE : nullptr);
            });
        }
    }
}

TEST_F(ErrorSweep, TheMakers)
{
    const String message = Str(MESSAGE);
    // The forms with a string message document that they carry none when its text cannot be made.
    auto stringMessage = [](SweepRun& run, const Error& made, CORE_ERROR kind)
    {
        // Null is passed because the text is conditional for these forms. With a refusal, an error
        // of the right kind but without its text passes; with none refused, the next check demands
        // the whole MESSAGE.
        CheckMade(run, made, kind, nullptr);
        if (made && !IsFallbackError(made) && !run.Refused())
            run.Check(MessageOf(made) == MESSAGE, "message \"" + MessageOf(made) + "\"");
    };
    Sweep({
        {"CreateIllegalStateError", [](SweepRun& run)
         {
             run.MayRecover();
             run.Start();
             CheckMade(run, CreateIllegalStateError(ZELVO_SOURCE_LOCATION, MESSAGE), CORE_ERROR::ILLEGAL_STATE, MESSAGE);
         }},
        {"IllegalArgumentErrorWithMessage", [](SweepRun& run)
         {
             run.MayRecover();
             run.Start();
             CheckMade(run, IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, MESSAGE),
                       CORE_ERROR::ILLEGAL_ARGUMENT, MESSAGE);
         }},
        {"UnexpectedErrorWithMessage", [](SweepRun& run)
         {
             run.MayRecover();
             run.Start();
             CheckMade(run, UnexpectedErrorWithMessage(ZELVO_SOURCE_LOCATION, MESSAGE), CORE_ERROR::UNEXPECTED,
                       MESSAGE);
         }},
        {"NullptrError", [](SweepRun& run)
         {
             run.MayRecover();
             run.Start();
             CheckMade(run, NullptrError::Create(ZELVO_SOURCE_LOCATION, MESSAGE), CORE_ERROR::NULLPTR, MESSAGE);
         }},
        {"IllegalArgumentErrorWithMessage of a string", [&](SweepRun& run)
         {
             run.MayRecover();
             run.Start();
             stringMessage(run, IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, message),
                           CORE_ERROR::ILLEGAL_ARGUMENT);
         }},
        {"CreateIllegalStateError of a string", [&](SweepRun& run)
         {
             run.MayRecover();
             run.Start();
             stringMessage(run, CreateIllegalStateError(ZELVO_SOURCE_LOCATION, message), CORE_ERROR::ILLEGAL_STATE);
         }},
        {"CreateUnsupportedArgumentError", [&](SweepRun& run)
         {
             run.MayRecover();
             Error made;
             run.Start();
             // The error comes back through the first argument, so made is declared empty before
             // Start and its state afterwards decides the outcome.
             CreateUnsupportedArgumentError(made, ZELVO_SOURCE_LOCATION, message);
             if (run.Outcome(bool(made)) && !IsFallbackError(made))
                 run.Check(MessageOf(made) == MESSAGE, "message \"" + MessageOf(made) + "\"");
         }},
        {"CreateFunctionNotImplementedError", [&](SweepRun& run)
         {
             run.MayRecover();
             Error made;
             run.Start();
             CreateFunctionNotImplementedError(made, ZELVO_SOURCE_LOCATION, message);
             if (run.Outcome(bool(made)) && !IsFallbackError(made))
                 run.Check(MessageOf(made) == MESSAGE, "message \"" + MessageOf(made) + "\"");
         }},
        {"CreateUnsupportedOperationError", [](SweepRun& run)
         {
             run.MayRecover();
             Error made;
             run.Start();
             // The cast drops the returned value; only made is judged, and only for being
             // non-null.
             static_cast<void>(CreateUnsupportedOperationError(made, ZELVO_SOURCE_LOCATION));
             run.Outcome(bool(made));
         }},
        {"CreateErrnoError", [](SweepRun& run)
         {
             run.MayRecover();
             run.Start();
             Error made = CreateErrnoError(ZELVO_SOURCE_LOCATION, 2);
             if (run.Outcome(bool(made)) && !IsFallbackError(made))
                 run.Check(GetErrorObjectCode(made) == 2, "code " + std::to_string(GetErrorObjectCode(made)));
         }},
        {"PrivateSetCurrentErrorOfType", [](SweepRun& run)
         {
             run.MayRecover();
             run.Start();
             Error made = PrivateSetCurrentErrorOfType(ZELVO_SOURCE_LOCATION, 2);
             // Ends the swept part before the checks, so the lookup of the current error below is
             // not part of what is tested.
             run.Stop();
             CheckMade(run, made, CORE_ERROR::ILLEGAL_ARGUMENT, nullptr);
             // Asked whatever CheckMade found, so it holds for the fallback record too: the error
             // answered must also be the current one.
             run.Check(GetCurrentError() == made, "not made current");
         }},
    });
}

TEST_F(ErrorSweep, ClonesAndSetters)
{
    const String message = Str(MESSAGE);
    // One prototype serves every run of the three sweeps below. Each run must leave it as it is
    // here, with the message "first" and no cause, or the runs after it start from a changed
    // object.
    const Error prototype = CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, Str("first"));
    ASSERT_TRUE(IsErrorObject(prototype));
    // The prototype keeps the text of its message once it was asked for.
    ASSERT_EQ(MessageOf(prototype), "first");
    Sweep({
        {"CloneErrorObject", [&](SweepRun& run)
         {
             // No MayRecover in these rows: a shortage is reported by a null clone or a failed
             // Result, not by a fallback record.
             run.Start();
             Error clone = CloneErrorObject(prototype, ZELVO_SOURCE_LOCATION, &message);
             // The objects are compared as well as the messages, so handing back the prototype's
             // own object would not pass as a clone.
             if (run.Outcome(bool(clone)))
                 run.Check(MessageOf(clone) == MESSAGE && clone.GetObject() != prototype.GetObject(), "not a clone");
             run.Check(MessageOf(prototype) == "first", "the prototype changed");
         }},
        {"SetErrorMessage of a shared error", [&](SweepRun& run)
         {
             // Starts as a second handle equal to the prototype. After a successful set, shared
             // reads MESSAGE and the prototype still "first"; after a failed one both read
             // "first".
             Error shared = prototype;
             run.Start();
             Result<void> set = SetErrorMessage(shared, message);
             if (run.Outcome(set))
                 run.Check(MessageOf(shared) == MESSAGE, "message \"" + MessageOf(shared) + "\"");
             else
                 run.Check(MessageOf(shared) == "first", "a failed set changed the message");
             run.Check(MessageOf(prototype) == "first", "the prototype changed");
         }},
        {"SetErrorCause", [&](SweepRun& run)
         {
             Error shared = prototype;
             // The cause is made before Start, which leaves only the work of setting it under the
             // sweep.
             const Error cause = CreateErrorOfClass(ERROR_CLASS::UNKNOWN, ZELVO_SOURCE_LOCATION);
             run.Start();
             Result<void> set = SetErrorCause(shared, cause);
             if (run.Outcome(set))
                 run.Check(GetErrorCause(shared) == cause, "no cause");
             run.Check(!GetErrorCause(prototype), "the prototype changed");
         }},
    });
}

TEST_F(ErrorSweep, AggregatedErrors)
{
    Sweep("forty errors aggregated", [](SweepRun& run)
    {
        std::vector<Error> errors;
        // The modulus cycles through the classes numbered below AGGREGATED, so no entry is itself
        // an aggregated error.
        for (int i = 0; i < 40; ++i)
            errors.push_back(CreateErrorOfClass(ERROR_CLASS(i % Int(ERROR_CLASS::AGGREGATED)), ZELVO_SOURCE_LOCATION));
        run.Start();
        Error aggregated = CreateAggregatedError(ZELVO_SOURCE_LOCATION);
        // A null aggregate keeps the loop from running, so AddError is never handed one, and the
        // first failed addition ends the loop. Success thus means that all forty were added.
        bool added = bool(aggregated);
        // Even entries are passed as the named element and odd ones as a temporary copy, so both
        // ways of handing over an error are swept. The vector keeps its own handles for the
        // comparison at the end.
        for (size_t i = 0; i < errors.size() && added; ++i)
            added = i % 2 == 0 ? AggregatedError::AddError(aggregated, errors[i])
                               : AggregatedError::AddError(aggregated, Error(errors[i]));
        if (run.Outcome(added))
        {
            run.Check(AggregatedError::GetCount(aggregated) == 40,
                      "count " + std::to_string(AggregatedError::GetCount(aggregated)));
            // Entries must come back in the order they were added: entry 7 has to equal errors[7].
            for (Int64 i = 0; i < 40; ++i)
                run.Check(AggregatedError::GetError(aggregated, i) == errors[size_t(i)], "entry " + std::to_string(i));
        }
    });
}

// Releasing errors, an aggregated error with its list and a clone's message included, allocates nothing.
TEST_F(ErrorSweep, ReleasingAllocatesNothing)
{
    Sweep("release", [](SweepRun& run)
    {
        Error aggregated = CreateAggregatedError(ZELVO_SOURCE_LOCATION);
        for (int i = 0; i < 20; ++i)
            run.Check(AggregatedError::AddError(aggregated, CreateErrorOfClass(ERROR_CLASS::UNKNOWN,
                                                                              ZELVO_SOURCE_LOCATION, Str(MESSAGE))),
                      "an error could not be added");
        Error core = CreateStandardErrorWithMessage(CORE_ERROR::JOB, ZELVO_SOURCE_LOCATION, MESSAGE);
        run.Start();
        // Assigning an empty Error gives up the handle held here. Both errors were built before
        // Start, so the swept part contains nothing but their release.
        aggregated = Error();
        core = Error();
        run.Stop();
        // A release has no result that could report a failure, so the refusal itself is the
        // evidence: an allocation made while releasing would be refused in one of the runs. The
        // fixed success that follows only completes the run.
        run.Check(!run.Refused(), "a release allocated");
        run.Outcome(true);
    });
}

// The text form of an error object short of memory is the null string, never a text without one of its parts.
TEST_F(ErrorSweep, ErrorToStringKeepsTheMessage)
{
    const Error error = CreateErrorOfClass(ERROR_CLASS::ILLEGAL_STATE, ZELVO_SOURCE_LOCATION, Str(MESSAGE));
    Sweep("ErrorToString", [&](SweepRun& run)
    {
        run.Start();
        String text = ErrorToString(error);
        // A null implementation is the null string and counts as the failure. Any other text, even
        // an empty one, counts as success and must contain MESSAGE; it is searched rather than
        // compared whole because the error's text may have other parts.
        if (run.Outcome(text.GetHeldImpl() != nullptr))
            run.Check(Utf8(text).find(MESSAGE) != std::string::npos, "the text is \"" + Utf8(text) + "\"");
    });
}
