// Type names from the compiler: zelvo::details::TypeNameHelper<int, X, int> yields a function signature that
// names X, and ParseTypeNameHelperSignature finds that name inside it.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

namespace details
{

// The outer int arguments only frame X, so that the signature names exactly one interesting type.
template <typename First, typename X, typename Last> struct TypeNameHelper
{
    // g++: "static const Char* zelvo::details::TypeNameHelper<First, X, Last>::GetSignature() [with First = int;
    // X = ...; Last = int; ...]"; clang: "... [First = int, X = ..., Last = int]".
    static const Char* GetSignature() { return __PRETTY_FUNCTION__; }
};

} // namespace details

// The record the parser fills: four pointer-sized words, of which it writes only the last two.
struct TypeNameRecord
{
    void* first;
    void* second;
    const Char* name;
    Int length;
};
static_assert(sizeof(TypeNameRecord) == 4 * sizeof(void*));

// Finds the second template argument in the trailing "[with A = int; X = ...; B = int]" clause of a signature
// (g++), or in a trailing "[A = int, X = ..., B = int]" clause (clang), and stores a pointer to it inside
// signature and its length in words 3 and 4 of record. Without such a clause or without a second argument, word
// 3 is null and word 4 is -1. Words 1 and 2 are left alone. A null signature counts as one without a clause.
void ParseTypeNameHelperSignature(void* record, const Char* signature);

} // namespace zelvo
