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
        return (-len(runs), sorted(runs), -total[symbol], symbol)
    ranked = sorted((s for s in total if total[s] > 0), key=key)
    lines = []
    seen = set()
    for symbol in ranked:
        for name in section_names(symbol):
            if name not in seen:
                seen.add(name)
                lines.append(name)
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"code_order: {len(lines)} functions written to {args.out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
