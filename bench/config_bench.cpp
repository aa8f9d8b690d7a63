// The configuration database beside its peers: the key lookup (hit and miss, 300 and 10,000 entries) beside
// absl::flat_hash_map and a sorted std::vector with std::lower_bound, each lower-casing the asked key into a
// buffer on the stack per call as the database does; the key checksum's two paths beside zlib's crc32 (another
// polynomial, a speed reference); a whole start from 100 environment strings, 50 arguments and a 20-line file;
// and the file parser on 1 MB of "key=value" lines beside Boost.PropertyTree's ini reader and a std::getline
// reader that splits at "=" (the floor).
#if ZELVO_BENCH_WITH_ISAL
#include <isa-l/crc.h>
#endif
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "application/configdatabase.h"
#include "zelvo/cpuid.h"
#include "zelvo/crc32c.h"

namespace
{

// The factor spreads the numbers so that keys differ in length and digits instead of counting up:
// i = 0 gives "Key0", i = 2 gives "Key15838". Different i give different keys.
std::string KeyText(int i)
{
    return "net.zelvo.Bench.Key" + std::to_string(i * 7919);
}

// Changes only A to Z and widens each byte to one UTF-16 unit, which is a correct conversion for
// ASCII text only. The peers' stored keys come from here, so the rule must stay the same as in
// LowerKey, or hits would turn into misses.
std::u16string Lower(const std::string& text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char c : text)
        out.push_back(char16_t(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return out;
}

// The asked key lower-cased into a buffer on the stack, as the database's lookup does (a key too long for it goes
// to the heap there too).
class LowerKey
{
public:
    explicit LowerKey(const std::string& text) : _length(text.size())
    {
        // A key of 255 characters still uses the local buffer, one of 256 goes to the string. The
        // loop below then writes through _units without knowing which of the two it has.
        if (_length >= LOCAL)
        {
            _long.resize(_length);
            _units = _long.data();
        }
        for (size_t i = 0; i < _length; ++i)
        {
            const char c = text[i];
            _units[i] = char16_t(c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
    }
    // _units may point into the object's own _local, so a copied object would keep pointing into
    // the one it was copied from.
    LowerKey(const LowerKey&) = delete;
    LowerKey& operator=(const LowerKey&) = delete;
    // The view points into this object and must not outlive it; the find loops therefore keep the
    // LowerKey in a named variable for as long as they use the view.
    std::u16string_view View() const { return {_units, _length}; }

private:
    static constexpr size_t LOCAL = 256;
    char16_t _local[LOCAL];
    std::u16string _long;
    char16_t* _units = _local;
    size_t _length;
};

// Hashes a stored key and an asked one alike, so that the map is asked with the buffer and makes no string.
struct KeyHash
{
    using is_transparent = void;
    // Hashes the key's memory as bytes, two per UTF-16 unit, so the length is doubled: a key of 20
    // units gives 40 bytes. Stored strings convert to the same view type, so equal texts get equal
    // hashes. The map accepts a view for a lookup only because is_transparent is declared here and
    // std::equal_to<> is transparent too.
    size_t operator()(std::u16string_view key) const
    {
        return absl::Hash<absl::string_view>{}(
            absl::string_view(reinterpret_cast<const char*>(key.data()), key.size() * sizeof(char16_t)));
    }
};

// A database of count keys with one value each.
void FillDatabase(int count)
{
    // The configuration functions take no handle, so all benchmarks here work on one shared
    // database; entries left by an earlier run have to go first.
    zelvo::FreeConfigurationDatabase();
    for (int i = 0; i < count; ++i)
    {
        zelvo::ConfigurationEntry* entry = zelvo::AddConfigurationEntry(KeyText(i).c_str(), -1);
        (void)zelvo::SetConfigurationEntryValue(entry, "1", -1);
    }
    // Sorting comes once, after the last entry, so its cost stays in the setup and outside the
    // measured loop.
    zelvo::SortConfigurationEntries();
}

// The fixed seed gives every contender the same 1024 keys in the same order. Draws may repeat, and
// with 300 entries they must. A miss is a stored key with "x" appended: stored keys end in a
// digit, so it can equal none of them, yet it shares its whole beginning with one.
std::vector<std::string> AskedKeys(int count, bool hit)
{
    std::vector<std::string> keys;
    std::mt19937 random(7);
    for (int i = 0; i < 1024; ++i)
    {
        const int n = int(random() % unsigned(count));
        keys.push_back(hit ? KeyText(n) : KeyText(n) + "x");
    }
    return keys;
}

void DatabaseFind(benchmark::State& state, bool hit)
{
    const int count = int(state.range(0));
    FillDatabase(count);
    const std::vector<std::string> keys = AskedKeys(count, hit);
    size_t next = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(zelvo::FindConfigurationEntry(keys[next].c_str()));
        // Wraps from 1023 to 0 without a division; the mask relies on AskedKeys giving exactly
        // 1024 keys, a power of two.
        next = (next + 1) & 1023;
    }
    // Leaves the shared database empty for the benchmark that runs next.
    zelvo::FreeConfigurationDatabase();
    state.SetItemsProcessed(state.iterations());
}

void AbslFind(benchmark::State& state, bool hit)
{
    const int count = int(state.range(0));
    absl::flat_hash_map<std::u16string, int, KeyHash, std::equal_to<>> map;
    for (int i = 0; i < count; ++i)
        map.emplace(Lower(KeyText(i)), i);
    const std::vector<std::string> keys = AskedKeys(count, hit);
    size_t next = 0;
    for (auto _ : state)
    {
        // The lower-casing is inside the loop on purpose, because the database is also handed the
        // mixed-case key and the comparison would otherwise favour the map.
        const LowerKey key(keys[next]);
        benchmark::DoNotOptimize(map.find(key.View()));
        next = (next + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}

void SortedFind(benchmark::State& state, bool hit)
{
    const int count = int(state.range(0));
    std::vector<std::u16string> sorted;
    for (int i = 0; i < count; ++i)
        sorted.push_back(Lower(KeyText(i)));
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::string> keys = AskedKeys(count, hit);
    size_t next = 0;
    for (auto _ : state)
    {
        const LowerKey key(keys[next]);
        const std::u16string_view asked = key.View();
        // Finds the first stored key that is not less than the asked one. For a miss that is the
        // next larger key or the end, so only the comparison below, made after the check for the
        // end, tells a hit from a miss.
        auto found = std::lower_bound(sorted.begin(), sorted.end(), asked,
                                      [](const std::u16string& stored, std::u16string_view wanted)
                                      { return std::u16string_view(stored) < wanted; });
        benchmark::DoNotOptimize(found != sorted.end() && *found == asked);
        next = (next + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
}

void Sizes(benchmark::internal::Benchmark* bench)
{
    bench->Arg(300)->Arg(10000);
}

BENCHMARK_CAPTURE(DatabaseFind, hit, true)->Name("FindHit/zelvo")->Apply(Sizes);
BENCHMARK_CAPTURE(AbslFind, hit, true)->Name("FindHit/absl_flat_hash_map")->Apply(Sizes);
BENCHMARK_CAPTURE(SortedFind, hit, true)->Name("FindHit/sorted_vector")->Apply(Sizes);
BENCHMARK_CAPTURE(DatabaseFind, miss, false)->Name("FindMiss/zelvo")->Apply(Sizes);
BENCHMARK_CAPTURE(AbslFind, miss, false)->Name("FindMiss/absl_flat_hash_map")->Apply(Sizes);
BENCHMARK_CAPTURE(SortedFind, miss, false)->Name("FindMiss/sorted_vector")->Apply(Sizes);

// Fixed seed, so every checksum of a given size runs over the same bytes.
std::vector<unsigned char> Bytes(size_t size)
{
    std::vector<unsigned char> bytes(size);
    std::mt19937 random(3);
    for (unsigned char& byte : bytes)
        byte = static_cast<unsigned char>(random());
    return bytes;
}

// The function is a template argument, so each instantiation measures one fixed checksum. The
// feature check applies to the hardware instantiation alone and comes before the first call; the
// table path runs on any CPU.
template <zelvo::UInt32 (*CHECKSUM)(const void*, zelvo::Int)> void Crc(benchmark::State& state)
{
    if (CHECKSUM == &zelvo::Crc32cHardware && !zelvo::GetCpuFeatures().sse42)
    {
        state.SkipWithError("no SSE4.2");
        return;
    }
    const std::vector<unsigned char> bytes = Bytes(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(CHECKSUM(bytes.data(), zelvo::Int(bytes.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void ZlibCrc(benchmark::State& state)
{
    const std::vector<unsigned char> bytes = Bytes(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, bytes.data(), uInt(bytes.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

#if ZELVO_BENCH_WITH_ISAL
// ISA-L's CRC-32C (the same polynomial), the peer of the hardware path.
void IsalCrc(benchmark::State& state)
{
    std::vector<unsigned char> bytes = Bytes(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_iscsi(bytes.data(), int(bytes.size()), 0xFFFFFFFFu));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
#endif

void CrcSizes(benchmark::internal::Benchmark* bench)
{
    bench->Arg(16)->Arg(64)->Arg(4096);
}

BENCHMARK(Crc<&zelvo::Crc32cHardware>)->Name("Crc32c/zelvo_hardware")->Apply(CrcSizes);
BENCHMARK(Crc<&zelvo::Crc32cTable>)->Name("Crc32c/zelvo_table")->Apply(CrcSizes);
BENCHMARK(ZlibCrc)->Name("Crc32/zlib")->Apply(CrcSizes);
#if ZELVO_BENCH_WITH_ISAL
BENCHMARK(IsalCrc)->Name("Crc32c/isa-l")->Apply(CrcSizes);
#endif

// A start-up folder with a 20-line config.txt, 100 environment strings and 50 arguments.
void WholeStart(benchmark::State& state)
{
    // The process id in the name keeps two benchmark processes running at once from writing to or
    // removing each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("zelvo_config_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "resource");
    {
        // The inner scope closes the stream, which flushes the file to disk before the first start
        // reads it.
        std::ofstream file(folder / "resource" / "config.txt");
        for (int i = 0; i < 20; ++i)
            file << "g_fileKey" << i << " = value" << i << " // comment\n";
    }
    std::vector<std::string> environment;
    for (int i = 0; i < 100; ++i)
        environment.push_back("BENCH_VARIABLE_" + std::to_string(i) + "=/usr/share/value/" + std::to_string(i));
    // Holds pointers into the strings of environment, so that vector must be complete before this
    // loop and stay unchanged afterwards. The null pointer added at the end marks the end of the
    // block, as in a process's environ.
    std::vector<const char*> block;
    for (const std::string& text : environment)
        block.push_back(text.c_str());
    block.push_back(nullptr);
    // Two arguments here and 48 from the loop make the 50; the last one is "-g_argument47=141".
    std::vector<std::u16string> arguments = {u"bench", u"g_startuppath=" + Lower(folder.string())};
    for (int i = 0; i < 48; ++i)
        arguments.push_back(u"-g_argument" + Lower(std::to_string(i)) + u"=" + Lower(std::to_string(i * 3)));
    // Collected only after arguments has reached its final size: growing the vector would move the
    // strings, and pointers to short texts stored inside them would dangle.
    std::vector<const zelvo::Utf16Char*> argv;
    for (const std::u16string& argument : arguments)
        argv.push_back(argument.c_str());
    const char* const* previous = zelvo::SetConfigurationEnvironmentBlock(block.data());
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(
            zelvo::InitConfigurationDatabase(zelvo::Int32(argv.size()), argv.data(), false, false, false));
        // Part of the measured time: each start must find an empty database, so one iteration is a
        // start and its teardown.
        zelvo::FreeConfigurationDatabase();
    }
    // The block is local to this function, so the earlier one has to be back in place before the
    // function returns.
    zelvo::SetConfigurationEnvironmentBlock(previous);
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(WholeStart)->Name("InitConfigurationDatabase/zelvo")->Unit(benchmark::kMicrosecond);

const std::string& OneMegabyte()
{
    // Built at the first call and then shared by the three parsers. The size is checked before
    // each line is added, so the text ends with a whole line and is slightly longer than 1 MiB;
    // the rates use its real size.
    static const std::string text = []
    {
        std::string lines;
        for (int i = 0; lines.size() < 1024 * 1024; ++i)
            lines += "key" + std::to_string(i) + "=value number " + std::to_string(i) + "\n";
        return lines;
    }();
    return text;
}

void ParseDatabase(benchmark::State& state)
{
    // A copy of its own, because fmemopen takes a pointer to writable memory and the shared text
    // is const.
    std::string bytes = OneMegabyte();
    for (auto _ : state)
    {
        // Empties the database before each parse, so no iteration meets the keys of the one
        // before; freeing about 1 MB of entries is therefore part of the measured time.
        zelvo::FreeConfigurationDatabase();
        std::FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
        benchmark::DoNotOptimize(zelvo::ParseConfigurationFile(file, 1));
        std::fclose(file);
    }
    zelvo::FreeConfigurationDatabase();
    state.SetBytesProcessed(state.iterations() * zelvo::Int64(bytes.size()));
}

void ParseBoost(benchmark::State& state)
{
    const std::string& bytes = OneMegabyte();
    for (auto _ : state)
    {
        // The stream copies the whole text in every iteration, and that copy is measured here as
        // it is in the getline reader.
        std::istringstream stream(bytes);
        boost::property_tree::ptree tree;
        boost::property_tree::ini_parser::read_ini(stream, tree);
        // The text has no sections, so every key is a direct child of the root and the size is the
        // number of lines read.
        benchmark::DoNotOptimize(tree.size());
    }
    state.SetBytesProcessed(state.iterations() * zelvo::Int64(bytes.size()));
}

void ParseGetline(benchmark::State& state)
{
    const std::string& bytes = OneMegabyte();
    for (auto _ : state)
    {
        std::istringstream stream(bytes);
        std::vector<std::pair<std::string, std::string>> pairs;
        for (std::string line; std::getline(stream, line);)
        {
            // Splits at the first "=", so any later one would stay in the value: "key7=value
            // number 7" is cut at index 4 into "key7" and "value number 7". A line without "=" is
            // dropped.
            const size_t equals = line.find('=');
            if (equals != std::string::npos)
                pairs.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
        benchmark::DoNotOptimize(pairs.size());
    }
    state.SetBytesProcessed(state.iterations() * zelvo::Int64(bytes.size()));
}

BENCHMARK(ParseDatabase)->Name("ParseFile1MB/zelvo")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseBoost)->Name("ParseFile1MB/boost_ini_parser")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseGetline)->Name("ParseFile1MB/getline_split")->Unit(benchmark::kMillisecond);

} // namespace
