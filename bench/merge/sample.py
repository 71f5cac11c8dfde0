#!/usr/bin/env python3
"""Where the threads of a command spend their wall time, by sampling.

    sample.py OUT COMMAND...

Runs COMMAND and, every few milliseconds until it ends, reads the state of
every thread of it and of its child processes from /proc: running or
runnable (R), waiting without interruption, mostly for the disk (D), or
sleeping (S, for example on a lock or a condition). For a thread in D or S it
also reads its kernel stack (/proc/TID/stack, which needs root) and counts
the first frames that name what it waits in. Writes the counts per thread (the
thread with the most samples first) to OUT. Sampling costs one pass over
/proc per period on another processor, far less than tracing every call.
"""
import collections
import os
import subprocess
import sys
import time

PERIOD = 0.004
GENERIC = ("schedule", "io_schedule", "__schedule", "bit_wait", "out_of_line_wait",
           "__wait_on", "wait_on_page", "folio_wait", "__folio_lock", "rwsem_down",
           "down_read", "down_write", "mutex_lock", "__mutex_lock", "io_wait", "__lock_",
           "do_syscall", "futex_wait", "__futex_wait", "futex_do_wait", "do_futex", "entry_SYSCALL", "x64_sys_call", "__x64_sys", "blk_mq", "submit_bio")


def descendants(root):
    children = collections.defaultdict(list)
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                s = f.read()
            ppid = int(s[s.rindex(")") + 2:].split()[1])
            children[ppid].append(int(p))
        except (OSError, ValueError):
            pass
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, ()))
    return out


def frames(tid):
    try:
        with open(f"/proc/{tid}/stack") as f:
            names = [l.split()[1].split("+")[0] for l in f if len(l.split()) > 1]
    except OSError:
        return "?"
    useful = [n for n in names if not n.startswith(GENERIC)]
    return " < ".join(useful[:3]) or "?"


def main():
    out = sys.argv[1]
    proc = subprocess.Popen(sys.argv[2:])
    states = collections.defaultdict(collections.Counter)
    names = {}
    waits = collections.defaultdict(collections.Counter)
    start = time.monotonic()
    samples = 0
    tree = [proc.pid]
    while proc.poll() is None:
        if samples % 25 == 0:
            tree = descendants(proc.pid)
        for pid in tree:
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except OSError:
                continue
            for tid in tids:
                try:
                    with open(f"/proc/{pid}/task/{tid}/stat") as f:
                        s = f.read()
                except OSError:
                    continue
                key = f"{pid}/{tid}"
                names[key] = s[s.index("(") + 1:s.rindex(")")]
                st = s[s.rindex(")") + 2]
                states[key][st] += 1
                if st in "DS":
                    waits[key][st + " " + frames(tid)] += 1
        samples += 1
        time.sleep(PERIOD)
    wall = time.monotonic() - start
    with open(out, "w") as f:
        f.write(f"{sys.argv[2:]}\nexit {proc.returncode}, wall {wall:.2f} s, {samples} samples "
                f"(one each {wall / max(samples, 1) * 1000:.1f} ms)\n")
        for key in sorted(states, key=lambda k: -sum(states[k].values())):
            c = states[key]
            n = sum(c.values())
            f.write(f"{key} {names[key]}: {n} samples, R {100 * c['R'] / n:.0f} %, "
                    f"D {100 * c['D'] / n:.0f} %, S {100 * c['S'] / n:.0f} %\n")
            for w, k in waits[key].most_common(5):
                f.write(f"    {w[0]} {k:6d}  {w[2:]}\n")
    sys.exit(proc.returncode)


main()
