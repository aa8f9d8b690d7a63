#!/bin/bash
# The execution jobs in a whole run of the executable, beside its run loop: with g_writeAPISummary=2 both summary
# files appear in $HOME/Documents with the same lines and the two "Writing API summary to" lines are printed; the
# version printout asked with g_printModuleVersionInfo=list prints nothing while no description database is there.
set -u
executable="$1"
folder=$(mktemp -d) || exit 1
trap 'rm -rf "$folder"' EXIT
mkdir -p "$folder/tmp" "$folder/Documents"
mkdir -m 700 "$folder/run"
# Each run's output is kept for the checks and shown, so that the test's own output checks see it too.
run() {
  HOME="$folder" XDG_CONFIG_HOME="$folder/config" XDG_RUNTIME_DIR="$folder/run" TMPDIR="$folder/tmp" \
    XDG_DOCUMENTS_DIR= timeout 60 "$executable" "$@" > "$folder/out.txt" 2>&1
  local status=$?
  cat "$folder/out.txt"
  return $status
}
fail() {
  echo "$1" >&2
  exit 1
}
run g_writeAPISummary=2 g_printModuleVersionInfo=list || fail "exit status $?"
first="$folder/Documents/apisummary_2026.1.0.txt"
second="$folder/Documents/apisummary_2026.1.0_X.txt"
[ -f "$first" ] && [ -f "$second" ] || fail "no summary files in $folder/Documents"
[ "$(head -n 1 "$first")" = "API summary of version 2026.1.0" ] || fail "header: $(head -n 1 "$first")"
cmp -s "$first" "$second" || fail "the two files differ"
[ "$(grep -c "^Writing API summary to file://$folder/Documents/apisummary_2026.1.0" "$folder/out.txt")" = 2 ] ||
  fail "the writing lines are missing"
grep -q "Module Information:" "$folder/out.txt" && fail "a printout without description"
rm -f "$first" "$second"
run g_writeAPISummary=0 || fail "exit status $?"
[ -z "$(ls -A "$folder/Documents")" ] || fail "files written with g_writeAPISummary=0"
grep -q "Writing API summary" "$folder/out.txt" && fail "a writing line with g_writeAPISummary=0"
exit 0
