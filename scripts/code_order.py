#!/usr/bin/env python3
"""Writes engine/code_order.txt: the engine's functions that typical workloads run, most run first.

The programs that carry the engine are linked in this order (cmake/code_order.cmake), so that the
code a workload runs lies together instead of all over the engine. The list comes from running the
bench programs of a build on small inputs under callgrind, which sees every function that runs,
however briefly (each one first run costs its code's page and the pages the kernel maps around it).

Regenerate after large changes to the engine (a stale list only places new functions after the
listed ones, as unlisted code always is; it never changes a result):

    cmake --build build --target big_tx_bench engine_bench sql_bench
    python3 scripts/code_order.py build

Options: --keep DIR keeps callgrind's files there; --workloads lists the runs.
"""
import argparse
import collections
import glob
import os
import re
import subprocess
import sys
import tempfile

# The runs profiled: bench programs at sizes that run every statement shape in seconds under
# callgrind. Writes, updates and deletes through a cache smaller than the table (so that pages are
# spilled and evicted, and the commit checkpoints); the mixed
# statements, lookups, scans and maintenance statements of engine_bench; sql_bench's joins.
WORKLOADS = [
    ["big_tx_bench", "--rows", "200000", "--reps", "1"],
    ["engine_bench", "--rows", "2000", "--reps", "1"],
    ["sql_bench", "--rows", "2000", "--reps", "1"],
]


def self_costs(path, program):
    """Instructions run by each function of `program` in one callgrind file (mangled names)."""
    costs = collections.Counter()
    objects, names = {}, {}
    ob = fn = None
    skip_next = False
    with open(path, errors="replace") as f:
        for line in f:
            if skip_next:  # the cost line of a call: inclusive, not the caller's own
                skip_next = False
                continue
            if line.startswith(("ob=", "fn=")):
                key, rest = line[:2], line[3:].rstrip("\n")
                table = objects if key == "ob" else names
                m = re.match(r"\((\d+)\)(?: (.*))?$", rest)
                if m:
                    if m.group(2) is not None:
                        table[m.group(1)] = m.group(2)
                    value = table.get(m.group(1), "")
                else:
                    value = rest
                if key == "ob":
                    ob = value
                else:
                    fn = value
                continue
            if line.startswith(("cob=", "cfn=")):  # a callee: only its compressed name is learnt
                table = objects if line[1:3] == "ob" else names
                m = re.match(r"\((\d+)\) (.*)$", line[4:].rstrip("\n"))
                if m:
                    table[m.group(1)] = m.group(2)
                continue
            if line.startswith("calls="):
                skip_next = True
                continue
            if fn is None or not line[:1] in "0123456789+-*":
                continue
            parts = line.split()
            if len(parts) >= 2 and ob is not None and os.path.basename(ob) == program:
                try:
                    # A recursive function's inner levels are named with a suffix: the same code.
                    costs[re.sub(r"'\d+$", "", fn)] += int(parts[1])
                except ValueError:
                    pass
    return costs


def section_names(symbol):
    """The sections GCC puts a function in under -ffunction-sections.

    A complete-object constructor or destructor (C1, D1) is an alias of the base-object one (C2, D2)
    and has no section of its own: its code lies in the base-object one's section, named here too.
    """
    if symbol.startswith("_GLOBAL__sub_I") or symbol == "main":
        return [".text.startup." + symbol]
    prefix = ".text."
    if symbol.endswith(".cold"):
        prefix, symbol = ".text.unlikely.", symbol[: -len(".cold")]
    names = [prefix + symbol]
    base = re.sub(r"(?<=[A-Za-z_])([CD])1(?=[EI])", r"\g<1>2", symbol)
    if base != symbol:
        names.append(prefix + base)
    return names


def folded_names(programs):
    """For each local function name, the other names of the functions it shares code with.

    GCC folds identical functions of one source file into one, under the name of one of them: the
    section is named after that one, the others are aliases. Which name leads differs between files
    (a header's small template clones, such as the outlined parts of ProgramBuilder::note_insn_of,
    fold differently in each), while the profile names the code by one name only, so a file's copy
    would stay out of the list and the code each file runs would lie all over the engine. Listing
    every name of a folded group after the one the profile gave keeps them together."""
    groups = collections.defaultdict(set)
    for program in programs:
        if not os.path.exists(program):
            continue
        out = subprocess.run(["nm", "--defined-only", program], check=True, capture_output=True, text=True).stdout
        at = collections.defaultdict(set)
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] == "t":
                at[parts[0]].add(parts[2])
        for names in at.values():
            if len(names) > 1:
                for n in names:
                    groups[n] |= names - {n}
    return groups


def ring_place(runs, n):
    """Where a group of workloads' code goes: the workloads stand on a ring (0, 1, ..., n-1, 0) and,
    after the code all of them run, the code of one workload alone and of it with a neighbour on the
    ring follow round it: (n-1, 0), (0), (0, 1), (1), (1, 2), ... (n-1). So each workload's code but
    the last's lies in one stretch (the first workload, big_tx_bench, is the one whose resident
    memory is measured), where ordering by group size alone would put the code of (1, 2) between
    the first workload's pairs and its own. Other groups come after, larger first."""
    if len(runs) == n:
        return (0, 0)
    if len(runs) == 1:
        return (1, 2 * min(runs))
    if len(runs) == 2:
        a, b = sorted(runs)
        if b == a + 1:
            return (1, 2 * a + 1)
        if (a, b) == (0, n - 1):
            return (1, -1)
    return (2, -len(runs))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="the build directory (its bench programs are run)")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "engine", "code_order.txt"))
    ap.add_argument("--keep", help="keep callgrind's files in this directory")
    ap.add_argument("--reuse", action="store_true", help="read the files --keep kept instead of running again")
    ap.add_argument("--workloads", action="store_true", help="print the runs and exit")
    args = ap.parse_args()
    if args.workloads:
        for w in WORKLOADS:
            print(" ".join(w))
        return 0
    out_dir = args.keep or tempfile.mkdtemp(prefix="code_order_")
    os.makedirs(out_dir, exist_ok=True)
    total = collections.Counter()
    runs_of = collections.defaultdict(set)  # function -> the workloads that ran it
    for i, w in enumerate(WORKLOADS):
        prefix = os.path.join(out_dir, w[0])
        if not args.reuse:
            program = os.path.join(args.build, "bench", w[0])
            if not os.path.exists(program):
                sys.exit(f"code_order: {program} is missing; build it first")
            # Forked children (big_tx_bench runs each side in one) write files of their own.
            cmd = ["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={prefix}.%p", program] + w[1:]
            print("code_order:", " ".join(cmd), file=sys.stderr)
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for f in glob.glob(prefix + ".*"):
            costs = self_costs(f, w[0])
            total.update(costs)
            for symbol, c in costs.items():
                if c > 0:
                    runs_of[symbol].add(i)
    # The code every workload runs first, then the code of each smaller group of workloads together,
    # so that one workload's code lies in as few pages as possible; within a group, most
    # instructions first (the hottest code shares pages and TLB entries); ties by name, so that the
    # same profile always gives the same file.
    def key(symbol):
        runs = runs_of[symbol]
        return (ring_place(runs, len(WORKLOADS)), sorted(runs), -total[symbol], symbol)
    ranked = sorted((s for s in total if total[s] > 0), key=key)
    lines = []
    seen = set()
    aliases = folded_names([os.path.join(args.build, "bench", w[0]) for w in WORKLOADS])
    for symbol in ranked:
        for name in [n for a in [symbol] + sorted(aliases.get(symbol, ())) for n in section_names(a)]:
            if name not in seen:
                seen.add(name)
                lines.append(name)
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"code_order: {len(lines)} functions written to {args.out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
