#!/usr/bin/env bash
# Builds the fuzz targets with clang 14 (libFuzzer, ASan, UBSan) into build-fuzz/ and runs each
# for FUZZ_SECONDS (default 60), several at once when there are cores for them. Each target
# starts from its seeds in fuzz/corpus/, copied into build-fuzz/corpus/ so that what it adds
# stays out of the repository. Prints one line per target; exits 1 when any target crashed,
# failed a property, ran out of time on one input or out of memory, and names the input it kept.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=build-fuzz
targets=(transform_c2s_fuzz transform_s2c_fuzz reassembler_fuzz handshake_fuzz proxy_header_fuzz
         resume_message_fuzz)

# Longest input per target: envelopes are small, but those over 4 KiB take another road through
# the parser (off the thread's arena), so they get up to 16 KiB; the server stream's frames go up
# to 65537 bytes (with the reassembler's read sizes in front); a request head may be 8 KiB and
# more; a PROXY header is at most 552 bytes, and what follows it matters only for the first few;
# a resume is some tens of bytes, but nesting and long strings take the JSON parser elsewhere.
declare -A max_len=(
  [transform_c2s_fuzz]=16384
  [transform_s2c_fuzz]=65600
  [reassembler_fuzz]=65600
  [handshake_fuzz]=16384
  [proxy_header_fuzz]=1024
  [resume_message_fuzz]=4096
)

for tool in clang-14 clang++-14; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz: $tool is missing (make deps installs it)" >&2
    exit 2
  fi
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DBRIDGE_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# Every finding stops the input at once, and the reports name files and lines.
asan=(abort_on_error=1 detect_leaks=1 strict_string_checks=1 detect_stack_use_after_return=1
      check_initialization_order=1)
export ASAN_OPTIONS=$(IFS=:; echo "${asan[*]}")
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
if symbolizer=$(command -v llvm-symbolizer-14); then
  export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
fi

run_target() {
  local t=$1 status=0
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  cp -r "fuzz/corpus/$t/." "$build/corpus/$t/"
  "$build/$t" -max_total_time="$seconds" -print_final_stats=1 -max_len="${max_len[$t]}" \
    -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$build/artifacts/$t/" \
    "$build/corpus/$t" >>"$build/logs/$t.log" 2>&1 || status=$?
  echo "${status:-0}" >"$build/logs/$t.status"
}

# One target per core, all of them when there are four cores or more.
started=$(date +%s)
slots=$(nproc)
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= slots)); do wait -n || true; done
  mkdir -p "$build/logs"
  rm -f "$build/logs/$t.status" "$build/logs/$t.log"
  run_target "$t" 2>>"$build/logs/$t.log" &  # the shell's own note of an abort goes there too
done
wait

failed=0
for t in "${targets[@]}"; do
  log=$build/logs/$t.log
  status=$(cat "$build/logs/$t.status" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  if ((status == 0)); then
    printf '%-20s %12s executions in %s s (%s/s)\n' \
      "$t" "${execs:-?}" "${took:-$seconds}" "${rate:-?}"
  else
    failed=1
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    printf '%-20s FAILED (exit %d) after %s executions; input kept in %s; log %s\n' \
      "$t" "$status" "${execs:-?}" "${artifact:-(none)}" "$log"
    grep -E '^(property failed|  .* is false at|SUMMARY|==[0-9]+==ERROR)' "$log" |
      head -n 5 | sed 's/^/    /' || true
  fi
done
echo "fuzzing took $(($(date +%s) - started)) s in all"
exit "$failed"
