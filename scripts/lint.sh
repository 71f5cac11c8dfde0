#!/usr/bin/env bash
# Checks the repository's formatting and static-analysis rules:
#
#   scripts/lint.sh [BUILD_DIR]     (default: build)
#
# 1. clang-format --dry-run -Werror with .clang-format over every tracked C++
#    file.
# 2. clang-tidy with .clang-tidy (every check it names, the naming rules of
#    the project's own names among them) over the program's sources: the .cpp
#    files of cmd/, internal/ and pkg/ other than tests and the fuzz target,
#    and the headers of cmd/, internal/ and pkg/ that they include (the header
#    filter is anchored at this work tree, so build folders and third-party
#    headers stay out). It reads the compile commands of BUILD_DIR, which
#    must be configured (scripts/test.sh does that first). A few minutes on
#    two cores.
#
# clang-tidy is the one of LLVM 16 (package clang-tidy-16): the compiler
# behind clang-tidy 14 cannot parse the standard library's std::expected that
# every module uses. LLVM 16 can, but still announces an older concepts level
# than the library's <expected> asks for, so the level is raised on its
# command line; -std=c++2b replaces the build's -std=c++23, which LLVM 16 does
# not know yet, and GCC-only warning options are ignored.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)

mapfile -t cxx < <(git ls-files '*.cpp' '*.cc' '*.h' '*.hpp')
echo "== clang-format: ${#cxx[@]} tracked C++ files"
clang-format --dry-run -Werror "${cxx[@]}"

if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json missing (configure $build with cmake first)" >&2
  exit 1
fi
mapfile -t sources < <(git ls-files 'cmd/*.cpp' 'internal/*.cpp' 'pkg/*.cpp' |
  grep -vE '_(test|fuzz)\.cpp$')
echo "== clang-tidy: ${#sources[@]} source files"
# Checks left out for single files, with the reason: file, then checks.
# - clang-tidy 16 crashes (SIGSEGV in its data-flow analysis) running
#   bugprone-unchecked-optional-access over internal/global/loader.cpp, and
#   that analysis does not end within minutes over the merger's walk
#   (internal/overlay/merge.cpp, internal/overlay/look.cpp).
exceptions="
internal/global/loader.cpp -bugprone-unchecked-optional-access
internal/overlay/merge.cpp -bugprone-unchecked-optional-access
internal/overlay/look.cpp -bugprone-unchecked-optional-access
"
tidy_one() {
  local file=$1 checks
  checks=$(awk -v f="$file" '$1 == f {print $2}' <<<"$exceptions")
  # Findings of the checks fail the run; compiler warnings are the build's
  # business (GCC with -Werror), so clang's own warnings are not errors here.
  # libbacktrace's header sits in GCC's private include folder: searched last.
  clang-tidy-16 -p "$build" --quiet --warnings-as-errors='*,-clang-diagnostic-*' \
    --header-filter="^$root/(cmd|internal|pkg)/" ${checks:+--checks="$checks"} \
    --extra-arg=-std=c++2b --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error \
    --extra-arg=-D__cpp_concepts=202002L --extra-arg=-Wno-macro-redefined \
    --extra-arg=-idirafter"$gcc_include" "$file"
}
gcc_include=$(c++ -print-file-name=include)
root=$(pwd -P)
export -f tidy_one
export build exceptions gcc_include root
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! printf '%s\n' "${sources[@]}" | xargs -P"$jobs" -I{} bash -c 'tidy_one "$1"' _ {} >"$log" 2>&1; then
  # The findings with their context, without the counts of suppressed warnings.
  grep -vE '^[0-9]+ warnings?( and [0-9]+ errors?)? generated\.$' "$log" >&2 || true
  echo "lint: clang-tidy reported findings (above)" >&2
  exit 1
fi
echo "== lint: clean"
