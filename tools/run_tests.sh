#!/usr/bin/env bash
# The whole test suite: the format and include-layer checks, a Release build with warnings as
# errors, the network tests again in a portable (plain C++), an SSE, a plain AVX2 and (where the
# processor has it) an AVX-512 build, a Debug build with assertions (unit tests and a short
# bench), the tests under AddressSanitizer+UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and a short run of every fuzz target. Build directories are kept, so a re-run
# is incremental. Every stage prints its time, and a summary of them ends the run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="${QUORVEX_JOBS:-$(nproc 2>/dev/null || echo 2)}"
fuzz_seconds="${QUORVEX_FUZZ_SECONDS:-10}"
status=0

stage_names=()
stage_secs=()
current=""
stage_start=$SECONDS
run_start=$SECONDS
finish_stage() {
  [ -n "$current" ] || return 0
  local t=$((SECONDS - stage_start))
  stage_names+=("$current")
  stage_secs+=("$t")
  printf '=== %s: %ds\n' "$current" "$t"
  current=""
}
step() {
  finish_stage
  current="$*"
  stage_start=$SECONDS
  printf '\n=== %s\n' "$*"
}

# configure DIR [cmake args...]: runs CMake every time, so that an argument changed here takes
# effect on an existing tree; ninja then rebuilds only what the change touches.
configure() {
  local dir="$1"; shift
  cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
}

# Tests that need the shared data, or a Slurm cluster of their own, fail here when it is missing
# (by hand they skip).
export QUORVEX_REQUIRE_SHARED_DATA=1
export QUORVEX_REQUIRE_SLURM=1

step "Format (clang-format-14)"
if command -v clang-format-14 >/dev/null 2>&1; then
  # Every C++ file git tracks or would track, so a new file is checked before its first commit.
  mapfile -t cxx < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.h' '*.hpp' '*.cc' 2>/dev/null ||
                     find src tests tools datagen trainer \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null)
  if ! clang-format-14 --dry-run -Werror "${cxx[@]}"; then
    echo "Some C++ files differ from .clang-format; fix them with: clang-format-14 -i FILE..." >&2
    status=1
  fi
else
  echo "clang-format-14 is not installed (tools/quorvex.sh test installs it)" >&2
  status=1
fi

step "Include layers"
python3 tools/check_layers.py || status=1

step "Release build"
configure build-test -DCMAKE_BUILD_TYPE=Release -DQUORVEX_WERROR=ON
ninja -C build-test -j "$jobs"

step "Unit and end-to-end tests (Release)"
(cd build-test && ctest -j "$jobs" --output-on-failure --timeout 900) || status=1

step "Bench signature"
tools/check_bench.sh build-test/quorvex || status=1

# The network code has a vector path per instruction set; each gets its tests, so none rots (the
# native build above takes the machine's best, which may add VNNI). AVX-512 runs only where the
# processor has it. One tree holds every tier's network tests, each on an engine library built
# for that tier, so one configure serves them all.
arches="x86-64 popcnt avx2"
if grep -qw avx512bw /proc/cpuinfo 2>/dev/null; then
  arches="$arches avx512"
else
  echo "No AVX-512 on this processor: the avx512 network tests are left out"
fi
first=1
for arch in $arches; do
  step "Network tests, QUORVEX_ARCH=$arch"
  if [ "$first" = 1 ]; then
    configure build-arches -DCMAKE_BUILD_TYPE=Release -DQUORVEX_WERROR=ON -DQUORVEX_TOOLS=OFF \
      -DQUORVEX_NETWORK_ARCHES="${arches// /;}"
    first=0
  fi
  ninja -C build-arches -j "$jobs" "network_tests_$arch"
  (cd build-arches && ctest -j "$jobs" --output-on-failure --timeout 900 -L "^network-$arch\$") || status=1
done

step "Debug build (assertions on)"
configure build-debug -DCMAKE_BUILD_TYPE=Debug -DQUORVEX_WERROR=ON
ninja -C build-debug -j "$jobs"

step "Unit tests and a short bench (Debug)"
(cd build-debug && ctest -j "$jobs" --output-on-failure --timeout 1800 -L unit) || status=1
if ! build-debug/quorvex bench 16 1 11 >build-debug/bench.log 2>&1; then
  tail -n 30 build-debug/bench.log
  echo "bench failed in the Debug build" >&2
  status=1
fi

# The sanitizer builds build only the programs their tests run (quorvex_tests_fast: every test
# but the slow ones; quorvex_tests_threaded: the threaded ones among them), with line tables for
# debug information (what a report prints). A test
# program left unbuilt leaves a placeholder test "<program>_NOT_BUILT" without labels: the
# ASan+UBSan run expects only the slow programs' and fails on any other, the TSan run selects by
# label. The two targets are filled from the same labels the tests get (tests/CMakeLists.txt).
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_SANITIZE_DEBUG=-g1 -DQUORVEX_TOOLS=OFF)
if [ "${QUORVEX_SKIP_SANITIZERS:-0}" != 1 ]; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer build"
  configure build-asan "${sanitizer_flags[@]}" -DQUORVEX_SANITIZE=address,undefined
  ninja -C build-asan -j "$jobs" quorvex_tests_fast
  step "Tests under ASan+UBSan"
  (cd build-asan && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
     QUORVEX_SANITIZED=1 ctest -j "$jobs" --output-on-failure --timeout 1800 -LE slow -E '_slow_NOT_BUILT$') || status=1

  step "ThreadSanitizer build"
  configure build-tsan "${sanitizer_flags[@]}" -DQUORVEX_SANITIZE=thread
  ninja -C build-tsan -j "$jobs" quorvex_tests_threaded
  step "Threaded tests under TSan"
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp" QUORVEX_SANITIZED=1 \
     ctest -j "$jobs" --output-on-failure --timeout 1800 -L threads -LE slow) || status=1
fi

if [ "${QUORVEX_SKIP_FUZZ:-0}" != 1 ] && command -v clang++ >/dev/null 2>&1; then
  step "Fuzz targets (${fuzz_seconds}s each)"
  configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DQUORVEX_FUZZ=ON -DQUORVEX_TESTS=OFF -DQUORVEX_TOOLS=OFF -DQUORVEX_ARCH=native
  ninja -C build-fuzz -j "$jobs"
  for target in build-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name="$(basename "$target")"
    corpus="tests/fuzz/corpus/${name#fuzz_}"
    work="$(mktemp -d)"
    [ -d "$corpus" ] && cp -r "$corpus/." "$work/"
    echo "--- $name"
    if ! "$target" -max_total_time="$fuzz_seconds" -max_len=4096 -print_final_stats=0 "$work" >"$work.log" 2>&1; then
      tail -n 60 "$work.log"
      status=1
    fi
    rm -rf "$work" "$work.log"
  done
fi

finish_stage
printf '\n=== Stage times\n'
for i in "${!stage_names[@]}"; do printf '%6ds  %s\n' "${stage_secs[$i]}" "${stage_names[$i]}"; done
printf '%6ds  total\n' "$((SECONDS - run_start))"

step "Done"
if [ "$status" -eq 0 ]; then echo "All test stages passed"; else echo "Some test stage FAILED"; fi
exit "$status"
