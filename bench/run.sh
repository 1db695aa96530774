#!/usr/bin/env bash
# Benchmark of one cut: prints, for each command, the median time and its
# spread, and the ratios between them with theirs; peak memory; the
# instructions one cut takes (the package's vorna and the fully static one of
# the Linux tarball) beside those of /bin/true; its system calls; and how many
# files per second `find | xargs vorna` cuts, one process at a time and with
# one per processor. Every run cuts a fresh copy of its input, laid down
# (and synced) before the run and not timed.
#
# The timed commands run in rounds: each round runs every command once, in
# an order turned by one place from the round before, so that a machine
# busy with something else slows every command alike rather than the ones
# timed while it was busy. A ratio is taken within each round. Goals are
# reported, met or not; none fails the run.
#
#   bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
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

# Times commands in interleaved rounds (see the top) and writes each one's
# times, in seconds, to a JSON file: {"command": [seconds, ...], ...}. The
# arguments are the file, the number of rounds, the warm-up rounds left out,
# then for each command its name, the shell command that prepares its run,
# and the command itself (argument words, the first one a program), ended
# by a lone "--". An assignment NAME=VALUE before the program is put in its
# environment. A run that fails stops the benchmark.
interleave() {
  python3 - "$@" <<'PY'
import json, os, subprocess, sys, time
out, rounds, warmup = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
args, commands = sys.argv[4:], []
while args:
    end = args.index("--")
    name, prepare, words = args[0], args[1], args[2:end]
    env = dict(os.environ)
    while "=" in words[0] and not words[0].startswith("/"):
        key, value = words.pop(0).split("=", 1)
        env[key] = value
    commands.append((name, prepare, words, env))
    args = args[end + 1:]
times = {name: [] for name, *_ in commands}
for round_number in range(warmup + rounds):
    turn = round_number % len(commands)
    for name, prepare, words, env in commands[turn:] + commands[:turn]:
        subprocess.run(["sh", "-c", prepare], check=True)
        start = time.perf_counter()
        subprocess.run(words, env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        if round_number >= warmup:
            times[name].append(elapsed)
json.dump(times, open(out, "w"))
PY
}

# Each prepare ends in sync, so that every run starts with nothing of the
# last one (a deleted 4 GiB file, say) left for its own fsync to write out.
# The pipeline needs a shell; the shell's own start-up is timed beside it,
# in the same rounds, and its median taken off the pipeline's times.
settle='&& sync'
pipeline='tail -c +5 f | head -c 65535 > f.tmp && mv -n f f.bak && mv -n f.tmp f'
interleave times.json 300 5 \
  'vorna, 65,535-byte body' "$fresh widest.bin f $settle" "$vorna" f -- \
  'shell pipeline, same file' "$fresh widest.bin f $settle" sh -c "$pipeline" -- \
  "shell start-up (sh -c '')" "$fresh widest.bin f $settle" sh -c '' -- \
  'vorna, small input' "$fresh small.bin f $settle" "$vorna" f -- \
  'vorna, 4 GiB sparse input' "$fresh header f && truncate -s 4G f $settle" "$vorna" f -- \
  'vorna, fsync made a no-op' "$fresh widest.bin f $settle" LD_PRELOAD="$eatmydata" "$vorna" f -- \
  'vorna, a library preloaded that changes nothing' "$fresh widest.bin f $settle" \
  LD_PRELOAD="$control" "$vorna" f -- \
  /bin/true "$fresh widest.bin f $settle" /bin/true --

# Whole folders take a second or more each, so fewer rounds; the shell that
# runs each pipeline is in its time, under a thousandth of it.
interleave folders.json 5 1 \
  'xargs, one at a time' "$fresh_folder $settle" sh -c "$cut_folder $vorna" -- \
  "xargs -P $jobs" "$fresh_folder $settle" sh -c "$cut_folder -P $jobs $vorna" --

rm -f f f.bak && cp widest.bin f
peak_kib=$(/usr/bin/time -v "$vorna" f 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
rm -f f f.bak && cp widest.bin f
# Counts are taken with an empty environment (env -i), so that the caller's
# variables, which the loader and the C library read at start-up, do not
# move them; /bin/true is counted the same way.
count_instructions() {
  env -i "$(command -v valgrind)" --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    awk '/Collected :/ {print $NF}'
}
count_system_calls() {
  env -i "$(command -v strace)" -f -c -o syscalls.txt "$@" >/dev/null
  awk '$NF == "total" {print $4}' syscalls.txt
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
system_calls=$(count_system_calls "$vorna" f)
cut_done
true_system_calls=$(count_system_calls /bin/true)
imports=$(nm -D --undefined-only "$vorna" | wc -l)

python3 - "$peak_kib" "$instructions" "$static_instructions" "$true_instructions" "$file_count" \
  "$system_calls" "$true_system_calls" "$imports" <<'PY'
import json, statistics, sys
(peak_kib, instructions, static_instructions, true_instructions, file_count, system_calls,
 true_system_calls, imports) = map(int, sys.argv[1:9])
times = json.load(open("times.json"))
folders = json.load(open("folders.json"))

def spread(values):
    """The median, the quartiles and the extremes of values."""
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return median, q1, q3, min(values), max(values)

def per_round(combine, *names):
    """combine applied to the times of names, round by round."""
    return [combine(*round_times) for round_times in zip(*(times[name] for name in names))]

vorna, pipeline = "vorna, 65,535-byte body", "shell pipeline, same file"
shell = "shell start-up (sh -c '')"
# The pipeline less the start-up of the shell that runs it (its median).
shell_start_up = statistics.median(times[shell])
pipeline_alone = [p - shell_start_up for p in times[pipeline]]

def bounds(*pairs):
    return " ".join(f"[{a:.3f}, {b:.3f}]" for a, b in pairs)

print(f"times (ms): median [quartiles] [least, most], {len(times[vorna])} rounds")
def time_row(name, values):
    median, q1, q3, low, high = (value * 1000 for value in spread(values))
    print(f"  {name:<50} {median:9.3f} {bounds((q1, q3), (low, high))}")
for name, values in times.items():
    time_row(name, values)
    if name == shell:
        time_row(pipeline + ", less sh start-up", pipeline_alone)
print(f"whole folders (ms), {len(next(iter(folders.values())))} rounds, the shell's start-up in each")
for name, values in folders.items():
    time_row(name, values)

def row(what, value, target=None, met=None):
    goal = f"target {target:<12} {'met' if met else 'NOT met'}" if target else ""
    print(f"{what:<44} {value:<40} {goal}".rstrip())
def ratio_row(what, values, target=None, limit=None):
    median, q1, q3, low, high = spread(values)
    row(what, f"{median:.3f}x {bounds((q1, q3), (low, high))}", target,
        limit is not None and median <= limit)

print("ratios, round by round: median [quartiles] [least, most]")
ratio_row("vorna / shell pipeline (time per file)",
          [v / p for v, p in zip(times[vorna], pipeline_alone)], "<= 0.35x", 0.35)
ratio_row("4 GiB sparse / small input",
          per_round(lambda a, b: a / b, "vorna, 4 GiB sparse input", "vorna, small input"),
          "<= 1.1x", 1.1)
ratio_row("vorna / /bin/true (time per run)", per_round(lambda a, b: a / b, vorna, "/bin/true"))
median, q1, q3, low, high = (value * 1000 for value in spread(per_round(
    lambda a, b: a - b, "vorna, a library preloaded that changes nothing",
    "vorna, fsync made a no-op")))
row("fsync per cut (with - without)", f"{median:.3f} ms {bounds((q1, q3), (low, high))}")
row("peak memory of one cut", f"{peak_kib / 1024:.2f} MiB", "<= 4 MiB", peak_kib <= 4096)
print("counts, with an empty environment (env -i)")
row("instructions per cut (callgrind)", f"{instructions:,}", "<= 175,000", instructions <= 175_000)
row("instructions per cut, static (callgrind)", f"{static_instructions:,}", "<= 60,000",
    static_instructions <= 60_000)
row("instructions of /bin/true (callgrind)", f"{true_instructions:,}")
row("instructions, vorna / /bin/true", f"{instructions / true_instructions:.3f}x", "<= 1.40x",
    instructions / true_instructions <= 1.40)
# What a cut costs beyond the start-up every program pays: a difference, not
# a ratio, so that it does not move with the start-up's own cost (each
# variable of the environment adds about 450 instructions to both).
row("instructions, vorna - /bin/true", f"{instructions - true_instructions:,}", "<= 45,000",
    instructions - true_instructions <= 45_000)
row("system calls per cut (strace -c)", f"{system_calls}", "<= 88", system_calls <= 88)
row("system calls of /bin/true (strace -c)", f"{true_system_calls}")
row("symbols imported by the binary", f"{imports}")
for name, values in folders.items():
    row("files/s, " + name, f"{file_count / statistics.median(values):,.0f}")
PY
