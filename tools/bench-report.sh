#!/usr/bin/env bash
# The benchmark report: runs every benchmark comparison that has a goal and prints one line per goal,
#   name  ours  peer  ratio  goal  meets|short
# then "N of M meet their goal". Ours and the peer of a line run in the same process, interleaved (Google
# Benchmark's random interleaving), each repeated REPS times (default 3); the figures are the medians.
#
#   tools/bench-report.sh [--reps N] [--only PROGRAM] [--list] [--keep DIR] [--bin DIR] [--from DIR]
#                         [--timeout SECONDS]
#
# It builds the default preset's benchmark programs it needs (ZELVO_BENCH_JOBS parallel jobs, default 2) and is
# not part of tools/test.sh. --bin runs the bench_* programs of another folder instead (no build: for figures of
# an earlier build beside today's); --keep keeps each program's JSON output and console log in DIR; --from prints
# the report of the JSON files a run kept there, without running anything. Programs whose cases depend on their
# order, or whose set-up per run is heavy, run their cases in order, not interleaved (see in_order). Every run of a
# program is stopped after --timeout seconds (default 900), so that a case that stalls cannot hold up the report:
# its lines say "timed out". Programs whose cases may stall run one process per line (see by_line), so that a stall
# costs only its own lines. The table at the end of this file is the list of goals: every benchmark with a goal adds
# its lines there.
#
# A line is "program|name|ours|peer|kind|op|goal":
#   program  the bench/<program>.cpp file's name (built as bench_<program>);
#   name     what the line measures; "@cores@" in it and in the case names stands for the number of cores;
#   ours     the full name of our benchmark case; peer the full name of the peer's case (or of our own case at
#            another size, where the goal compares sizes);
#   kind     rate  ratio = our rate / the peer's rate (items, else bytes, per second; else 1 / time);
#            time  ratio = our time / the peer's time (the inverse of the rate ratio);
#            counter:C  ratio = the peer's counter C / ours (a latency or another figure where less is better);
#            gbps  our bytes per second in GB/s (no peer: leave it "-");
#            ms    our real time per iteration in milliseconds (no peer);
#   op goal  ">= 1.0", "<= 2", "< 12" or "> 1" on the ratio.
set -u -o pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/default"
reps=3
only=""
list=0
keep=""
bin=""
from=""
limit=900
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --list) list=1; shift ;;
    --keep) keep="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --from) from="$2"; shift 2 ;;
    --timeout) limit="$2"; shift 2 ;;
    -h|--help) sed -n '2,/^set -u/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-report: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$reps" in ''|*[!0-9]*|0) echo "bench-report: --reps takes a positive count" >&2; exit 2 ;; esac
case "$limit" in ''|*[!0-9]*|0) echo "bench-report: --timeout takes a positive number of seconds" >&2; exit 2 ;; esac
command -v jq >/dev/null || { echo "bench-report: needs jq" >&2; exit 2; }

# The benchmark programs name their cases for all cores by the count of online processors.
cores=$(getconf _NPROCESSORS_ONLN 2>/dev/null || nproc)
goals=$(sed -n "/^: <<'__GOALS__'\$/,/^__GOALS__\$/p" "$0" | sed '1d;$d' | grep -v '^[[:space:]]*#' |
  grep -v '^[[:space:]]*$' | sed "s/@cores@/$cores/g")
[ -n "$only" ] && goals=$(printf '%s\n' "$goals" | awk -F'|' -v p="$only" '$1 == p')
if [ -z "$goals" ]; then echo "bench-report: no goal lines${only:+ for $only}" >&2; exit 2; fi
if [ "$list" = 1 ]; then printf '%s\n' "$goals" | awk -F'|' '{ printf "%-22s %-48s %s %s\n", $1, $2, $6, $7 }'; exit 0; fi

programs=$(printf '%s\n' "$goals" | cut -d'|' -f1 | awk '!seen[$0]++')
targets=$(for p in $programs; do printf 'bench_%s ' "$p"; done)

if [ -n "$from" ]; then
  work=$(cd "$from" && pwd) || { echo "bench-report: no folder $from" >&2; exit 2; }
else
  if [ -z "$bin" ]; then
    if [ ! -f "$build/build.ninja" ]; then
      (cd "$root" && cmake --preset default >/dev/null) || { echo "bench-report: configure failed" >&2; exit 1; }
    fi
    # shellcheck disable=SC2086
    (cd "$root" && cmake --build --preset default -j "${ZELVO_BENCH_JOBS:-2}" --target $targets >/dev/null) \
      || { echo "bench-report: building $targets failed" >&2; exit 1; }
    bin="$build/bench"
  fi
  bin=$(cd "$bin" && pwd) || { echo "bench-report: no folder $bin" >&2; exit 2; }
  # The cases of these programs run in order: the made-type sets only grow, and each case of the profile files
  # makes a profile of 10^6 events, which interleaved repetitions would make again for every slice.
  in_order=" madetypes_bench profile_files_bench "
  # These programs run one process per line (its two cases interleaved as elsewhere): the fork-join cases of the
  # job benchmark can stall, and a stall then costs only the lines of the stalled run.
  by_line=" jobs_bench "

  work=${keep:-$(mktemp -d)}
  mkdir -p "$work"
  [ -z "$keep" ] && trap 'rm -rf "$work"' EXIT
  rm -f "$work/timed-out"

  # The filter of a set of cases (one a line): one anchored alternation.
  regex_quote() { printf '%s' "$1" | sed 's/[].*^$+?(){}|[]/\\&/g'; }
  filter_of() {
    local filter
    filter=$(printf '%s\n' "$1" | grep -v '^-$' | sort -u | while read -r name; do regex_quote "$name"; printf '|'; done)
    printf '^(%s)$' "${filter%|}"
  }

  # Runs the cases $3 (one a line) of program $1 into $2.json and $2.log, stopped after the time limit; the cases of
  # a run that timed out are listed in timed-out.
  run_cases() {
    local p=$1 out=$2 cases interleave=true status
    cases=$(printf '%s\n' "$3" | grep -v '^-$' | sort -u)
    case "$in_order" in *" $p "*) interleave=false ;; esac
    (cd "$bin" && timeout --kill-after=10 "$limit" "./bench_$p" --benchmark_filter="$(filter_of "$cases")" \
        --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving="$interleave" \
        --benchmark_report_aggregates_only=true --benchmark_out="$out.json" --benchmark_out_format=json \
        >"$out.log" 2>&1)
    status=$?
    if [ "$status" = 124 ] || [ "$status" = 137 ]; then
      printf '%s\n' "$cases" >>"$work/timed-out"
      echo "bench-report: bench_$p timed out after ${limit}s (see its log${keep:+ in $work})" >&2
    elif [ "$status" != 0 ]; then
      echo "bench-report: bench_$p failed (see its log${keep:+ in $work})" >&2
    fi
  }

  for p in $programs; do
    cases=$(printf '%s\n' "$goals" | awk -F'|' -v p="$p" '$1 == p { print $3; print $4 }')
    case "$by_line" in
      *" $p "*)
        pairs=$(printf '%s\n' "$goals" | awk -F'|' -v p="$p" '$1 == p { print $3 "|" $4 }' | awk '!seen[$0]++')
        echo "running $p, $(printf '%s\n' "$pairs" | wc -l) runs of one line each ($reps repetitions)" >&2
        rm -rf "$work/$p.runs"
        mkdir -p "$work/$p.runs"
        n=0
        while IFS='|' read -r ours peer; do
          n=$((n + 1))
          run_cases "$p" "$work/$p.runs/$n" "$(printf '%s\n%s\n' "$ours" "$peer")"
        done <<<"$pairs"
        # One file of the runs whose output is whole (a run that was stopped leaves a cut one).
        for f in "$work/$p.runs"/*.json; do jq -e '.benchmarks' "$f" >/dev/null 2>&1 && printf '%s\n' "$f"; done |
          { mapfile -t whole; if [ "${#whole[@]}" -gt 0 ]; then jq -s '{benchmarks: [.[].benchmarks[]]}' "${whole[@]}"; fi; } \
          >"$work/$p.json"
        cat "$work/$p.runs"/*.log >"$work/$p.log" 2>/dev/null
        ;;
      *)
        echo "running $p ($reps repetitions)" >&2
        run_cases "$p" "$work/$p" "$cases"
        ;;
    esac
  done
fi

# The median figure of a case: items/s, else bytes/s, else 1 / real time; its bytes/s alone, its real time in ms,
# or one of its counters ("counter:NAME").
figure() {
  [ -s "$work/$1.json" ] || return 0
  jq -r --arg n "$2" --arg what "$3" '
    ([.benchmarks[] | select(.run_name == $n and .aggregate_name == "median")][0]
     // [.benchmarks[] | select(.run_name == $n and .run_type == "iteration")][0]) as $b
    | if $b == null then empty
      elif $what == "bytes" then ($b.bytes_per_second // empty)
      elif $what == "ms" then
        ($b.real_time * ({"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}[$b.time_unit // "ns"]))
      elif ($what | startswith("counter:")) then ($b[$what[8:]] // empty)
      elif $b.items_per_second then $b.items_per_second
      elif $b.bytes_per_second then $b.bytes_per_second
      else (1 / $b.real_time) end' "$work/$1.json" 2>/dev/null
}

met=0
total=0
printf '%-48s %12s %12s %8s %8s  %s\n' "name" "ours" "peer" "ratio" "goal" "result"
while IFS='|' read -r p name ours peer kind op goal; do
  total=$((total + 1))
  if [ "$kind" = gbps ] || [ "$kind" = ms ]; then
    o=$(figure "$p" "$ours" "$([ "$kind" = gbps ] && echo bytes || echo ms)")
    r=$([ -n "$o" ] && awk -v o="$o" -v k="$kind" 'BEGIN { printf "%.2f", k == "gbps" ? o / 1e9 : o }')
    q="-"
    o=$([ -n "$o" ] && awk -v o="$o" 'BEGIN { printf "%.3g", o }')
  else
    what=any
    case "$kind" in counter:*) what=$kind ;; esac
    o=$(figure "$p" "$ours" "$what")
    q=$(figure "$p" "$peer" "$what")
    r=""
    if [ -n "$o" ] && [ -n "$q" ]; then
      r=$(awk -v o="$o" -v q="$q" -v k="$kind" 'BEGIN { printf "%.2f", k == "time" || k ~ /^counter:/ ? q / o : o / q }')
    fi
    [ -n "$o" ] && o=$(awk -v o="$o" 'BEGIN { printf "%.3g", o }')
    [ -n "$q" ] && q=$(awk -v q="$q" 'BEGIN { printf "%.3g", q }')
  fi
  if [ -z "$r" ]; then
    why="not measured"
    if [ -f "$work/timed-out" ] && grep -qxF -e "$ours" -e "$peer" "$work/timed-out"; then why="timed out"; fi
    printf '%-48s %12s %12s %8s %8s  %s\n' "$name" "${o:-?}" "${q:-?}" "-" "$op$goal" "short ($why)"
    continue
  fi
  verdict=$(awk -v r="$r" -v op="$op" -v g="$goal" 'BEGIN {
    ok = op == ">=" ? r >= g : op == ">" ? r > g : op == "<" ? r < g : r <= g; print ok ? "meets" : "short" }')
  [ "$verdict" = meets ] && met=$((met + 1))
  printf '%-48s %12s %12s %8s %8s  %s\n' "$name" "$o" "$q" "$r" "$op$goal" "$verdict"
done <<<"$goals"
echo "$met of $total meet their goal (median of $reps repetitions)"
exit 0

# The goals, read by the sed line at the top (a here-document, so that the shell never runs them).
: <<'__GOALS__'
# The primitives: the System slots, the hash map, the class model, the made-type sets, the lexer, number texts,
# error creation, UTF-8 decoding.
alloc_churn|churn 1 thread vs mimalloc|churn/slot/real_time/threads:1|churn/mimalloc/real_time/threads:1|rate|>=|1.0
alloc_churn|churn 8 threads vs mimalloc|churn/slot/real_time/threads:8|churn/mimalloc/real_time/threads:8|rate|>=|1.0
containers_bench|HashMap hit 1e3 vs absl|FindHit/u64/zelvo/1000|FindHit/u64/absl/1000|rate|>=|0.8
containers_bench|HashMap hit 1e4 vs absl|FindHit/u64/zelvo/10000|FindHit/u64/absl/10000|rate|>=|0.8
containers_bench|HashMap hit 1e5 vs absl|FindHit/u64/zelvo/100000|FindHit/u64/absl/100000|rate|>=|0.8
containers_bench|HashMap hit 1e6 vs absl|FindHit/u64/zelvo/1000000|FindHit/u64/absl/1000000|rate|>=|0.8
containers_bench|HashMap hit 1e3 vs unordered_map|FindHit/u64/zelvo/1000|FindHit/u64/std/1000|rate|>=|1.0
containers_bench|HashMap hit 1e4 vs unordered_map|FindHit/u64/zelvo/10000|FindHit/u64/std/10000|rate|>=|1.0
containers_bench|HashMap hit 1e5 vs unordered_map|FindHit/u64/zelvo/100000|FindHit/u64/std/100000|rate|>=|1.0
containers_bench|HashMap hit 1e6 vs unordered_map|FindHit/u64/zelvo/1000000|FindHit/u64/std/1000000|rate|>=|1.0
containers_bench|HashMap miss 1e3 vs absl|FindMiss/u64/zelvo/1000|FindMiss/u64/absl/1000|rate|>=|0.8
containers_bench|HashMap miss 1e4 vs absl|FindMiss/u64/zelvo/10000|FindMiss/u64/absl/10000|rate|>=|0.8
containers_bench|HashMap miss 1e5 vs absl|FindMiss/u64/zelvo/100000|FindMiss/u64/absl/100000|rate|>=|0.8
containers_bench|HashMap miss 1e6 vs absl|FindMiss/u64/zelvo/1000000|FindMiss/u64/absl/1000000|rate|>=|0.8
objects_bench|super call vs base-class call (time)|BM_SuperCallThroughSuperTable|BM_CppBaseClassCall|time|<=|1.5
objects_bench|Create+release vs make_shared (time)|BM_CreateRelease|BM_MakeShared|time|<=|2
madetypes_bench|GetEnumType 1e5 vs 1e3 types (time)|BM_GetEnumType_Library/100000|BM_GetEnumType_Library/1000|time|<=|1.5
madetypes_bench|GetDelegateType 1e5 vs 1e3 types (time)|BM_GetDelegateType_Library/100000|BM_GetDelegateType_Library/1000|time|<=|1.5
lexer_bench|lexer vs string_view tokenizer|BM_Lexer/ident:0|BM_StringViewTokenizer|rate|>=|0.5
lexer_bench|lexer, identifier texts, vs tokenizer|BM_Lexer/ident:1|BM_StringViewTokenizer|rate|>=|0.5
format_bench|AppendInt into a String with room (time)|BM_AppendInt_StringWithRoom/value:4|BM_AppendInt_ToCharsStdString/value:4|time|<=|2
conversions_bench|Data::Convert Int32 to String (time)|BM_DataConvert_Int32ToString|BM_ToChars_Int32|time|<=|4
errors_bench|IllegalArgumentError vs make_shared (time)|BM_Error_IllegalArgumentWithMessage/0|BM_Peer_SharedRuntimeError|time|<=|2
strings_encoding_bench|SetCString Latin-1 64 KB, GB/s|BM_SetCString_Utf8/1/65536|-|gbps|>=|1.0
strings_encoding_bench|SetCString CJK 64 KB, GB/s|BM_SetCString_Utf8/2/65536|-|gbps|>=|1.0
strings_encoding_bench|SetCString emoji 64 KB, GB/s|BM_SetCString_Utf8/3/65536|-|gbps|>=|1.0
strings_encoding_bench|SetCString Latin-1 64 KB vs ICU|BM_SetCString_Utf8/1/65536|BM_Decode_IcuFromUtf8/1/65536|rate|>=|1.0
strings_encoding_bench|SetCString CJK 64 KB vs ICU|BM_SetCString_Utf8/2/65536|BM_Decode_IcuFromUtf8/2/65536|rate|>=|1.0
strings_encoding_bench|SetCString emoji 64 KB vs ICU|BM_SetCString_Utf8/3/65536|BM_Decode_IcuFromUtf8/3/65536|rate|>=|1.0
# The services: condition variable objects and the resource cache.
services_bench|CV ping-pong vs absl::CondVar|PingPong_Ours/iterations:100000/real_time|PingPong_Absl/iterations:100000/real_time|rate|>=|1.0
services_bench|CV ping-pong vs std::condition_variable|PingPong_Ours/iterations:100000/real_time|PingPong_Std/iterations:100000/real_time|rate|>=|1.0
services_bench|cache hit 1 thread vs tbb lru cache|CacheHit_Ours/real_time/threads:1|CacheHit_TbbLru/real_time/threads:1|rate|>=|1.0
services_bench|cache hit 8 threads vs tbb lru cache|CacheHit_Ours/real_time/threads:8|CacheHit_TbbLru/real_time/threads:8|rate|>=|1.0
# Profiles: files, event order, reports.
profile_files_bench|save profile vs raw fwrite floor|BM_SaveProfile/real_time|BM_SaveRawFwrite/real_time|rate|>=|0.5
profile_files_bench|load profile vs raw fread floor|BM_LoadProfile/real_time|BM_LoadRawFread/real_time|rate|>=|0.5
profile_files_bench|FixEventOrder reversed vs stable_sort|BM_FixEventOrder/0|BM_StdStableSort/0|rate|>=|1.0
profile_files_bench|FixEventOrder reversed vs spinsort|BM_FixEventOrder/0|BM_BoostSpinsort/0|rate|>=|1.0
profile_files_bench|FixEventOrder shuffled vs stable_sort|BM_FixEventOrder/1|BM_StdStableSort/1|rate|>=|1.0
profile_files_bench|FixEventOrder shuffled vs spinsort|BM_FixEventOrder/1|BM_BoostSpinsort/1|rate|>=|1.0
profile_reports_bench|profile reports vs fmt + fwrite|BM_ProfileReports_Zelvo|BM_ProfileReports_FmtFwrite|rate|>=|1.0
# System services.
system_bench|SetCurrentError+GetLastError vs thread_local|BM_System_SetCurrentErrorAndGetLastError|BM_Peer_ThreadLocalCountedPointer|rate|>=|1.0
system_bench|unique hash 16 B vs XXH3_128bits|BM_System_UniqueHash/16|BM_Peer_Xxh3_128/16|rate|>=|1.0
system_bench|unique hash 4 KiB vs XXH3_128bits|BM_System_UniqueHash/4096|BM_Peer_Xxh3_128/4096|rate|>=|1.0
system_bench|console line into log vs fputs+fflush|BM_System_ConsoleLineIntoLogFile|BM_Peer_FputsFflush|rate|>=|1.0
system_misc_bench|time text vs fmt::format|BM_TimeText_Ours|BM_TimeText_Fmt|rate|>=|1.0
system_misc_bench|time text vs snprintf|BM_TimeText_Ours|BM_TimeText_Snprintf|rate|>=|1.0
system_misc_bench|UUID text vs libuuid|BM_UuidText_Ours|BM_UuidText_Libuuid|rate|>=|1.0
system_misc_bench|UUID text vs getrandom + hex|BM_UuidText_Ours|BM_UuidText_GetrandomHex|rate|>=|1.0
# Urls.
url_bench|SetUrl+GetUrl vs uriparser (time)|BM_Url_SetUrlGetUrl|BM_Uriparser_ParseToString|time|<=|1.0
url_bench|GetUrlEncoded vs uriEscapeA (time)|BM_Url_GetUrlEncoded|BM_Uriparser_Escape|time|<=|1.0
url_bench|handler lookup 1 thread vs locked std map|BM_Url_GetHandlerForScheme/threads:1|BM_StdUnorderedMap_LockedLookup/threads:1|rate|>=|1.0
url_bench|handler lookup 1 thread vs locked absl map|BM_Url_GetHandlerForScheme/threads:1|BM_AbslFlatHashMap_LockedLookup/threads:1|rate|>=|1.0
url_bench|handler lookup 8 threads vs locked std map|BM_Url_GetHandlerForScheme/threads:8|BM_StdUnorderedMap_LockedLookup/threads:8|rate|>=|1.0
url_bench|handler lookup 8 threads vs locked absl map|BM_Url_GetHandlerForScheme/threads:8|BM_AbslFlatHashMap_LockedLookup/threads:8|rate|>=|1.0
# File streams.
fileio_bench|read 4 KiB vs ifstream|BM_Read_Zelvo/4096/iterations:5|BM_Read_Ifstream/4096/iterations:5|rate|>=|1.0
fileio_bench|read 1 MiB vs ifstream|BM_Read_Zelvo/1048576/iterations:5|BM_Read_Ifstream/1048576/iterations:5|rate|>=|1.0
fileio_bench|read 1 MiB vs read(2) (time)|BM_Read_Zelvo/1048576/iterations:5|BM_Read_Posix/1048576/iterations:5|time|<=|1.1
fileio_bench|write 4 KiB vs ofstream|BM_Write_Zelvo/4096/iterations:5|BM_Write_Ofstream/4096/iterations:5|rate|>=|1.0
fileio_bench|write 1 MiB vs ofstream|BM_Write_Zelvo/1048576/iterations:5|BM_Write_Ofstream/1048576/iterations:5|rate|>=|1.0
fileio_bench|write 1 MiB vs write(2) (time)|BM_Write_Zelvo/1048576/iterations:5|BM_Write_Posix/1048576/iterations:5|time|<=|1.1
fileio_bench|16-byte ReadEOS vs fread|BM_SmallRead_Zelvo/iterations:5|BM_SmallRead_Fread/iterations:5|rate|>=|1.0
# Folder walks.
browse_bench|names-only walk vs std::filesystem|BM_NamesOnly_Zelvo|BM_NamesOnly_StdFilesystem|rate|>=|1.0
browse_bench|names-only walk vs readdir floor (time)|BM_NamesOnly_Zelvo|BM_NamesOnly_Readdir|time|<=|1.5
browse_bench|name+flags+size walk vs std::filesystem|BM_KindAndSize_Zelvo|BM_KindAndSize_StdFilesystem|rate|>=|1.0
# Processes and pipes.
process_bench|1 GiB through pipe:/// vs pipe2 pair|BM_Pipe_StreamPair1GiB/iterations:3/real_time|BM_Pipe_PlainPair1GiB/iterations:3/real_time|rate|>=|0.95
process_bench|start to finished vs libuv spawn (time)|BM_Process_StartToFinishedNotification/real_time|BM_Process_LibuvSpawnExitCallback/real_time|time|<=|1.0
# The units' cache.
units_cache_bench|FindOrCreateUrl 1 thread vs absl+mutex (time)|BM_FindOrCreateUrl_Cached/real_time/threads:1|BM_FindOrCreateUrl_AbslMapMutex/real_time/threads:1|time|<=|1.0
units_cache_bench|FindOrCreateUrl 8 threads vs absl+mutex|BM_FindOrCreateUrl_Cached/real_time/threads:8|BM_FindOrCreateUrl_AbslMapMutex/real_time/threads:8|rate|>=|1.0
units_cache_bench|GetUnits under additions vs atomic shared_ptr (time)|BM_GetUnits_UnderAdditions/real_time/threads:8|BM_GetUnits_AtomicSharedPtrLoad/real_time/threads:8|time|<=|1.0
# Start-up and the main thread's wake.
startup_bench|tollivant start-up median, ms|BM_TollivantDefault/iterations:1/repeats:30/real_time|-|ms|<=|20
startup_bench|tollivant, no arguments, median of 20 runs, ms|BM_TollivantNoArguments/iterations:1/repeats:20/real_time|-|ms|<|12
runloop_bench|main-thread wake vs libuv (time)|MainWake_Ours/real_time|MainWake_Libuv/real_time|time|<=|1.0
# The configuration database: lookups, CRC-32C, its start and the file parse.
config_bench|config lookup hit 300 vs absl|FindHit/zelvo/300|FindHit/absl_flat_hash_map/300|rate|>=|1.0
config_bench|config lookup hit 300 vs sorted vector|FindHit/zelvo/300|FindHit/sorted_vector/300|rate|>=|1.0
config_bench|Crc32c 16 B vs ISA-L|Crc32c/zelvo_hardware/16|Crc32c/isa-l/16|rate|>=|1.0
config_bench|Crc32c 64 B vs ISA-L|Crc32c/zelvo_hardware/64|Crc32c/isa-l/64|rate|>=|1.0
config_bench|Crc32c 4 KB vs ISA-L|Crc32c/zelvo_hardware/4096|Crc32c/isa-l/4096|rate|>=|0.67
config_bench|InitConfigurationDatabase, ms|InitConfigurationDatabase/zelvo|-|ms|<=|1
config_bench|parse 1 MB vs Boost ini_parser|ParseFile1MB/zelvo|ParseFile1MB/boost_ini_parser|rate|>=|1.0
# The application object: cached folders and the control-character pass.
application_bench|PrivateGetUrl RESOURCE_DIR vs path copy|BM_GetUrlResource|BM_PathCopy|rate|>=|1.0
application_bench|PrivateGetUrl PREFS_DIR vs path copy|BM_GetUrlPrefs|BM_PathCopy|rate|>=|1.0
application_bench|RemoveControlCharacters 1 KB 1% vs erase_if|BM_RemoveControlCharacters/1024/1|BM_EraseIf/1024/1|rate|>=|1.0
application_bench|RemoveControlCharacters 1 KB 50% vs erase_if|BM_RemoveControlCharacters/1024/50|BM_EraseIf/1024/50|rate|>=|1.0
application_bench|RemoveControlCharacters 64 KB 1% vs erase_if|BM_RemoveControlCharacters/65536/1|BM_EraseIf/65536/1|rate|>=|1.0
application_bench|RemoveControlCharacters 64 KB 50% vs erase_if|BM_RemoveControlCharacters/65536/50|BM_EraseIf/65536/50|rate|>=|1.0
application_bench|PrivateConvertWholeBuffer UTF-8 1 MB ASCII vs codecvt_utf8_utf16|BM_ConvertWholeBuffer/0|BM_CodecvtUtf8Utf16/0|rate|>=|1.0
application_bench|PrivateConvertWholeBuffer UTF-8 1 MB CJK vs codecvt_utf8_utf16|BM_ConvertWholeBuffer/1|BM_CodecvtUtf8Utf16/1|rate|>=|1.0
# Module libraries: discovery, loading and the ELF reader.
module_discovery_bench|module discovery vs nftw (time)|BM_FindModuleFiles|BM_Nftw|time|<=|1.0
module_discovery_bench|LoadDll + release vs dlopen (time)|BM_LoadDllAndRelease|BM_DlopenNow|time|<=|1.1
module_discovery_bench|ELF reader, fixture, vs unchecked (time)|BM_BoundedElfReader/fixture|BM_UncheckedElfWalk/fixture|time|<=|1.2
module_discovery_bench|ELF reader, libstdc++, vs unchecked (time)|BM_BoundedElfReader/libstdcxx|BM_UncheckedElfWalk/libstdcxx|time|<=|1.2
# The main-thread message loop: its wake and its timers.
mainthread_bench|main-thread loop wake vs self-pipe poll|MainWake_Ours/real_time|MainWake_SelfPipePoll/real_time|rate|>=|1.0
mainthread_bench|main-thread loop wake vs libuv|MainWake_Ours/real_time|MainWake_Libuv/real_time|rate|>=|1.0
mainthread_bench|timers, 1 live, vs priority_queue|Timers_Ours/1|Timers_StdPriorityQueue/1|rate|>=|1.0
mainthread_bench|timers, 1 live, vs libuv|Timers_Ours/1|Timers_Libuv/1|rate|>=|1.0
mainthread_bench|timers, 100 live, vs priority_queue|Timers_Ours/100|Timers_StdPriorityQueue/100|rate|>=|1.0
mainthread_bench|timers, 100 live, vs libuv|Timers_Ours/100|Timers_Libuv/100|rate|>=|1.0
mainthread_bench|timers, 10000 live, vs priority_queue|Timers_Ours/10000|Timers_StdPriorityQueue/10000|rate|>=|1.0
mainthread_bench|timers, 10000 live, vs libuv|Timers_Ours/10000|Timers_Libuv/10000|rate|>=|1.0
# Memory: the debug memory model's churn at most 10 times the time of the release model (3 to 10 times is the
# accepted cost of its checks; a larger factor needs its reason written down). bench/combining_lock.cpp reports its
# ratios against Spinlock and std::mutex without a goal, so it has no line here.
debug_alloc|debug model churn 1 thread vs release (time)|churn/debug/real_time/threads:1|churn/release/real_time/threads:1|time|<=|10
debug_alloc|debug model churn 8 threads vs release (time)|churn/debug/real_time/threads:8|churn/release/real_time/threads:8|time|<=|10
# The job system beside oneTBB, at 4 workers and at one per core: fork-join fib(30) (one job class) against
# tbb::task_group, one job spawned and waited for against task_group::run + wait (which runs it on the caller), 10^5
# empty jobs from one thread and from every worker, job groups against tbb::parallel_for and tbb::task_group, and the
# wake latency of a sleeping worker (oneTBB's latency / ours).
jobs_bench|fib(30) cutoff 16, 4 workers, vs task_group|Fib_Ours/4/cutoff16/4/16/real_time|Fib_Tbb/4/cutoff16/4/16/real_time|rate|>=|1.0
jobs_bench|fib(30) cutoff 10, 4 workers, vs task_group|Fib_Ours/4/cutoff10/4/10/real_time|Fib_Tbb/4/cutoff10/4/10/real_time|rate|>=|1.0
jobs_bench|fib(30) cutoff 16, @cores@ workers, vs task_group|Fib_Ours/@cores@/cutoff16/@cores@/16/real_time|Fib_Tbb/@cores@/cutoff16/@cores@/16/real_time|rate|>=|1.0
jobs_bench|fib(30) cutoff 10, @cores@ workers, vs task_group|Fib_Ours/@cores@/cutoff10/@cores@/10/real_time|Fib_Tbb/@cores@/cutoff10/@cores@/10/real_time|rate|>=|1.0
jobs_bench|spawn + wait, 4 workers, vs run + wait (time)|SpawnOne_Ours/4/4/real_time|SpawnOne_Tbb/4/4/real_time|time|<=|2
jobs_bench|spawn + wait, @cores@ workers, vs run + wait (time)|SpawnOne_Ours/@cores@/@cores@/real_time|SpawnOne_Tbb/@cores@/@cores@/real_time|time|<=|2
jobs_bench|1e5 empty jobs, one thread, 4 workers, vs TBB|Empty_Ours_OneThread/4/4/real_time|Empty_Tbb_OneThread/4/4/real_time|rate|>=|1.0
jobs_bench|1e5 empty jobs, one thread, @cores@ workers, vs TBB|Empty_Ours_OneThread/@cores@/@cores@/real_time|Empty_Tbb_OneThread/@cores@/@cores@/real_time|rate|>=|1.0
jobs_bench|1e5 empty jobs, all workers, 4 workers, vs TBB|Empty_Ours_AllWorkers/4/4/real_time|Empty_Tbb_AllWorkers/4/4/real_time|rate|>=|1.0
jobs_bench|1e5 empty jobs, all workers, @cores@ workers, vs TBB|Empty_Ours_AllWorkers/@cores@/@cores@/real_time|Empty_Tbb_AllWorkers/@cores@/@cores@/real_time|rate|>=|1.0
jobs_bench|wake latency median, 4 workers, vs TBB|Latency_Ours/4/4/iterations:1/real_time|Latency_Tbb/4/4/iterations:1/real_time|counter:median_us|>=|1.0
jobs_bench|wake latency p99, 4 workers, vs TBB|Latency_Ours/4/4/iterations:1/real_time|Latency_Tbb/4/4/iterations:1/real_time|counter:p99_us|>=|1.0
jobs_bench|wake latency median, @cores@ workers, vs TBB|Latency_Ours/@cores@/@cores@/iterations:1/real_time|Latency_Tbb/@cores@/@cores@/iterations:1/real_time|counter:median_us|>=|1.0
jobs_bench|wake latency p99, @cores@ workers, vs TBB|Latency_Ours/@cores@/@cores@/iterations:1/real_time|Latency_Tbb/@cores@/@cores@/iterations:1/real_time|counter:p99_us|>=|1.0
groups_bench|group sum 1e5, 4 workers, vs parallel_for|Sum100k_Ours/W:4/real_time|Sum100k_TbbDefault/W:4/real_time|rate|>=|1.0
groups_bench|group sum 1e5, @cores@ workers, vs parallel_for|Sum100k_Ours/W:@cores@/real_time|Sum100k_TbbDefault/W:@cores@/real_time|rate|>=|1.0
groups_bench|group of 8 jobs, @cores@ workers, vs task_group|Group8_Ours/W:@cores@/real_time|Group8_TbbTaskGroup/W:@cores@/real_time|rate|>=|1.0
__GOALS__
