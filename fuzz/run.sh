#!/bin/sh
# Runs every fuzz target for a bounded time on its own corpus, seeded with a
# settings file and a few users from the sample generator.
# Usage: fuzz/run.sh BUILD_DIR SECONDS
set -eu
build=${1:?build directory}
seconds=${2:-20}
corpus="$build/corpus"
seeds="$build/seeds"
mkdir -p "$seeds"
"$build/genusers" --defs "$seeds" /D/ >/dev/null
"$build/genusers" "$seeds/users" 3 7 >/dev/null
cat "$seeds/KEMBRILO.DEF" "$seeds/users" >"$seeds/defs+users"

status=0
for target in fuzz_search fuzz_output fuzz_settings; do
    mkdir -p "$corpus/$target"
    if [ -z "$(ls -A "$corpus/$target")" ]; then
        case $target in
        fuzz_settings) cp "$seeds/KEMBRILO.DEF" "$corpus/$target/seed" ;;
        *) cp "$seeds/defs+users" "$corpus/$target/seed" ;;
        esac
    fi
    # The settings file is 1141 bytes; the others take a settings record and
    # up to 24 user records.
    case $target in
    fuzz_settings) max_len=4096 ;;
    *) max_len=20000 ;;
    esac
    echo "== $target: $seconds s"
    if "$build/$target" -max_total_time="$seconds" -max_len=$max_len -print_final_stats=1 \
        -artifact_prefix="$build/$target-" "$corpus/$target" 2>"$build/$target.log"; then
        grep -E "stat::number_of_executed_units|stat::peak_rss_mb|stat::new_units_added" \
            "$build/$target.log" || true
        echo "   corpus: $(ls "$corpus/$target" | wc -l) inputs"
    else
        status=1
        tail -n 40 "$build/$target.log"
    fi
done
exit $status
