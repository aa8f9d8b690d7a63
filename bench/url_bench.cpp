// The Url's text forms beside uriparser (parse and write, percent-encoding), and the lookup of a scheme's IO handler
// beside std::unordered_map and absl::flat_hash_map behind a mutex, on one and on eight threads.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <absl/container/flat_hash_map.h>
#include <uriparser/Uri.h>

#include "zelvo/iohandler.h"
#include "zelvo/objectsystem.h"
#include "zelvo/url.h"

using namespace zelvo;

namespace
{

constexpr const char* TEXT = "demo://user:pw@host.example.com/dir/sub/file name.txt?x=1&y=a b";
// The same address as TEXT with its two blanks written as %20, since uriparser accepts only valid
// URI syntax and would fail on a raw blank.
constexpr const char* PEER_TEXT = "demo://user:pw@host.example.com/dir/sub/file%20name.txt?x=1&y=a%20b";

struct Setup
{
    Bool ok = StartObjectSystem();
};

// The function-local static starts the object system on the first call, and the language makes
// concurrent first calls wait for it. A failure is remembered, not retried, so each later
// benchmark that asks is skipped too.
Bool Started()
{
    static Setup setup;
    return setup.ok;
}

void BM_Url_SetUrlGetUrl(benchmark::State& state)
{
    if (!Started())
        return state.SkipWithError("no object system");
    // Converted once, outside the loop, so that the timed part is only the parse and the writing
    // back.
    const String text = StringFromCString(TEXT);
    for (auto _ : state)
    {
        Url url;
        benchmark::DoNotOptimize(url.SetUrl(text, false));
        benchmark::DoNotOptimize(url.GetUrl());
    }
}
BENCHMARK(BM_Url_SetUrlGetUrl);

void BM_Uriparser_ParseToString(benchmark::State& state)
{
    for (auto _ : state)
    {
        UriUriA uri;
        const char* error = nullptr;
        if (uriParseSingleUriA(&uri, PEER_TEXT, &error) != URI_SUCCESS)
            return state.SkipWithError("parse");
        int length = 0;
        uriToStringCharsRequiredA(&uri, &length);
        // The required length leaves out the terminating zero, so both the buffer and the limit
        // passed to uriToStringA are one larger.
        std::string out(size_t(length) + 1, '\0');
        uriToStringA(out.data(), &uri, length + 1, nullptr);
        benchmark::DoNotOptimize(out);
        // The parse allocates the list of path segments, so it has to be freed in each round.
        uriFreeUriMembersA(&uri);
    }
}
BENCHMARK(BM_Uriparser_ParseToString);

void BM_Url_GetUrlEncoded(benchmark::State& state)
{
    if (!Started())
        return state.SkipWithError("no object system");
    Url url;
    if (!url.SetUrl(StringFromCString(TEXT), false))
        return state.SkipWithError("parse");
    for (auto _ : state)
        benchmark::DoNotOptimize(url.GetUrlEncoded());
}
BENCHMARK(BM_Url_GetUrlEncoded);

void BM_Uriparser_Escape(benchmark::State& state)
{
    // The parts the encoded form escapes: the host, the path and the query.
    const std::string parts[] = {"host.example.com", "dir/sub/file name.txt", "x=1&y=a b"};
    for (auto _ : state)
    {
        std::string out = "demo://user:pw@";
        for (const std::string& part : parts)
        {
            // Worst case: each character becomes three, as a blank becomes %20, plus the
            // terminating zero. The 21 characters of the path get 64 bytes and use 27, because two
            // slashes and one blank grow by two each.
            std::string escaped(part.size() * 3 + 1, '\0');
            // Returns the position of the terminating zero, which gives the length to append
            // without a strlen.
            const char* end = uriEscapeA(part.c_str(), escaped.data(), URI_FALSE, URI_FALSE);
            out.append(escaped.data(), size_t(end - escaped.data()));
            out.push_back('/');
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Uriparser_Escape);

void BM_Url_GetHandlerForScheme(benchmark::State& state)
{
    if (!Started())
        return state.SkipWithError("no object system");
    for (auto _ : state)
        benchmark::DoNotOptimize(GetHandlerForScheme(URL_SCHEME_RELATIVE));
}
BENCHMARK(BM_Url_GetHandlerForScheme)->Threads(1)->Threads(8);

struct Handler
{
    std::string scheme;
};

template <typename MAP> struct LockedMap
{
    std::mutex lock;
    MAP map;
    LockedMap()
    {
        // Filled without the lock: the one instance is a static local, so other threads can't
        // reach it until the constructor is done.
        for (const char* scheme : {"file", "relative", "authority", "handler", "pipe", "stdin", "stdout", "stderr",
                                   "memory", "cache", "zip", "volume", "network", "storage"})
            map.emplace(scheme, std::make_shared<Handler>(Handler{scheme}));
    }
};

template <typename MAP> void LockedLookup(benchmark::State& state)
{
    // One map for each MAP type, shared by the threads of a run, so that with eight threads they
    // contend for a single mutex.
    static LockedMap<MAP> map;
    const std::string key = "relative";
    for (auto _ : state)
    {
        std::shared_ptr<Handler> found;
        {
            // Held for the search and the copy of the shared_ptr; the result is consumed after the
            // lock is released.
            std::lock_guard<std::mutex> guard(map.lock);
            auto it = map.map.find(key);
            if (it != map.map.end())
                found = it->second;
        }
        benchmark::DoNotOptimize(found);
    }
}

void BM_StdUnorderedMap_LockedLookup(benchmark::State& state)
{
    LockedLookup<std::unordered_map<std::string, std::shared_ptr<Handler>>>(state);
}
BENCHMARK(BM_StdUnorderedMap_LockedLookup)->Threads(1)->Threads(8);

void BM_AbslFlatHashMap_LockedLookup(benchmark::State& state)
{
    LockedLookup<absl::flat_hash_map<std::string, std::shared_ptr<Handler>>>(state);
}
BENCHMARK(BM_AbslFlatHashMap_LockedLookup)->Threads(1)->Threads(8);

} // namespace
