#!/usr/bin/env python3
"""Turns the results file of `make bench` (build/bench-results.txt) into the README's tables.

Usage: bench/results_to_markdown.py [RESULTS]   (default: build/bench-results.txt)

Prints one Markdown table per benchmark, each under the command line that produced it and the load
average it ran at, so the README's figures are copied from one run and nothing else.
"""
import re
import sys


def sections(text):
    """Yields (command, header line, body lines) for each benchmark of the run."""
    current = None
    for line in text.splitlines():
        if line.startswith("== "):
            if current:
                yield current
            current = [line[3:].strip(), "", []]
        elif current is not None:
            if not current[1] and line.strip().endswith(tuple("0123456789")) and "load average" in line:
                current[1] = line.strip()
            else:
                current[2].append(line)
    if current:
        yield current


def short(command):
    """The command line without the build directory."""
    return re.sub(r"^\S*/bench/", "", command)


def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def engine_bench(body):
    """The workloads' table; with several sizes each row names its size, and the growth exponents
    and peak memory rises follow in tables of their own."""
    rows, growth, peaks = [], [], []
    sized = sum(1 for l in body if re.match(r"^\d+ rows in the bulk table", l)) > 1
    size, in_growth, last = "", False, ""
    for line in body:
        s = re.match(r"^(\d+) rows in the bulk table", line)
        if s:
            size = f"{int(s[1]):,}"
            continue
        if line.startswith("growth exponent"):
            in_growth = True
            continue
        p = re.match(r"^\s+peak memory rise: libsqlite3 (\d+) KiB, ours (\d+) KiB \(([\d.]+)\)", line)
        if p:
            peaks.append([last, size, p[1], p[2], p[3]])
            continue
        if in_growth:
            g = re.match(r"^(.*?)\s{2,}([\d.-]+)\s+([\d.-]+)$", line)
            if g and g[1].strip() != "workload":
                growth.append([g[1].strip(), g[2], g[3]])
            continue
        m = re.match(r"^(.*?)\s{2,}([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+-[\d.]+)\s+"
                     r"([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+-[\d.]+)\s+(\S+)$", line)
        if m:
            last = m[1].strip()
            rows.append(([size] if sized else []) + [last, m[4], m[5].replace("-", "–"), m[8], m[10]])
    out = table((["rows"] if sized else []) + ["workload", "CPU ours / libsqlite3", "range", "wall", "values"], rows)
    if growth:
        out += "\n\nGrowth exponent of CPU time (1.0 is linear):\n\n" + table(["workload", "libsqlite3", "ours"], growth)
    if peaks:
        out += "\n\nPeak memory rise during the statement, each side in its own process:\n\n" + table(
            ["workload", "rows", "libsqlite3 KiB", "ours KiB", "ours / libsqlite3"], peaks)
    return out


def sql_bench(body):
    rows = []
    for line in body:
        m = re.match(r"^(.*?)\s{2,}([\d.]+)\s+([\d.]+)\s+([\d.]+ \[[\d.-]+\])\s+([\d.]+ \[[\d.-]+\])", line)
        if m:
            rows.append([m[1].strip(), m[2], m[3], m[5], m[4]])
    return table(["workload", "libsqlite3 ms", "ours ms", "CPU ratio [range]", "wall ratio [range]"], rows)


def tpch(runs):
    """One table of the four tpch runs (two scales, with and without ANALYZE), CPU ratios: the data
    load's row, then the queries'."""
    columns = []
    names = []
    for command, body in runs:
        ratios = {}
        for line in body:
            # "Q1 name  lite  ours  ratio [low-high] ..." (or the ratio and its range in two columns);
            # the data load's row ("load (...)") comes first
            m = re.match(r"^((?:Q\d+|load) .*?)\s{2,}([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+\[?([\d.]+-[\d.]+)\]?", line)
            if m:
                ratios[m[1].strip()] = f"{m[4]} [{m[5].replace('-', '–')}]"
                if m[1].strip() not in names:
                    names.append(m[1].strip())
        label = re.sub(r"^tpch_bench\s*", "", short(command)) or "defaults"
        columns.append((label, ratios))
    head = ["query"] + [label for label, _ in columns]
    rows = [[n] + [c.get(n, "–") for _, c in columns] for n in names]
    return table(head, rows)


def verbatim(body):
    lines = [l for l in body if l.strip() and not l.startswith("   exit status")]
    return "```\n" + "\n".join(lines) + "\n```"


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "build/bench-results.txt"
    text = open(path, encoding="utf-8").read()
    first = text.splitlines()[:2]
    print("Run: " + "; ".join(first))
    tpch_runs = []
    for command, stamp, body in sections(text):
        name = short(command)
        status = next((l.strip() for l in body if l.startswith("   exit status")), "")
        if name.startswith("tpch_bench"):
            tpch_runs.append((command, body))
            continue
        print(f"\n### `{name}`\n\n{stamp}; {status}\n")
        if name.startswith("engine_bench"):
            print(engine_bench(body))
        elif name.startswith("sql_bench"):
            print(sql_bench(body))
        else:
            print(verbatim(body))
    if tpch_runs:
        print("\n### `tpch_bench` (CPU ours / libsqlite3, median [range])\n")
        print(tpch(tpch_runs))
    total = [l for l in text.splitlines() if l.startswith("total wall time")]
    if total:
        print("\n" + total[-1])


if __name__ == "__main__":
    main()
