#!/bin/sh
# make install and make uninstall.
#   tools/install.sh install|uninstall BUILD-DIR DESTDIR PREFIX
# install: cmake --install with stripped binaries, and a record in
# BUILD-DIR/installed.txt of every file it put there and of every directory
# it had to make for them. uninstall: removes those files and then those
# directories that are empty, nothing else, and forgets the record.
set -eu

action=$1
build=$2
destdir=$3
prefix=$4
record="$build/installed.txt"
where="DESTDIR=$destdir PREFIX=$prefix"

case "$action" in
install)
    # A staged install first tells which directories the real one makes.
    stage=$(mktemp -d "${TMPDIR:-/tmp}/kembrilo-stage.XXXXXX")
    trap 'rm -rf "$stage"' EXIT
    DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" --strip >/dev/null
    made=$(mktemp "${TMPDIR:-/tmp}/kembrilo-made.XXXXXX")
    trap 'rm -rf "$stage" "$made"' EXIT
    (cd "$stage" && find . -mindepth 1 -type d | sed 's|^\.||') | while read -r dir; do
        [ -d "$destdir$dir" ] || echo "d $destdir$dir"
    done >"$made"
    # Directories an earlier install from this build made are still ours.
    if [ -f "$record" ] && [ "$(head -n 1 "$record")" = "$where" ]; then
        grep '^d ' "$record" >>"$made" || true
    fi
    DESTDIR="$destdir" cmake --install "$build" --prefix "$prefix" --strip
    {
        echo "$where"
        sort -u "$made"
        # The manifest names the files without DESTDIR, and its last line
        # has no line end.
        awk -v destdir="$destdir" '{ print "f " destdir $0 }' "$build/install_manifest.txt"
    } >"$record"
    ;;
uninstall)
    if [ ! -f "$record" ]; then
        echo "make uninstall: nothing installed from $build (no $record)" >&2
        exit 1
    fi
    if [ "$(head -n 1 "$record")" != "$where" ]; then
        echo "make uninstall: the last make install from $build was to $(head -n 1 "$record")," \
            "not $where" >&2
        exit 1
    fi
    sed -n 's|^f ||p' "$record" | while read -r file; do
        if [ -f "$file" ] || [ -L "$file" ]; then
            echo "-- Removing: $file"
            rm -f "$file"
        fi
    done
    # The deepest first, so that a directory is empty when its turn comes.
    sed -n 's|^d ||p' "$record" | sort -r | while read -r dir; do
        rmdir "$dir" 2>/dev/null || true
    done
    rm -f "$record"
    ;;
*)
    echo "install.sh: install or uninstall" >&2
    exit 2
    ;;
esac
