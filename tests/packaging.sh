#!/usr/bin/env bash
# How KEMBRILO reaches a machine: the package installer, make install and
# make uninstall, the Debian package, the manual pages and the completion.
#   tests/packaging.sh CHECK SOURCE-DIR BUILD-DIR
# CHECK is one of packages, install, deb, man, completion, demo. Each check prints
# what failed and exits 1, or exits 0.
set -euo pipefail

check=$1
src=$(cd "$2" && pwd)
build=$(cd "$3" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kembrilo-packaging.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
    [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}
# expect_has WHAT NEEDLE HAYSTACK
expect_has() {
    [[ $3 == *"$2"* ]] || fail "$1: [$2] not in [$3]"
}

# A recorder in place of apt-get (and of sudo): it appends its arguments to
# $scratch/log, as the user it ran as, and fails an install when told to.
make_recorders() {
    cat >"$scratch/apt-get" <<EOF
#!/bin/sh
echo "apt-get \$*" >>"$scratch/log"
[ "\$1" != install ] || [ -z "\${FAIL_INSTALL:-}" ] || exit 100
EOF
    cat >"$scratch/sudo" <<EOF
#!/bin/sh
echo "sudo as \$(id -u)" >>"$scratch/log"
exec "\$@"
EOF
    chmod 755 "$scratch" "$scratch/apt-get" "$scratch/sudo"
    # An installed package and one that no machine has.
    printf '%s\n' '# a list' 'coreutils build' 'kembrilo-test-missing-package test  # needed' \
        >"$scratch/list"
    chmod 644 "$scratch/list"
}

check_packages() {
    make_recorders
    local script="$src/tools/install-packages.sh" out status
    # Each case: the set, whether apt-get is to fail, the log and the exit.
    local -a cases=(
        "test||apt-get update;apt-get install -y --no-install-recommends kembrilo-test-missing-package|0"
        "build|||0"
        "test|yes|apt-get update;apt-get install -y --no-install-recommends kembrilo-test-missing-package|100"
    )
    local c want failing log_want exit_want
    for c in "${cases[@]}"; do
        IFS='|' read -r want failing log_want exit_want <<<"$c"
        : >"$scratch/log"
        status=0
        out=$(FAIL_INSTALL=$failing APT_GET="$scratch/apt-get" SUDO="$scratch/sudo" \
            "$script" --list "$scratch/list" "$want" 2>&1) || status=$?
        expect_eq "set $want (apt-get failing: ${failing:-no}): exit" "$exit_want" "$status"
        # The recorder's lines, without sudo's when running as root.
        expect_eq "set $want: commands run" "$log_want" \
            "$(grep -v '^sudo' "$scratch/log" | paste -sd ';')"
        if [ -z "$log_want" ]; then
            expect_eq "set $want: says nothing when all is there" "" "$out"
        else
            expect_has "set $want: says what it installs" \
                "installing kembrilo-test-missing-package" "$out"
        fi
    done
    # Not root: the same through sudo, as the user who ran it.
    : >"$scratch/log"
    local as_user=() uid
    uid=$(id -u)
    if [ "$uid" -eq 0 ]; then
        as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        uid=65534
    fi
    # Where another user can run it.
    cp "$script" "$scratch/install-packages.sh"
    script="$scratch/install-packages.sh"
    chmod 666 "$scratch/log"
    status=0
    "${as_user[@]}" env APT_GET="$scratch/apt-get" SUDO="$scratch/sudo" \
        "$script" --list "$scratch/list" test >/dev/null 2>&1 || status=$?
    expect_eq "not root: exit" 0 "$status"
    expect_eq "not root: through sudo" "sudo as $uid;apt-get update;sudo as $uid;apt-get install -y --no-install-recommends kembrilo-test-missing-package" \
        "$(paste -sd ';' "$scratch/log")"
    # Not root and no sudo: a clear refusal, nothing run.
    : >"$scratch/log"
    status=0
    out=$("${as_user[@]}" env APT_GET="$scratch/apt-get" SUDO="$scratch/no-sudo" \
        "$script" --list "$scratch/list" test 2>&1) || status=$?
    expect_eq "no sudo: exit" 1 "$status"
    expect_has "no sudo: says why" "run this as root or install sudo" "$out"
    expect_eq "no sudo: nothing run" "" "$(cat "$scratch/log")"
}

check_install() {
    local dest="$scratch/dest" prefix=/usr/local
    # The record of a developer's own make install from this build is put
    # back afterwards, so that their make uninstall still works.
    local kept
    for kept in installed.txt install_manifest.txt; do
        [ ! -f "$build/$kept" ] || cp -p "$build/$kept" "$scratch/$kept"
    done
    trap 'for kept in installed.txt install_manifest.txt; do
              if [ -f "$scratch/$kept" ]; then cp -p "$scratch/$kept" "$build/$kept"
              else rm -f "$build/$kept"; fi
          done; rm -rf "$scratch"' EXIT
    # A directory and a file that were there before: they stay.
    mkdir -p "$dest$prefix/bin"
    echo other >"$dest$prefix/bin/other"
    make -s -C "$src" install BUILD="$build" DESTDIR="$dest" PREFIX="$prefix" JOBS=2 >/dev/null
    local f
    for f in bin/kembrilo bin/kembrilo-export share/man/man1/kembrilo.1.gz \
        share/man/man1/kembrilo-export.1.gz share/bash-completion/completions/kembrilo-export \
        share/bash-completion/completions/kembrilo \
        share/doc/kembrilo/copyright; do
        [ -f "$dest$prefix/$f" ] || fail "install: $prefix/$f missing"
    done
    for f in kembrilo kembrilo-export; do
        expect_has "install: $f stripped" ", stripped" "$(file -b "$dest$prefix/bin/$f")"
        expect_eq "install: $f runs" "$f 1.0.0" "$("$dest$prefix/bin/$f" --version)"
    done
    make -s -C "$src" uninstall BUILD="$build" DESTDIR="$dest" PREFIX="$prefix" >/dev/null
    expect_eq "uninstall: what is left" "$dest$prefix/bin/other" \
        "$(find "$dest" -mindepth 1 -not -type d)"
    expect_eq "uninstall: the directories left" "$dest/usr $dest$prefix $dest$prefix/bin" \
        "$(find "$dest" -mindepth 1 -type d | sort | paste -sd ' ')"
    # Into a tree of its own: nothing at all is left.
    make -s -C "$src" install BUILD="$build" DESTDIR="$scratch/empty" JOBS=2 >/dev/null
    make -s -C "$src" uninstall BUILD="$build" DESTDIR="$scratch/empty" >/dev/null
    expect_eq "uninstall into its own tree" "" "$(find "$scratch/empty" -mindepth 1)"
}

check_deb() {
    make -s -C "$src" deb DEB_BUILD="$build/deb" JOBS=2 >"$scratch/make.log" 2>&1 ||
        { cat "$scratch/make.log" >&2; fail "make deb"; return; }
    local deb
    deb=$(ls "$build"/deb/kembrilo_*.deb)
    local info
    info=$(dpkg-deb --info "$deb")
    local depends recommends
    depends=$(dpkg-deb --field "$deb" Depends)
    recommends=$(dpkg-deb --field "$deb" Recommends)
    local lib
    for lib in libc6 libncursesw6 libstdc++6; do
        expect_has "deb: Depends" "$lib (>=" "$depends"
    done
    [[ $depends != *libcups* ]] || fail "deb: libcups is in Depends: $depends"
    expect_has "deb: Recommends" "libcups2" "$recommends"
    expect_has "deb: Section" "Section: utils" "$info"
    expect_eq "deb: Package" kembrilo "$(dpkg-deb --field "$deb" Package)"
    local contents
    contents=$(dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }')
    local entry
    for entry in "-rwxr-xr-x root/root ./usr/bin/kembrilo" \
        "-rwxr-xr-x root/root ./usr/bin/kembrilo-export" \
        "-rw-r--r-- root/root ./usr/share/man/man1/kembrilo.1.gz" \
        "-rw-r--r-- root/root ./usr/share/man/man1/kembrilo-export.1.gz" \
        "-rw-r--r-- root/root ./usr/share/bash-completion/completions/kembrilo-export" \
        "-rw-r--r-- root/root ./usr/share/bash-completion/completions/kembrilo" \
        "-rw-r--r-- root/root ./usr/share/doc/kembrilo/copyright" \
        "-rw-r--r-- root/root ./usr/share/doc/kembrilo/changelog.gz"; do
        expect_has "deb: contents" "$entry" "$contents"
    done
    [[ $contents != *genusers* ]] || fail "deb: the test data generator is in the package"
    # Lintian: no error, warning or informational tag.
    local tags
    tags=$(lintian -I --no-tag-display-limit "$deb" 2>/dev/null | grep -E '^[EWI]: ' || true)
    expect_eq "deb: lintian tags" "" "$tags"

    if [ "$(id -u)" -ne 0 ]; then
        echo "deb: not root, so the package is not installed"
        return
    fi
    # Its dependencies are met here, version for version.
    local dep name relation version have
    while read -r dep; do
        read -r name relation version <<<"${dep//[()]/}"
        have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null || true)
        [ -n "$have" ] || { fail "deb: $name not installed here"; continue; }
        [ -z "$relation" ] || dpkg --compare-versions "$have" "$relation" "$version" ||
            fail "deb: $name $have does not satisfy $relation $version"
    done < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//')
    # Installed and removed by dpkg in a root of its own, so that the test
    # never changes the machine's packages.
    local root="$scratch/root"
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    : >"$root/var/lib/dpkg/status"
    # (It says that the dependencies are missing in that root; they were
    # checked against this machine above.)
    dpkg --root="$root" --force-depends --log=/dev/null -i "$deb" >"$scratch/dpkg.log" 2>&1 ||
        { cat "$scratch/dpkg.log" >&2; fail "deb: dpkg -i"; return; }
    expect_eq "deb: installed kembrilo --version" "kembrilo 1.0.0" "$("$root/usr/bin/kembrilo" --version)"
    expect_eq "deb: dpkg status" "install ok installed" \
        "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' kembrilo)"
    dpkg --root="$root" --log=/dev/null -r kembrilo >/dev/null || fail "deb: dpkg -r"
    expect_eq "deb: left after dpkg -r" "" "$(find "$root" -mindepth 1 -not -path "$root/var*")"
}

check_man() {
    local page warnings
    for page in kembrilo.1 kembrilo-export.1; do
        warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$src/man/$page" 2>&1 >/dev/null)
        expect_eq "man $page: warnings" "" "$warnings"
        # The page as installed, compressed.
        [ "$(MANWIDTH=80 man -l "$build/packaging/$page.gz" 2>/dev/null | wc -l)" -gt 20 ] ||
            fail "man $page.gz does not render"
    done
}

# The completion of the line's command as bash loads it, asked for the words
# after `line`.
complete_words() {
    local line=$1 command=${1%% *}
    bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        source "$1"
        PATH="$2:$PATH"
        COMP_LINE=$3
        COMP_POINT=${#COMP_LINE}
        read -ra COMP_WORDS <<<"$COMP_LINE"
        [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        "$(complete -p "$4" | sed "s/.*-F \([^ ]*\) .*/\1/")" "$4" \
            "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " "
    ' _ "$src/packaging/$command.bash-completion" "$build" "$line" "$command" 2>/dev/null
}

check_completion() {
    local -a cases=(
        "kembrilo-export --format |csv envelopes jsonl labels letters tsv vcard xlsx"
        "kembrilo-export --paper |a4 letter"
        "kembrilo-export --sheet L|L7160 L7163"
        "kembrilo-export --envelope |10 C5 C6 DL"
        "kembrilo-export --unique |address person"
        "kembrilo-export --sort |name none zip"
        "kembrilo-export --encoding |cp437 utf-8"
        "kembrilo-export --fields name,ci|name,city"
        "kembrilo-export --fields name,city,c|name,city,comments name,city,company name,city,computer_type name,city,country"
        "kembrilo-export --ver|--version"
        "kembrilo-export --h|--help --home --home-country"
        "kembrilo --|--help --home --version"
        "kembrilo --home $src/packa|$src/packaging"
    )
    local c line want
    for c in "${cases[@]}"; do
        IFS='|' read -r line want <<<"$c"
        expect_eq "completion of [$line]" "$want" "$(complete_words "$line")"
    done
    # The lists are what the command takes: every value is accepted, and the
    # fields are exactly those its help names.
    local lists
    lists=$(bash -c 'source "$1"
        echo $_kembrilo_export_formats"|"$_kembrilo_export_fields"|"$_kembrilo_export_sorts"|"$_kembrilo_export_encodings' \
        _ "$src/packaging/kembrilo-export.bash-completion")
    local formats fields sorts encodings value
    IFS='|' read -r formats fields sorts encodings <<<"$lists"
    printf '' >"$scratch/none.dat"
    printf 'Dear {given},\n' >"$scratch/letter.txt"
    for value in $formats; do
        # Labels, envelopes and letters print the address block: no --fields.
        local letter=()
        [ "$value" = letters ] && letter=(--template "$scratch/letter.txt")
        "$build/kembrilo-export" --format "$value" "${letter[@]}" "$scratch/none.dat" \
            >/dev/null || fail "completion: format $value refused"
    done
    for value in $(bash -c 'source "$1"; echo $_kembrilo_export_papers' _ \
        "$src/packaging/kembrilo-export.bash-completion"); do
        "$build/kembrilo-export" --format letters --template "$scratch/letter.txt" \
            --paper "$value" "$scratch/none.dat" >/dev/null || fail "completion: paper $value refused"
    done
    local value_lists
    value_lists=$(bash -c 'source "$1"
        echo "--sheet" $_kembrilo_export_sheets"|--envelope" $_kembrilo_export_envelopes"|--unique" $_kembrilo_export_uniques' \
        _ "$src/packaging/kembrilo-export.bash-completion")
    local option_values option
    while IFS= read -r -d '|' option_values || [ -n "$option_values" ]; do
        set -- $option_values
        option=$1
        shift
        # Each option with a format it shapes.
        local format=labels
        [ "$option" = --envelope ] && format=envelopes
        for value in "$@"; do
            "$build/kembrilo-export" --format $format "$option" "$value" -o "$scratch/out" \
                "$scratch/none.dat" >/dev/null 2>&1 ||
                fail "completion: $option $value refused"
        done
    done <<<"$value_lists"
    for value in $sorts; do
        "$build/kembrilo-export" --fields name --sort "$value" "$scratch/none.dat" >/dev/null ||
            fail "completion: sort $value refused"
    done
    for value in $encodings; do
        "$build/kembrilo-export" --fields name --encoding "$value" "$scratch/none.dat" >/dev/null ||
            fail "completion: encoding $value refused"
    done
    local help_fields
    help_fields=$("$build/kembrilo-export" --help |
        sed -n '/Fields:/,/^  -/p' | sed '$d' | tr -d '\n' | sed 's/.*Fields://; s/[ ,]\+/ /g; s/^ //; s/ $//')
    expect_eq "completion: the fields of --help" "$help_fields" "$fields"
}

# make demo builds the two commands and the sample-data generator, and
# nothing of the tests: what those targets are made from holds no test source.
check_demo() {
    local plan targets inputs
    plan=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n -C "$src" demo BUILD="$build" 2>&1)
    targets=$(sed -n "s|^cmake --build $build .*--target \(.*\)\$|\1|p" <<<"$plan")
    expect_eq "demo: the targets it builds" "kembrilo kembrilo-export genusers" "$targets"
    inputs=$(ninja -C "$build" -t inputs $targets)
    expect_has "demo: builds the program" "src/main.cpp" "$inputs"
    [[ $inputs != *tests/* ]] || fail "demo: builds test sources: $(grep tests/ <<<"$inputs" | head -3)"
}

case "$check" in
packages | install | deb | man | completion | demo) "check_$check" ;;
*)
    echo "packaging.sh: unknown check $check" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ]
