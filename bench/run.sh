#!/usr/bin/env bash
# Benchmark of one cut: prints medians and ratios measured side by side in one
# hyperfine run, peak memory, the instructions one cut takes (the package's
# vorna and the fully static one of the Linux tarball) beside those of
# /bin/true, and how many files per second `find | xargs vorna` cuts, one
# process at a time and with one per processor. Every run cuts a fresh copy of
# its input, laid down by hyperfine's prepare step.
#
#   bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
command -v valgrind >/dev/null || missing+=(valgrind)
command -v strace >/dev/null || missing+=(strace)
command -v nm >/dev/null || missing+=(binutils)
command -v python3 >/dev/null || missing+=(python3)
[ -x /usr/bin/time ] || missing+=(time)
dpkg -s libeatmydata1 >/dev/null 2>&1 || missing+=(libeatmydata1)
if ((${#missing[@]})); then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
eatmydata=$(dpkg -L libeatmydata1 | grep -m1 '/libeatmydata\.so')
# The fsync figure compares vorna with fsync made a no-op (libeatmydata) with
# vorna preloading a library that changes nothing (glibc's empty libdl), so
# that the cost of preloading itself cancels out.
control=$(gcc -print-file-name=libdl.so.2 2>/dev/null || true)
[ -f "$control" ] || control=/lib/x86_64-linux-gnu/libdl.so.2

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target vorna >/dev/null
vorna=$PWD/build-bench/vorna
# The Linux tarball's vorna, linked fully statically.
cmake -S . -B build-bench-static -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DVORNA_FULLY_STATIC=ON >/dev/null
cmake --build build-bench-static --target vorna >/dev/null
static_vorna=$PWD/build-bench-static/vorna

# On the project's disk, not a RAM disk, so that fsync costs what it costs.
work=$PWD/build-bench/work
rm -rf "$work"
mkdir -p "$work"
cd "$work"
printf '\000\000\377\377' >header                       # START=0000 END=ffff: keep 65,535 bytes
{ cat header; head -c 70000 /dev/urandom; } >widest.bin  # 65,535 kept, the rest dropped
{ cat header; head -c 65535 /dev/urandom; } >small.bin
fresh='rm -f f f.bak f.tmp f.$$$ && cp'
# A folder of many files for the find | xargs runs, copied afresh for each run.
file_count=500
mkdir many.template
for i in $(seq "$file_count"); do cp small.bin "many.template/$i.bin"; done
fresh_folder='rm -rf many && cp -r many.template many'
jobs=$(nproc)
cut_folder="find many -type f ! -name '*.bak' ! -name '*.\$\$\$' -print0 | xargs -0 -n 1"

# Each prepare ends in sync, so that every run starts with nothing of the
# last one (a deleted 4 GiB file, say) left for its own fsync to write out.
settle='&& sync'

hyperfine --style basic --warmup 5 --runs 300 --export-json results.json \
  --command-name 'vorna, 65,535-byte body' --prepare "$fresh widest.bin f $settle" "$vorna f" \
  --command-name 'shell pipeline, same file' --prepare "$fresh widest.bin f $settle" \
  'tail -c +5 f | head -c 65535 > f.tmp && mv -n f f.bak && mv -n f.tmp f' \
  --command-name 'vorna, small input' --prepare "$fresh small.bin f $settle" "$vorna f" \
  --command-name 'vorna, 4 GiB sparse input' --prepare "$fresh header f && truncate -s 4G f $settle" "$vorna f" \
  --command-name 'vorna, fsync made a no-op' --prepare "$fresh widest.bin f $settle" \
  "LD_PRELOAD=$eatmydata $vorna f" \
  --command-name 'vorna, a library preloaded that changes nothing' \
  --prepare "$fresh widest.bin f $settle" "LD_PRELOAD=$control $vorna f" \
  --command-name '/bin/true' --prepare "$fresh widest.bin f $settle" /bin/true >hyperfine.log 2>&1

# Whole folders take a second or more each, so fewer runs; --shell=none
# would not run the pipeline, so hyperfine's shell start-up is subtracted.
hyperfine --style basic --warmup 1 --runs 5 --export-json folders.json \
  --command-name 'xargs, one at a time' --prepare "$fresh_folder $settle" \
  "$cut_folder $vorna" \
  --command-name "xargs -P $jobs" --prepare "$fresh_folder $settle" \
  "$cut_folder -P $jobs $vorna" >>hyperfine.log 2>&1

rm -f f f.bak && cp widest.bin f
peak_kib=$(/usr/bin/time -v "$vorna" f 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
rm -f f f.bak && cp widest.bin f
count_instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    awk '/Collected :/ {print $NF}'
}
# Each counted run must have cut the file: 65,535 bytes kept, the rest backed up.
cut_done() { cmp -s f.bak widest.bin && [ "$(stat -c %s f)" -eq 65535 ]; }
instructions=$(count_instructions "$vorna" f)
cut_done
rm -f f f.bak && cp widest.bin f
static_instructions=$(count_instructions "$static_vorna" f)
cut_done
true_instructions=$(count_instructions /bin/true)
# System calls of one cut, as strace counts them, and the symbols the
# package's binary imports (each bound by the loader at start-up).
rm -f f f.bak && cp widest.bin f
strace -f -c -o syscalls.txt "$vorna" f >/dev/null
system_calls=$(awk '$NF == "total" {print $4}' syscalls.txt)
cut_done
imports=$(nm -D --undefined-only "$vorna" | wc -l)

python3 - "$peak_kib" "$instructions" "$static_instructions" "$true_instructions" "$file_count" \
  "$system_calls" "$imports" <<'PY'
import json, sys
(peak_kib, instructions, static_instructions, true_instructions, file_count, system_calls,
 imports) = map(int, sys.argv[1:8])
median = {r["command"]: r["median"] for r in json.load(open("results.json"))["results"]}
folders = {r["command"]: r["median"] for r in json.load(open("folders.json"))["results"]}
ms = lambda name: median[name] * 1000
vorna, pipeline = ms("vorna, 65,535-byte body"), ms("shell pipeline, same file")
small, sparse = ms("vorna, small input"), ms("vorna, 4 GiB sparse input")
no_fsync = ms("vorna, fsync made a no-op")
with_fsync = ms("vorna, a library preloaded that changes nothing")
true = ms("/bin/true")
def row(what, value, target, met):
    print(f"{what:<44} {value:<22} target {target:<12} {'met' if met else 'NOT met'}")
print("medians:")
for name, value in list(median.items()) + list(folders.items()):
    print(f"  {name:<50} {value * 1000:8.3f} ms")
row("vorna / shell pipeline (time per file)", f"{vorna / pipeline:.3f}x", "<= 0.35x", vorna / pipeline <= 0.35)
row("4 GiB sparse / small input", f"{sparse / small:.3f}x", "<= 1.1x", sparse / small <= 1.1)
row("peak memory of one cut", f"{peak_kib / 1024:.2f} MiB", "<= 4 MiB", peak_kib <= 4096)
print(f"{'fsync per cut (with - without)':<44} {with_fsync - no_fsync:.3f} ms")
print(f"{'vorna / /bin/true (time per run)':<44} {vorna / true:.3f}x")
row("instructions per cut (callgrind)", f"{instructions:,}", "<= 175,000", instructions <= 175_000)
row("instructions, vorna / /bin/true", f"{instructions / true_instructions:.3f}x", "<= 1.35x",
    instructions <= 1.35 * true_instructions)
row("instructions per cut, static (callgrind)", f"{static_instructions:,}", "<= 60,000",
    static_instructions <= 60_000)
print(f"{'instructions of /bin/true (callgrind)':<44} {true_instructions:,}")
row("system calls per cut (strace -c)", f"{system_calls}", "<= 86", system_calls <= 86)
print(f"{'symbols imported by the binary':<44} {imports}")
for name, seconds in folders.items():
    print(f"{'files/s, ' + name:<44} {file_count / seconds:,.0f}")
PY
