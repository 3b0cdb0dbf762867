#!/usr/bin/env python3
"""Writes engine/code_order.txt: the engine's functions that typical workloads run, most run first.

The programs that carry the engine are linked in this order (cmake/code_order.cmake), so that the
code a workload runs lies together instead of all over the engine. The list comes from running the
bench programs of a build on small inputs under callgrind, which sees every function that runs,
however briefly (each one first run costs its code's page and the pages the kernel maps around it).

Regenerate after large changes to the engine (a stale list only places new functions after the
listed ones, as unlisted code always is; it never changes a result):

    cmake --build build --target big_tx_bench engine_bench sql_bench tpch_bench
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
# statements, lookups, scans and maintenance statements of engine_bench; sql_bench's joins;
# tpch_bench's decision-support queries (index seeks per row, joins, grouping through the sorter).
WORKLOADS = [
    ["big_tx_bench", "--rows", "200000", "--reps", "1"],
    ["engine_bench", "--rows", "2000", "--reps", "1"],
    ["sql_bench", "--rows", "2000", "--reps", "1"],
    ["tpch_bench", "--scale", "0.01", "--reps", "1"],
]


def compressed_name(table, rest):
    """The name an ob=/fn=/cob=/cfn= line gives: "(id) name" defines id in `table`, "(id)" refers to it."""
    m = re.match(r"\((\d+)\)(?: (.*))?$", rest)
    if not m:
        return rest
    if m.group(2) is not None:
        table[m.group(1)] = m.group(2)
    return table.get(m.group(1), "")


def self_costs(path, program, calls=None):
    """Instructions run by each function of `program` in one callgrind file (mangled names); with
    `calls`, also counts there the calls from each function of `program` to each other one."""
    costs = collections.Counter()
    objects, names = {}, {}
    ob = fn = cfn = cob = None
    skip_next = False
    with open(path, errors="replace") as f:
        for line in f:
            if skip_next:  # the cost line of a call: inclusive, not the caller's own
                skip_next = False
                continue
            if line.startswith(("ob=", "fn=")):
                key, rest = line[:2], line[3:].rstrip("\n")
                value = compressed_name(objects if key == "ob" else names, rest)
                if key == "ob":
                    ob = value
                else:
                    fn = value
                continue
            if line.startswith(("cob=", "cfn=")):  # a callee (of the caller's object unless cob= names one)
                key, rest = line[1:3], line[4:].rstrip("\n")
                value = compressed_name(objects if key == "ob" else names, rest)
                if key == "ob":
                    cob = value
                else:
                    cfn = value
                continue
            if line.startswith("calls="):
                skip_next = True
                callee_ob, cob = cob if cob is not None else ob, None
                if (calls is not None and ob is not None and callee_ob is not None and os.path.basename(ob) == program
                        and os.path.basename(callee_ob) == program):
                    caller, callee = re.sub(r"'\d+$", "", fn), re.sub(r"'\d+$", "", cfn)
                    if caller != callee:
                        calls[(caller, callee)] += int(line[6:].split()[0])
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


def code_sizes(programs):
    """The bytes of code of each function (mangled name), the largest over the programs."""
    sizes = {}
    for program in programs:
        if not os.path.exists(program):
            continue
        out = subprocess.run(["nm", "--defined-only", "-S", program], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 4 and parts[2] in "tTwW":
                sizes[parts[3]] = max(sizes.get(parts[3], 0), int(parts[1], 16))
    return sizes


# The share of one workload's instructions that makes a function hot: placed first, whatever the
# workloads that run it (a handler that one kind of query runs per row lies with the step loop).
HOT_SHARE = 1e-4


# The most code one cluster of callers and callees holds: the window the kernel maps around a page
# first run. The code one row of an index-seeking query runs spans some 40-50 KiB of cache lines
# (its B-tree seeks, step loop and handlers), so a cluster of the I1's 32 KiB would split it.
CLUSTER_BYTES = 64 * 1024


def clusters(symbols, total, calls, sizes):
    """`symbols` in clusters of functions that run together: each function, densest first (most
    instructions run per byte of code), joins its cluster to the cluster of the caller that calls
    it most, while the two fit in CLUSTER_BYTES; the clusters follow each other densest first.

    Ordered by instructions alone, the functions one row runs (a step loop, its handlers, the
    B-tree calls they make) lie among the hot functions of every other workload, so that their
    code spans far more of the address space than it has lines, and their lines contend for the
    same sets of the instruction cache; placed next to their callers, the code of one row's work
    lies together (functions dense with work first, so that little-run code does not split it)."""
    members = set(symbols)
    callers = collections.defaultdict(collections.Counter)
    for (caller, callee), n in calls.items():
        if caller in members and callee in members:
            callers[callee][caller] += n

    def size(s):
        return max(sizes.get(s, 0), 16)

    head = {s: s for s in symbols}  # the first function of the cluster that holds each one
    chain = {s: [s] for s in symbols}  # the functions of the cluster headed by each head
    code = {s: size(s) for s in symbols}
    work = {s: total[s] for s in symbols}
    for s in sorted(symbols, key=lambda s: (-total[s] / size(s), s)):
        if not callers[s]:
            continue
        caller = max(callers[s].items(), key=lambda kv: (kv[1], kv[0]))[0]
        into, moved = head[caller], head[s]
        if into == moved or code[into] + code[moved] > CLUSTER_BYTES:
            continue
        chain[into].extend(chain[moved])
        for m in chain.pop(moved):
            head[m] = into
        code[into] += code.pop(moved)
        work[into] += work.pop(moved)
    order = sorted(chain, key=lambda h: (-work[h] / code[h], h))
    return [s for h in order for s in chain[h]]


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
    calls = collections.Counter()  # (caller, callee) -> calls made
    per_workload = [collections.Counter() for _ in WORKLOADS]  # instructions of each function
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
            costs = self_costs(f, w[0], calls)
            total.update(costs)
            per_workload[i].update(costs)
            for symbol, c in costs.items():
                if c > 0:
                    runs_of[symbol].add(i)
    # First the hot code: every function that runs at least HOT_SHARE of some workload's
    # instructions, in clusters of callers and their callees (see `clusters`), weighed by each
    # workload's share so that a workload of few instructions counts as much as one of many. Then
    # the code every workload runs, then the code of each smaller group of workloads together, so
    # that one workload's code lies in as few pages as possible; within a group, in clusters as
    # well. Ties by name, so that the same profile always gives the same file.
    weight = collections.Counter()
    hot_set = set()
    for costs in per_workload:
        whole = sum(costs.values()) or 1
        for symbol, c in costs.items():
            weight[symbol] += c / whole
            if c >= HOT_SHARE * whole:
                hot_set.add(symbol)
    hot = sorted(hot_set)

    def group(symbol):
        runs = runs_of[symbol]
        return (ring_place(runs, len(WORKLOADS)), tuple(sorted(runs)))
    groups = collections.defaultdict(list)
    for s in total:
        if total[s] > 0 and s not in hot_set:
            groups[group(s)].append(s)
    programs = [os.path.join(args.build, "bench", w[0]) for w in WORKLOADS]
    sizes = code_sizes(programs)
    ranked = clusters(hot, weight, calls, sizes)
    ranked += [s for g in sorted(groups) for s in clusters(groups[g], weight, calls, sizes)]
    lines = []
    seen = set()
    aliases = folded_names(programs)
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
