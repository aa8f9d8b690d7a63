// How observables combine their observers' answers: the first error, all errors aggregated, Bool answers until
// one is true or false (an observer without a Bool is a fault), the inverse order, and the combiner ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvo/datadictionary.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo_test/expecterror.h"
#include "zelvo_test/objectsystemenvironment.h"

using namespace zelvo;

namespace
{

// What one observer does: 'o' succeeds, 'e' answers an error named by its position, 't'/'f' answer true/false.
struct Row
{
    OBSERVABLE_COMBINER combiner;
    // One letter for each observer, in the order they are connected. The index of a letter is the
    // position that appears in called and outcome. A row can hold at most three letters, because
    // the test names its observers from an array of three.
    const char* observers;
    Bool inverse;
    const char* called;  // positions called, in order
    const char* outcome; // "ok", "true", "false", "error:<positions>" (the errors, in order), "illegalstate"
};

// RUN_ALL goes on after an error and answers the first one met: "oee" calls 0, 1 and 2 and answers
// error 1, while the inverse order meets error 2 first. The two Bool combiners stop early: "ftf"
// ends at position 1 with true, and "tet" ends at its error. With no observers they answer the
// value they did not wait for, so BOOL_UNTIL_TRUE gives false. In "tot" the plain observer ends
// the run as an illegal state.
const Row ROWS[] = {
    {OBSERVABLE_COMBINER::RUN_ALL, "", false, "", "ok"},
    {OBSERVABLE_COMBINER::RUN_ALL, "oee", false, "012", "error:1"},
    {OBSERVABLE_COMBINER::RUN_ALL, "oee", true, "210", "error:2"},
    {OBSERVABLE_COMBINER::AGGREGATE_ERRORS, "", false, "", "ok"},
    {OBSERVABLE_COMBINER::AGGREGATE_ERRORS, "oo", false, "01", "ok"},
    {OBSERVABLE_COMBINER::AGGREGATE_ERRORS, "eoe", false, "012", "error:02"},
    {OBSERVABLE_COMBINER::AGGREGATE_ERRORS, "eoe", true, "210", "error:20"},
    {OBSERVABLE_COMBINER::BOOL_UNTIL_TRUE, "", false, "", "false"},
    {OBSERVABLE_COMBINER::BOOL_UNTIL_TRUE, "ff", false, "01", "false"},
    {OBSERVABLE_COMBINER::BOOL_UNTIL_TRUE, "ftf", false, "01", "true"},
    {OBSERVABLE_COMBINER::BOOL_UNTIL_TRUE, "ftf", true, "21", "true"},
    {OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE, "", false, "", "true"},
    {OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE, "tt", false, "01", "true"},
    {OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE, "tft", false, "01", "false"},
    {OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE, "tet", false, "01", "error:1"},
    {OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE, "tot", false, "01", "illegalstate"},
};

std::string Describe(const Row& row)
{
    return std::string("combiner ") + std::to_string(Int(row.combiner)) + " observers \"" + row.observers +
           "\" inverse " + std::to_string(row.inverse);
}

// The positions of the errors an outcome holds, as text.
std::string ErrorPositions(const Error& error)
{
    std::string positions;
    // A plain error has no list, so its count becomes 0 and its own message is the position. For
    // an aggregate the messages are joined in list order, which is how "error:02" and "error:20"
    // tell the normal from the inverse order.
    const Int64 count = AggregatedError::GetList(error) ? AggregatedError::GetCount(error) : 0;
    if (count == 0)
        return GetErrorMessage(error);
    for (Int64 i = 0; i < count; ++i)
        positions += GetErrorMessage(AggregatedError::GetError(error, i));
    return positions;
}

TEST(ObservableCombiners, CombineTheObserversAnswers)
{
    for (const Row& row : ROWS)
    {
        Result<ObservableRef> made = ObservableRef::Create(ObjectRef(), Id::FromLiteral("combined"), row.combiner);
        ASSERT_TRUE(made);
        // The observable is made anew for each row, so neither observers nor the inverse flag
        // carry over.
        ObservableRef observable = std::move(made.GetValue());
        EXPECT_EQ(observable.GetCombiner(), row.combiner);
        observable.SetInverseNotification(row.inverse);
        std::string called;
        const std::string kinds = row.observers;
        for (size_t i = 0; i < kinds.size(); ++i)
        {
            const char kind = kinds[i];
            const char position = char('0' + i);
            // The observers capture a pointer to one of these names. The literals have static
            // storage, so the pointer stays valid whenever an observer runs.
            static const char* const NAMES[] = {"0", "1", "2"};
            const char* name = NAMES[i];
            // The observers write to called by reference and run within this pass of the outer
            // loop, while that string is alive. 'o' and 'e' are connected without a Bool, which is
            // what the "illegalstate" row relies on.
            if (kind == 'o' || kind == 'e')
                ASSERT_TRUE(observable.Connect(ObservableRef::Observer(
                    [&called, kind, position, name](const void*) -> Result<void>
                    {
                        called += position;
                        if (kind == 'e')
                            return CreateStandardErrorWithMessage(CORE_ERROR::ILLEGAL_ARGUMENT, ZELVO_SOURCE_LOCATION, name);
                        return OK;
                    })));
            else
                ASSERT_TRUE(observable.ConnectBool(ObservableRef::BoolObserver(
                    [&called, kind, position](const void*) -> Result<Bool>
                    {
                        called += position;
                        return kind == 't';
                    })));
        }
        Result<Bool> told = observable.NotifyBool(nullptr);
        EXPECT_EQ(called, row.called) << Describe(row);
        const std::string outcome = row.outcome;
        // For "ok" the success alone is checked and the Bool is left open, since the combiners in
        // those rows do not define one.
        if (outcome == "true" || outcome == "false" || outcome == "ok")
        {
            ASSERT_TRUE(told) << Describe(row) << ": " << GetErrorMessage(told.GetError());
            if (outcome != "ok")
            {
                EXPECT_EQ(told.GetValue(), outcome == "true") << Describe(row);
            }
        }
        else if (outcome == "illegalstate")
            ExpectError(told, CORE_ERROR::ILLEGAL_STATE, "An observer answered no Bool.");
        else
        {
            ASSERT_FALSE(told) << Describe(row);
            // Cuts off the six characters of "error:", so "error:20" is compared as "20".
            EXPECT_EQ(ErrorPositions(told.GetError()), outcome.substr(6)) << Describe(row);
        }
        // Notify answers the same error, or success.
        called.clear();
        Result<void> notified = observable.Notify(nullptr);
        // A Bool answer of false still counts as success here: told converts to whether there is a
        // value, not to the value itself.
        EXPECT_EQ(bool(notified), bool(told)) << Describe(row);
    }
}

TEST(ObservableCombiners, ComponentIdsNameTheirCombiners)
{
    const struct
    {
        Id id;
        Bool known;
        OBSERVABLE_COMBINER combiner;
    } rows[] = {
        {Id::FromLiteral("net.zelvo.component.observablecombinerrunall"), true, OBSERVABLE_COMBINER::RUN_ALL},
        {Id::FromLiteral("net.zelvo.component.observablecombinerrunallaggregateerrors"), true,
         OBSERVABLE_COMBINER::AGGREGATE_ERRORS},
        {Id::FromLiteral("net.zelvo.component.observablecombinerrunallbooluntiltrue"), true,
         OBSERVABLE_COMBINER::BOOL_UNTIL_TRUE},
        {Id::FromLiteral("net.zelvo.component.observablecombinerrunallbooluntilfalse"), true,
         OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE},
        {Id::FromLiteral("net.zelvo.component.observablecombiner"), false, OBSERVABLE_COMBINER::RUN_ALL},
        {Id{}, false, OBSERVABLE_COMBINER::RUN_ALL},
    };
    for (const auto& row : rows)
    {
        // Gives the empty id a readable name in the failure messages.
        const char* text = row.id.IsEmpty() ? "(empty)" : row.id.GetText();
        // For an unknown id the rows expect RUN_ALL afterwards, which is also the start value, so
        // a caller can preset its default and ignore the answer.
        OBSERVABLE_COMBINER combiner = OBSERVABLE_COMBINER::RUN_ALL;
        EXPECT_EQ(GetObservableCombiner(row.id, combiner), row.known) << text;
        EXPECT_EQ(combiner, row.combiner) << text;
    }
}

TEST(ObservableCombiners, NullObservableAnswersTheNullError)
{
    ObservableRef none;
    ExpectError(none.NotifyBool(nullptr), CORE_ERROR::NULLPTR, nullptr);
    // Setting the flag on a null reference has no result to check; it must simply return, and the
    // combiner then still reads as RUN_ALL.
    none.SetInverseNotification(true);
    EXPECT_EQ(none.GetCombiner(), OBSERVABLE_COMBINER::RUN_ALL);
    ExpectError(none.ConnectBool(ObservableRef::BoolObserver([](const void*) -> Result<Bool> { return true; })),
                CORE_ERROR::NULLPTR, nullptr);
}

} // namespace
