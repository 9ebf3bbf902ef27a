#!/bin/sh
# Prepares a demo directory with sample data and starts the program in it.
#   tools/demo.sh BUILD-DIR
# demo/data/ALLUSERS.DAT: a generated user file (the same users every time);
# demo/KEMBRILO.DEF: the default settings with the user file's directory set
# to demo/data/ (made once: settings saved in the demo are kept; remove the
# demo directory to start again); demo/kembrilo: a link to the built program,
# so that its home directory, and with it KEMBRILO.DEF and CAPTURED.*, is demo/.
set -eu

users=2500

build=${1:-build}
if [ ! -d "$build" ]; then
    echo "demo.sh: no build directory $build (run make demo)" >&2
    exit 1
fi
build=$(cd "$build" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
program="$build/kembrilo"
genusers="$build/genusers"
for f in "$program" "$genusers"; do
    if [ ! -x "$f" ]; then
        echo "demo.sh: $f is missing (run make demo)" >&2
        exit 1
    fi
done

demo="$root/demo"
mkdir -p "$demo/data"
"$genusers" "$demo/data/ALLUSERS.DAT" "$users"

if [ ! -f "$demo/KEMBRILO.DEF" ]; then
    data="$demo/data/"
    # The setting holds at most 63 characters; the program runs from the demo
    # directory, so the relative path names the same place.
    if [ ${#data} -gt 63 ]; then
        data="data/"
    fi
    "$genusers" --defs "$demo" "$data"
fi

ln -sfn "$program" "$demo/kembrilo"

echo "demo: $users users in $demo/data/ALLUSERS.DAT; settings, CAPTURED.DAT and CAPTURED.TXT in $demo/"
cd "$demo"
exec ./kembrilo
