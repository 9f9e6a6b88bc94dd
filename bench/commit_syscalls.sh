#!/usr/bin/env bash
# System calls per durable commit of eQX, LMDB and SQLite, counted by strace
# over eqx-commit-bench's latency job: for each system and transaction size,
# one run of K timed commits and one of none (the same load and warm-up),
# the difference divided by the commits the first run says it timed.
#
#   bench/commit_syscalls.sh [--bin PATH] [--rows N] [--commits K]
#                            [--sizes "1 10 1000"] [--only "eqx lmdb sqlite"]
#                            [--dir D]
# Defaults: the bench of build-bench beside this folder, N 100000, K 100.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$here/../build-bench/bench/eqx-commit-bench
rows=100000
commits=100
sizes="1 10 1000"
only="eqx lmdb sqlite"
dir=
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --commits) commits=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "commit_syscalls.sh: unknown option $1" >&2; exit 1 ;;
  esac
done
command -v strace > /dev/null || { echo "commit_syscalls.sh: strace is not installed" >&2; exit 1; }
[ -x "$bin" ] || { echo "commit_syscalls.sh: no bench at $bin (build eqx-commit-bench)" >&2; exit 1; }
[ "$commits" -gt 0 ] || { echo "commit_syscalls.sh: --commits wants a number above 0" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
calls="pwrite64 pwritev writev write lseek pread64 fdatasync fsync msync madvise ftruncate fallocate mremap fcntl"

# strace -c's table: calls is the 4th column, the name the last (the errors
# column may be empty); the "total" line sums every call.
count() {  # file name
  awk -v n="$2" '$NF == n && $4 ~ /^[0-9]+$/ { c = $4 } END { print c + 0 }' "$1"
}

# Runs the latency job of one system and size with K commits under strace;
# the file of counts into $out/$3. One system a run: the job puts every
# selected system's commits side by side in one process, and strace would
# count them together.
run() {  # system size commits
  local args=(--job latency --only "$1" --sizes "$2" --rows "$rows" --commits "$3")
  [ -n "$dir" ] && args+=(--dir "$dir")
  strace -f -c -o "$out/$1-$2-$3.strace" "$bin" "${args[@]}" > "$out/$1-$2-$3.out" 2> /dev/null
}

echo "system calls per durable commit (strace -f -c; $rows rows loaded; a run of $commits commits less a run of none)"
echo
printf '| system | tx rows | commits |'
for c in $calls total; do printf ' %s |' "$c"; done
printf '\n|---|---|---|'
for c in $calls total; do printf -- '---|'; done
printf '\n'
for sys in $only; do
  for size in $sizes; do
    run "$sys" "$size" "$commits"
    run "$sys" "$size" 0
    made=$(sed -n 's/^timed commits: \([0-9]*\)$/\1/p' "$out/$sys-$size-$commits.out")
    none=$(sed -n 's/^timed commits: \([0-9]*\)$/\1/p' "$out/$sys-$size-0.out")
    if [ -z "$made" ] || [ "$made" -eq 0 ] || [ "$none" != 0 ]; then
      echo "commit_syscalls.sh: $sys $size: the bench did not say how many commits it timed" >&2
      exit 1
    fi
    printf '| %s | %s | %s |' "$sys" "$size" "$made"
    for c in $calls total; do
      a=$(count "$out/$sys-$size-$commits.strace" "$c")
      b=$(count "$out/$sys-$size-0.strace" "$c")
      awk -v a="$a" -v b="$b" -v m="$made" 'BEGIN { printf " %.2f |", (a - b) / m }'
    done
    printf '\n'
  done
done
