#!/bin/sh
# Prepares a demo directory with sample data and starts the program in it.
#   tools/demo.sh BUILD-DIR
# demo/data/ALLUSERS.DAT: a generated user file (the same users every time);
# demo/KEMBRILO.DEF: the default settings with the user file's directory set
# to the absolute path of demo/data/ (made once: settings saved in the demo
# are kept; remove the demo directory to start again). The program runs with
# --home demo/, so that KEMBRILO.DEF and CAPTURED.* are kept there.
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

# The settings name the data directory by its absolute path, so that the demo
# program works from any current directory. Settings from an earlier demo are
# kept unless they do not name an absolute directory that holds the user file.
stored=""
if [ -f "$demo/KEMBRILO.DEF" ]; then
    stored=$(dd if="$demo/KEMBRILO.DEF" bs=1 skip=64 count=64 2>/dev/null | tr -d '\000')
fi
case "$stored" in
/*) [ -f "${stored}ALLUSERS.DAT" ] || stored="" ;;
*) stored="" ;;
esac
if [ -z "$stored" ]; then
    data="$demo/data/"
    # The setting holds at most 63 characters: a longer path is reached
    # through a link in a private directory of our own.
    if [ ${#data} -gt 63 ]; then
        short=$(mktemp -d "${TMPDIR:-/tmp}/kembrilo-demo.XXXXXX")
        ln -s "$demo/data" "$short/data"
        data="$short/data/"
    fi
    rm -f "$demo/KEMBRILO.DEF"
    "$genusers" --defs "$demo" "$data"
fi

echo "demo: $users users in $demo/data/ALLUSERS.DAT; settings, CAPTURED.DAT and CAPTURED.TXT in $demo/"
cd "$demo"
exec "$program" --home "$demo"
