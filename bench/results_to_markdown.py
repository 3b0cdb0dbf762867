#!/usr/bin/env python3
"""Turns the results file of `make bench` (build/bench-results.txt) into Markdown tables.

Usage: bench/results_to_markdown.py [RESULTS]                 every table, to standard output
       bench/results_to_markdown.py --headline [RESULTS]      the README's short table of headline rows
       bench/results_to_markdown.py --write FILE... [RESULTS] the tables into each FILE, between markers
(RESULTS defaults to build/bench-results.txt.)

A bench that runs beside libsqlite3 runs twice, against the system's library and then against the
newest one (its command line starts with `env LD_LIBRARY_PATH=`); each run prints the library's
version, and the tables put the two runs' ratios side by side, a column per library.

--write replaces what lies between `<!-- bench:KEY -->` and the next `<!-- /bench -->` (each a line of
its own) in each file
with the table of KEY, so that the document's tables are always one run's output. KEY is a bench's
command line without the build directory (`engine_bench`, `workload_bench`, `sql_bench`,
`engine_bench --sizes 10000,100000,1000000 --only INDEX`, ...), `tpch_bench` (the table of every
tpch_bench run) or `headline`. A KEY the results lack is left as it was and named on standard error.
"""
import re
import sys

# The README's headline rows: (bench, row of its table, label). engine_bench's and workload_bench's
# rows are read at 1,000,000 rows, tpch_bench's at --scale 0.1 without ANALYZE.
HEADLINE = [
    ("engine_bench", "bulk insert of mixed rows, one transaction", "bulk insert of mixed rows, one transaction"),
    ("engine_bench", "100k random rowid lookups", "100k random rowid look-ups"),
    ("engine_bench", "100k index point lookups (name)", "100k index point look-ups"),
    ("engine_bench", "full scan: count(*), sum(score), avg(k)", "full scan: count(*), sum, avg"),
    ("engine_bench", "full scan: name LIKE '%99%'", "full scan: `LIKE '%99%'`"),
    ("engine_bench", "json_extract over 100k rows", "json_extract over 100k rows"),
    ("engine_bench", "ORDER BY an unindexed column, all rows", "ORDER BY an unindexed column, all rows"),
    ("engine_bench", "GROUP BY with 100,000 groups", "GROUP BY with 100,000 groups"),
    ("engine_bench", "window row_number/sum over 100k rows", "window row_number/sum over 100k rows"),
    ("engine_bench", "join on an unindexed column (automatic index)", "join on an unindexed column (automatic index)"),
    ("engine_bench", "CREATE INDEX on a text column", "CREATE INDEX on a text column"),
    ("engine_bench", "integrity_check of the bulk file", "integrity_check of the file"),
    ("engine_bench", "chinook query 1 (three-table join, GROUP BY, ORDER BY LIMIT)",
     "chinook: three-table join, GROUP BY, ORDER BY LIMIT"),
    ("engine_bench", "SELECT 1, 10k prepares + steps", "`SELECT 1`, 10k prepares and steps"),
    ("sql_bench", "one-row INSERT (200 statements in one transaction)", "one-row INSERT, 200 statements in a transaction"),
    ("sql_bench", "prepared: one-row INSERT (500 runs, autocommit)", "prepared one-row INSERT, autocommit"),
    ("workload_bench", "DELETE FROM t (all rows, no WHERE; index on c)", "`DELETE FROM t`, all rows"),
    ("workload_bench", "SELECT sum(length(b)) over 1000 BLOBs of 64 KiB", "`sum(length(b))` over 1000 BLOBs of 64 KiB"),
    ("workload_bench", "recursive CTE of 1M rows, aggregated", "recursive CTE of 1M rows, aggregated"),
    ("workload_bench", "10-way star join (fact 200k), GROUP BY two dimensions", "10-way star join, fact 200k rows"),
    ("workload_bench", "VACUUM of the 117 MB file with 10% of rows deleted", "VACUUM of a 117 MB file"),
    ("workload_bench", "open a 500-table database, one query, close, 20 times", "open a 500-table file, one query, close, 20 times"),
    ("workload_bench", "INSERT INTO t3 SELECT * FROM t (into an empty table)", "`INSERT INTO t3 SELECT * FROM t`"),
    ("workload_bench", "PRAGMA quick_check of the 117 MB file", "`PRAGMA quick_check` of a 117 MB file"),
    ("workload_bench", "10k autocommit INSERTs, WAL, synchronous FULL", "10k autocommit INSERTs, synchronous FULL"),
    ("workload_bench", "10k autocommit INSERTs, sync NORMAL, lite locking_mode=EXCLUSIVE",
     "10k autocommit INSERTs, NORMAL, libsqlite3 in EXCLUSIVE locking"),
    ("workload_bench", "recursive CTE of 1M rows, all rows returned", "recursive CTE of 1M rows, every row returned"),
    ("workload_bench", "INSERT INTO t3(id, a, b, c, d) SELECT id, a, b, c, d FROM t (row by row)",
     "`INSERT INTO t3(...) SELECT ...`, row by row"),
    ("workload_bench", "json_extract over 100k rows", "json_extract of three paths over 100k rows"),
    ("workload_bench", "prepared INSERT + UPDATE loop, 100k each, one transaction", "prepared INSERT + UPDATE, 100k each, one transaction"),
    ("workload_bench", "ORDER BY an unindexed column LIMIT 10", "ORDER BY an unindexed column LIMIT 10"),
    ("workload_bench", "LIKE '%xy%' scan", "`LIKE '%xy%'` scan"),
    ("workload_bench", "DELETE 5% by id range", "DELETE 5% by id range"),
    ("workload_bench", "UPDATE 10% by id range", "UPDATE 10% by id range"),
    ("workload_bench", "reading all 1000 64 KiB BLOBs", "reading all 1000 BLOBs of 64 KiB"),
    ("workload_bench", "2000 random BLOB point reads", "2000 random BLOB point reads"),
    ("sql_bench", "baseline: SELECT of a constant (200 statements)", "SELECT of a constant, 200 statements"),
    ("sql_bench", "prepared: one-row INSERT (2000 runs in one transaction)", "prepared one-row INSERT, 2000 runs in a transaction"),
    ("tpch_bench", "load (7 tables, 8 indexes, one transaction)", "TPC-H-like load, scale 0.1"),
    ("tpch_bench", "Q4 order priority (EXISTS)", "TPC-H-like Q4, scale 0.1"),
    ("tpch_bench", "Q6 forecast revenue change", "TPC-H-like Q6, scale 0.1"),
    ("tpch_bench", "Q14 promotion effect", "TPC-H-like Q14, scale 0.1"),
]

PEER = re.compile(r"^env LD_LIBRARY_PATH=\S+\s+")


def sections(text):
    """The benchmarks of the run, in order: dicts of command, stamp (the date and load line), body
    lines, exit status, the libsqlite3 version it printed and whether it ran against the newest library."""
    out, current = [], None
    for line in text.splitlines():
        if line.startswith("== "):
            command = line[3:].strip()
            current = {"command": PEER.sub("", command), "peer": bool(PEER.match(command)), "stamp": "", "body": []}
            out.append(current)
        elif current is not None:
            if not current["stamp"] and line.strip().endswith(tuple("0123456789")) and "load average" in line:
                current["stamp"] = line.strip()
            else:
                current["body"].append(line)
    default = re.search(r"libsqlite3 (\d+\.\d+\.\d+)", "\n".join(text.splitlines()[:3]))
    for s in out:
        s["status"] = next((l.strip() for l in s["body"] if l.startswith("   exit status")), "")
        v = next((m[1] for l in s["body"][:5] for m in [re.search(r"libsqlite3 (\d+\.\d+\.\d+)", l)] if m), None)
        s["version"] = v or (default[1] if default and not s["peer"] else "?")
    return out


def groups(secs):
    """Each bench's run with the run against the newest library that came right after it."""
    out = []
    for s in secs:
        if s["peer"] and out and out[-1][0]["command"].split()[0] == s["command"].split()[0] and len(out[-1]) == 1:
            out[-1].append(s)
        else:
            out.append([s])
    return out


def short(command):
    """The command line without the build directory."""
    return re.sub(r"^\S*/bench/", "", command)


def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def workloads(body):
    """engine_bench's or workload_bench's rows: {(rows, workload): (cpu ratio, range, wall ratio, values)}
    in order, the growth exponents {workload: (libsqlite3, ours)} and the peak memory rows."""
    rows, growth, peaks = {}, {}, []
    size, in_growth, last = "", False, ""
    for line in body:
        s = re.match(r"^(\d+) rows( \(scale [\d.e-]+\))? in the bulk table|^(\d+) rows \(scale", line)
        if s:
            size = f"{int(s[1] or s[3]):,}"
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
                growth[g[1].strip()] = (g[2], g[3])
            continue
        m = re.match(r"^(.*?)\s{2,}([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+-[\d.]+)\s+"
                     r"([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+-[\d.]+)\s+(\S+)$", line)
        if m:
            last = m[1].strip()
            rows[(size, last)] = (m[4], m[5].replace("-", "–"), m[8], m[10])
    return rows, growth, peaks


def workloads_table(runs):
    """One table of the runs' CPU ratios side by side (a column and its range per library), then the
    growth exponents and the peak memory of the runs that have them."""
    parsed = [(s["version"], *workloads(s["body"])) for s in runs]
    keys = []
    for _, rows, _, _ in parsed:
        keys += [k for k in rows if k not in keys]
    sized = len({k[0] for k in keys}) > 1
    head = (["rows"] if sized else []) + ["workload"]
    for v, _, _, _ in parsed:
        head += [f"CPU ours / {v}", "range"]
    head += ["values"]
    body = []
    for k in keys:
        r = ([k[0]] if sized else []) + [k[1]]
        values = []
        for _, rows, _, _ in parsed:
            got = rows.get(k)
            r += [got[0], got[1]] if got else ["–", ""]
            if got:
                values.append(got[3])
        body.append(r + ["same" if values and all(v == "same" for v in values) else " / ".join(values) or "–"])
    out = table(head, body)
    with_growth = [(v, g) for v, _, g, _ in parsed if g]
    if with_growth:
        names = []
        for _, g in with_growth:
            names += [n for n in g if n not in names]
        ghead = ["workload"]
        for v, _ in with_growth:
            ghead += [f"libsqlite3 {v}", f"ours (beside {v})"]
        grows = [[n] + [x for _, g in with_growth for x in g.get(n, ("–", "–"))] for n in names]
        out += "\n\nGrowth exponent of CPU time (1.0 is linear):\n\n" + table(ghead, grows)
    for v, _, _, peaks in parsed:
        if peaks:
            out += (f"\n\nPeak memory rise during the statement, each side in its own process (libsqlite3 {v}):\n\n" +
                    table(["workload", "rows", "libsqlite3 KiB", "ours KiB", "ours / libsqlite3"], peaks))
    return out


def sql_rows(body):
    rows = {}
    for line in body:
        m = re.match(r"^(.*?)\s{2,}([\d.]+)\s+([\d.]+)\s+([\d.]+ \[[\d.-]+\])\s+([\d.]+ \[[\d.-]+\])", line)
        if m:
            rows[m[1].strip()] = (m[2], m[3], m[5], m[4])
    return rows


def sql_table(runs):
    parsed = [(s["version"], sql_rows(s["body"])) for s in runs]
    first_v, first = parsed[0]
    head = ["workload", f"libsqlite3 {first_v} ms", "ours ms"] + [f"CPU ours / {v} [range]" for v, _ in parsed]
    head += [f"wall ours / {first_v} [range]"]
    names = []
    for _, rows in parsed:
        names += [n for n in rows if n not in names]
    body = []
    for n in names:
        lite, ours, _, wall = first.get(n, ("–", "–", "–", "–"))
        body.append([n, lite, ours] + [rows[n][2] if n in rows else "–" for _, rows in parsed] + [wall])
    return table(head, body)


def tpch_rows(body):
    ratios = {}
    for line in body:
        # "Q1 name  lite  ours  ratio [low-high] ..." (or the ratio and its range in two columns); the
        # data load's row ("load (...)") comes first
        m = re.match(r"^((?:Q\d+|load) .*?)\s{2,}([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+\[?([\d.]+-[\d.]+)\]?", line)
        if m:
            ratios[m[1].strip()] = (m[4], m[5].replace("-", "–"))
    return ratios


def tpch_table(runs):
    """One table of every tpch_bench run, CPU ratios: the data load's row, then the queries'."""
    columns, names = [], []
    for s in runs:
        ratios = tpch_rows(s["body"])
        names += [n for n in ratios if n not in names]
        label = re.sub(r"^tpch_bench\s*", "", short(s["command"])) or "defaults"
        columns.append((f"{label}, ours / {s['version']}", ratios))
    head = ["query"] + [label for label, _ in columns]
    body = [[n] + [f"{c[n][0]} [{c[n][1]}]" if n in c else "–" for _, c in columns] for n in names]
    return table(head, body)


def verbatim(runs):
    out = []
    for s in runs:
        lines = [l for l in s["body"] if l.strip() and not l.startswith("   exit status")]
        if len(runs) > 1:
            out.append(f"libsqlite3 {s['version']}: {s['stamp']}; {s['status']}")
        out.append("```\n" + "\n".join(lines) + "\n```")
    return "\n\n".join(out)


def render(runs):
    name = short(runs[0]["command"])
    if name.startswith(("engine_bench", "workload_bench")):
        return workloads_table(runs)
    if name.startswith("sql_bench"):
        return sql_table(runs)
    return verbatim(runs)


def headline(grouped):
    """The README's short table: the fixed rows, ours / each library."""
    found = {}
    versions = []
    for runs in grouped:
        name = short(runs[0]["command"])
        bench = name.split()[0]
        if name not in ("engine_bench", "workload_bench", "sql_bench", "tpch_bench --scale 0.1"):
            continue
        for s in runs:
            if s["version"] not in versions:
                versions.append(s["version"])
            if bench == "sql_bench":
                got = {n: r[2].split()[0] for n, r in sql_rows(s["body"]).items()}
            elif bench == "tpch_bench":
                got = {n: r[0] for n, r in tpch_rows(s["body"]).items()}
            else:
                rows = workloads(s["body"])[0]
                sizes = {k[0] for k in rows}
                at = "1,000,000" if "1,000,000" in sizes else (max(sizes) if sizes else "")
                got = {k[1]: r[0] for k, r in rows.items() if k[0] == at}
            for n, ratio in got.items():
                found[(bench, n, s["version"])] = ratio
    head = ["workload (1,000,000 rows unless said)"] + [f"ours / {v}" for v in versions]
    body = [[label] + [found.get((bench, row, v), "–") for v in versions] for bench, row, label in HEADLINE]
    return table(head, body)


def tables(text):
    """{key: table} for every bench of the run, `tpch_bench` and `headline`, and the run's first lines."""
    secs = sections(text)
    grouped = groups(secs)
    out = {}
    tpch = []
    for runs in grouped:
        name = short(runs[0]["command"])
        if name.startswith("tpch_bench"):
            tpch += runs
            continue
        out[name] = (runs, render(runs))
    if tpch:
        out["tpch_bench"] = (tpch, tpch_table(tpch))
    out["headline"] = (None, headline(grouped))
    return out


def write(paths, made):
    # A marker is a line of its own (the text may name the markers in passing).
    marker = re.compile(r"^(<!-- bench:(\S+) -->\n)(.*?)^(<!-- /bench -->)$", re.S | re.M)
    for path in paths:
        text = open(path, encoding="utf-8").read()

        def fill(m):
            key = m[2].strip()
            if key not in made:
                print(f"{path}: no results for {key}; left as it was", file=sys.stderr)
                return m[0]
            return f"{m[1]}\n{made[key][1]}\n\n{m[4]}"

        open(path, "w", encoding="utf-8").write(marker.sub(fill, text))


def main():
    args = sys.argv[1:]
    mode, files = "all", []
    if args and args[0] == "--headline":
        mode, args = "headline", args[1:]
    elif args and args[0] == "--write":
        mode = "write"
        args = args[1:]
        while args and not args[0].endswith(".txt"):
            files.append(args.pop(0))
        if not files:
            sys.exit("usage: results_to_markdown.py --write FILE... [RESULTS]")
    path = args[0] if args else "build/bench-results.txt"
    text = open(path, encoding="utf-8").read()
    made = tables(text)
    if mode == "headline":
        print(made["headline"][1])
        return
    if mode == "write":
        write(files, made)
        return
    print("Run: " + "; ".join(text.splitlines()[:2]))
    for key, (runs, md) in made.items():
        if key == "headline":
            continue
        if key == "tpch_bench":
            print(f"\n### `tpch_bench` (CPU ours / libsqlite3, median [range])\n\n{md}")
            continue
        stamps = "; ".join(f"libsqlite3 {s['version']}: {s['stamp']}; {s['status']}" for s in runs)
        print(f"\n### `{key}`\n\n{stamps}\n\n{md}")
    print("\n### Headline\n\n" + made["headline"][1])
    total = [l for l in text.splitlines() if l.startswith("total wall time")]
    if total:
        print("\n" + total[-1])


if __name__ == "__main__":
    main()
