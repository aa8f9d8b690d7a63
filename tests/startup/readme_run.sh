#!/bin/bash
# The README's second command as a new user runs it: the executable started from the source folder, with a fresh
# home, configuration, runtime and temporary folder (the runtime folder exists, as in a session), and the further
# arguments given after the executable (none in the README). It must exit 0 and leave the preference folder with
# "language.prf".
set -u
executable="$1"
shift
folder=$(mktemp -d) || exit 1
trap 'rm -rf "$folder"' EXIT
mkdir -p "$folder/tmp"
mkdir -m 700 "$folder/run"
HOME="$folder" XDG_CONFIG_HOME="$folder/config" XDG_RUNTIME_DIR="$folder/run" TMPDIR="$folder/tmp" "$executable" "$@"
status=$?
if [ "$status" -ne 0 ]; then
  echo "exit status $status" >&2
  exit 1
fi
# The preference folder of the installation: "Zelvo/<start-up folder name>_<checksum of its path>".
if [ "$(cat "$folder"/config/Zelvo/*/language.prf 2>/dev/null)" != "en-US" ]; then
  echo "no language.prf with en-US in $folder/config/Zelvo/*" >&2
  exit 1
fi
