#!/bin/sh
# Installs the Debian packages of tools/packages.txt that are missing.
#   tools/install-packages.sh [--list FILE] [build|test]
# build: what building and running the commands needs (make demo); test
# (the default): that and what the tests need (make test, .ci/run). Says
# what it installs, through sudo when not run as root, and does nothing,
# silently, when every package is there. APT_GET and SUDO name other
# commands for apt-get and sudo (the tests use recorders).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
list="$here/packages.txt"
if [ "${1:-}" = "--list" ]; then
    [ $# -ge 2 ] || { echo "install-packages: --list needs a file" >&2; exit 2; }
    list=$2
    shift 2
fi
want=${1:-test}
case "$want" in
build | test) ;;
*) echo "install-packages: unknown set '$want' (build or test)" >&2; exit 2 ;;
esac
[ -r "$list" ] || { echo "install-packages: cannot read $list" >&2; exit 2; }

missing=""
while read -r package need _; do
    case "$package" in '' | '#'*) continue ;; esac
    if [ "$want" = build ] && [ "$need" != build ]; then continue; fi
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing="$missing $package"
done <"$list"
[ -n "$missing" ] || exit 0

apt_get=${APT_GET:-apt-get}
if [ "$(id -u)" -eq 0 ]; then
    sudo=""
else
    sudo=${SUDO:-sudo}
    if ! command -v "$sudo" >/dev/null 2>&1; then
        echo "install-packages: missing:$missing; run this as root or install sudo" >&2
        exit 1
    fi
fi
echo "install-packages: installing$missing"
# shellcheck disable=SC2086 # $sudo is empty or one word; $missing is a word list
$sudo env DEBIAN_FRONTEND=noninteractive "$apt_get" update
# shellcheck disable=SC2086
$sudo env DEBIAN_FRONTEND=noninteractive "$apt_get" install -y --no-install-recommends $missing
