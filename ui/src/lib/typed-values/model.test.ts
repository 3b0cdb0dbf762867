import { describe, expect, it } from "vitest";
import { arrayOf, capabilities, capability, descriptor, domainOver, json, scalar, structOf, unionOf } from "./fixtures";
import {
  checkJsonSource,
  databaseLocationLabel,
  compositeKindOf,
  conversionNotes,
  defaultTypedValue,
  diffTextLines,
  evaluateCellEditability,
  findJsonPrecisionRisk,
  flattenJsonTree,
  formatJsonSource,
  formatSourceSize,
  parseTypedScalarText,
  replaceJsonLeaf,
  resolveEditorProfile,
  typedValueFromCell,
  typedValueSummary,
  validateScalarText,
  validateTypedValue,
} from "./model";
import type { DeclaredTypeDescriptorDto, TypedMutationValueDto } from "./types";

const int = scalar("integer");
const text = (value: string): TypedMutationValueDto => ({ type: "scalar", value: { type: "text", value } });
const intValue = (value: number): TypedMutationValueDto => ({ type: "scalar", value: { type: "integer", value } });

describe("composite kinds and editor profiles", () => {
  it("follows domains to their base type; loops and long chains are not composite", () => {
    const loop = domainOver(int, "a");
    loop.base_type = loop;
    let chain: DeclaredTypeDescriptorDto = arrayOf(int);
    for (let i = 0; i < 8; i++) chain = domainOver(chain, `d${i}`);
    expect([compositeKindOf(domainOver(arrayOf(int))), compositeKindOf(loop), compositeKindOf(chain), compositeKindOf(int)]).toEqual([
      "array",
      undefined,
      undefined,
      undefined,
    ]);
  });

  it.each([
    ["no descriptor", undefined, "generic", true, false],
    ["unresolved", scalar("foo", { status: "unresolved" }), "generic", true, false],
    ["malformed", scalar("foo", { status: "malformed" }), "read-only", false, true],
    ["read-only tier", scalar("x", { editor_tier: "read-only" }), "read-only", false, true],
    ["jsonb", json("jsonb"), "jsonb", true, true],
    ["array tier", arrayOf(int), "array", true, true],
    ["domain", domainOver(int), "domain", true, true],
    ["blob", scalar("blob"), "blob", false, true],
    ["bytea", scalar("bytea"), "blob", false, true],
    ["registered int8", scalar("int8"), "integer", true, true],
    ["unregistered scalar", scalar("money"), "read-only", false, true],
  ])("%s", (_, d, id, editable, resolved) => {
    const p = resolveEditorProfile(d);
    expect([p.id, p.editable, p.resolved]).toEqual([id, editable, resolved]);
  });
});

describe("cell editability", () => {
  it.each([
    ["no descriptor", undefined, false, undefined, true, undefined],
    ["domain outside STRICT", domainOver(int), false, capabilities(), false, "Domains and custom scalar types require a STRICT table."],
    ["domain without custom types", domainOver(int), true, capabilities({ custom_types_enabled: false }), false, "Custom types are not enabled for this database session."],
    ["domain in STRICT", domainOver(int), true, capabilities(), true, undefined],
    ["array requires-strict, not strict", arrayOf(int), false, capabilities({ arrays: capability("requires-strict") }), false, "Structured mutation requires a STRICT table."],
    ["array requires-strict, strict", arrayOf(int), true, capabilities({ arrays: capability("requires-strict") }), true, undefined],
    ["array unsupported", arrayOf(int), true, capabilities({ arrays: capability("version-mismatch") }), false, "Structured mutation is unavailable for this engine."],
    ["array without capability", arrayOf(int), true, undefined, false, "The backend did not report a structured mutation capability."],
    ["blob", scalar("blob"), true, undefined, false, expect.stringContaining("legacy BLOB path")],
  ])("%s", (_, d, strict, caps, editable, reason) => {
    expect(evaluateCellEditability({ descriptor: d, tableStrict: strict, capabilities: caps })).toEqual(
      reason === undefined ? { editable } : { editable, reason },
    );
  });
});

describe("scalar text", () => {
  it.each([
    ["uuid", "123E4567-e89b-12d3-a456-426614174000", true],
    ["uuid", "123e4567e89b12d3a456426614174000", false],
    ["numeric", " -12.5e+3 ", true],
    ["numeric", ".5", true],
    ["numeric", "1.", true],
    ["numeric", "1e", false],
    ["integer", "+42", true],
    ["integer", "4.0", false],
    ["boolean", "TRUE", true],
    ["boolean", "yes", false],
    ["date", "2024-02-29", true],
    ["date", "2023-02-29", false],
    ["date", "1900-02-29", false],
    ["date", "2000-02-29", true],
    ["date", "2024-13-01", false],
    ["time", "23:59:59.123456789", true],
    ["time", "24:00", false],
    ["time", "10:00Z", true],
    ["time", "10:00+24:00", false],
    ["timestamp", "2024-01-01 10:00:00+02:00", true],
    ["timestamp", "2024-01-01T10:00 Europe/Paris", false],
    ["inet", "::ffff:192.168.0.1", true],
    ["inet", "2001:db8::/32", true],
    ["inet", "10.0.0.1/32", true],
    ["inet", "1::2::3", false],
    ["inet", "1:2:3:4:5:6:7:8:9", false],
    ["inet", "1:2:3:4:5:6:7:8", true],
    ["inet", "10.0.0.1/33", false],
    ["inet", "256.0.0.1", false],
    ["inet", "::1.2.3.4:5", false],
  ])("%s %j -> %j", (name, value, valid) => {
    expect(validateScalarText(scalar(name), value).valid).toBe(valid);
  });

  it("varchar counts code points of the untrimmed text; uuid normalises to lower case", () => {
    const v3 = scalar("varchar", { parameters: [{ name: "max_length", value: "3" }] });
    expect([validateScalarText(v3, "née").valid, validateScalarText(v3, "abcd")]).toEqual([true, { valid: false, error: "Use at most 3 characters." }]);
    expect(validateScalarText(scalar("uuid"), "ABCDEF01-2345-6789-ABCD-EF0123456789").normalized).toBe("abcdef01-2345-6789-abcd-ef0123456789");
    expect(validateScalarText(scalar("boolean"), "1").normalized).toBe("true");
  });
});

describe("parsing typed text", () => {
  it.each([
    ["integer", "12", intValue(12)],
    ["integer", " 9007199254740993 ", text(" 9007199254740993 ")],
    ["real", "2.5", { type: "scalar", value: { type: "real", value: 2.5 } }],
    ["real", "1e400", text("1e400")],
    ["boolean", "1", { type: "scalar", value: { type: "boolean", value: true } }],
    ["boolean", "False", { type: "scalar", value: { type: "boolean", value: false } }],
    ["uuid", "ABCDEF01-2345-6789-ABCD-EF0123456789", text("ABCDEF01-2345-6789-ABCD-EF0123456789")],
    ["text", "  keep  ", text("  keep  ")],
  ])("%s %j", (name, input, expected) => {
    expect(parseTypedScalarText(scalar(name), input)).toEqual({ ok: true, value: expected });
  });

  it.each([
    ["integer", scalar("integer"), "12x", "Enter a whole number."],
    ["blob", scalar("blob"), "00", expect.stringContaining("legacy BLOB path")],
    ["generic", undefined, "x", expect.stringContaining("No supported declared-type descriptor")],
    ["struct", structOf({ x: int }), "{}", "Use the structured editor for this value."],
    ["json syntax", json(), "{", expect.any(String)],
  ])("refuses %s", (_, d, input, error) => {
    expect(parseTypedScalarText(d, input)).toEqual({ ok: false, error });
  });

  it("parses JSON text untrimmed", () => {
    expect(parseTypedScalarText(json("jsonb"), ' {"a":1} ')).toEqual({ ok: true, value: { type: "json", value: ' {"a":1} ' } });
  });
});

describe("JSON sources", () => {
  const wide = (n: number) => JSON.stringify(Array.from({ length: n - 1 }, () => 0));
  const deep = (n: number) => "[".repeat(n) + "]".repeat(n);

  it.each([
    ["10000 nodes pass", wide(10000), true, undefined],
    ["10001 nodes fail", wide(10001), false, "nodes"],
    ["48 levels pass", deep(48), true, undefined],
    ["49 levels fail", deep(49), false, "depth"],
    ["syntax", "{a:1}", false, "syntax"],
    ["too large", JSON.stringify("x".repeat(262144)), false, "source-too-large"],
  ])("%s", (_, source, ok, code) => {
    const r = checkJsonSource(source);
    expect(r.ok).toBe(ok);
    if (!r.ok) expect(r.code).toBe(code);
  });

  it("reports its stats and its messages", () => {
    expect(checkJsonSource('{"a":[1,2]}')).toMatchObject({ ok: true, stats: { sourceBytes: 11, nodeCount: 4, maxDepth: 3 } });
    expect(checkJsonSource(wide(10001))).toMatchObject({ error: "JSON contains more than 10,000 nodes." });
    expect(checkJsonSource(deep(49))).toMatchObject({ error: "JSON nesting exceeds the 48 level limit." });
    expect(checkJsonSource(JSON.stringify("x".repeat(262144)))).toMatchObject({ error: "JSON source exceeds the 256 KiB editor limit." });
  });

  it.each([
    ["12345678901234567", "12345678901234567"],
    ["0.1234567890123456", "0.1234567890123456"],
    ["1e-400", "1e-400"],
    ["1e400", "1e400"],
    ['{"s":"12345678901234567890","n":1.5}', undefined],
    ['["a\\"12345678901234567"]', undefined],
    ["123456789012345", undefined],
    ["1.000000000000000", "1.000000000000000"],
    ["0.000001", undefined],
  ])("precision risk in %s", (source, number) => {
    const risk = findJsonPrecisionRisk(source);
    if (number === undefined) expect(risk).toBeUndefined();
    else expect(risk).toBe(`JSON number ${number} cannot be formatted or shown in Tree mode without risking precision. Keep the exact value in Raw mode.`);
  });

  it("flattens a tree in document order", () => {
    const rows = flattenJsonTree({ a: [1, null], "b c": { d: "x".repeat(200) } });
    expect(rows.map((r) => [r.path, r.label, r.kind, r.depth])).toEqual([
      ["$", "$", "object", 0],
      ['$["a"]', "a", "array", 1],
      ['$["a"][0]', "Item 1", "number", 2],
      ['$["a"][1]', "Item 2", "null", 2],
      ['$["b c"]', "b c", "object", 1],
      ['$["b c"]["d"]', "d", "string", 2],
    ]);
    expect(rows.map((r) => r.preview).slice(0, 5)).toEqual(["2 fields", "2 items", "1", "NULL", "1 fields"]);
    expect(rows[5].preview).toBe("x".repeat(159) + "…");
    expect(rows[2].pathSegments).toEqual(["a", 0]);
  });

  it.each([
    ["compact stays compact", '{"a":[1,2]}', ["a", 1], 5, { ok: true, value: '{"a":[1,5]}' }],
    ["multi-line is re-indented", '{\n"a": 1}', ["a"], true, { ok: true, value: '{\n  "a": true\n}' }],
    ["root", "1", [], "x", { ok: true, value: '"x"' }],
    ["array index out of range", "[1]", [3], 0, { ok: false, error: "The selected JSON array item is no longer available." }],
    ["missing member", '{"a":1}', ["b"], 0, { ok: false, error: "The selected JSON path is no longer available." }],
    ["inherited member", '{"a":1}', ["toString"], 0, { ok: false, error: "The selected JSON path is no longer available." }],
    ["wrong container", '{"a":1}', [0, "x"], 0, { ok: false, error: "The selected JSON path is no longer available." }],
    ["precision risk", '{"a":12345678901234567}', ["a"], 1, { ok: false, error: expect.stringContaining("12345678901234567") }],
  ] as const)("leaf replacement: %s", (_, source, path, value, expected) => {
    expect(replaceJsonLeaf(source, [...path], value)).toEqual(expected);
  });

  it("formats with two spaces and refuses precision risks", () => {
    expect(formatJsonSource('{"a":[1]}')).toMatchObject({ ok: true, value: '{\n  "a": [\n    1\n  ]\n}', changed: true });
    expect(formatJsonSource("1")).toMatchObject({ ok: true, changed: false });
    expect(formatJsonSource("[12345678901234567]")).toMatchObject({ ok: false, error: expect.stringContaining("Raw mode") });
  });
});

describe("line diff", () => {
  const lines = (n: number, tag = "") => Array.from({ length: n }, (_, i) => `${tag}${i}`).join("\n");

  it("keeps common leading and trailing lines as context around the changed block", () => {
    const r = diffTextLines("a\nb\nc\nd", "a\nx\ny\nd");
    expect(r.ok && r.lines).toEqual([
      { kind: "context", oldLine: 1, newLine: 1, text: "a" },
      { kind: "removed", oldLine: 2, text: "b" },
      { kind: "removed", oldLine: 3, text: "c" },
      { kind: "added", newLine: 2, text: "x" },
      { kind: "added", newLine: 3, text: "y" },
      { kind: "context", oldLine: 4, newLine: 4, text: "d" },
    ]);
    expect(diffTextLines("same", "same")).toMatchObject({ ok: true, changed: false });
    expect(diffTextLines("a\nb", "b")).toMatchObject({ ok: true, lines: [{ kind: "removed", oldLine: 1 }, { kind: "context", oldLine: 2, newLine: 1 }] });
  });

  it.each([
    [1000, 1000, true],
    [1001, 1000, false],
  ])("%i and %i lines: %j", (a, b, ok) => {
    const r = diffTextLines(lines(a, "o"), lines(b, "n"));
    expect(r.ok).toBe(ok);
    if (!r.ok) expect(r.error).toBe("Diff input exceeds the 2,000 line limit.");
  });

  it("sizes", () => {
    expect([formatSourceSize(1023), formatSourceSize(262144), formatSourceSize(1048576), formatSourceSize(1572864)]).toEqual([
      "1,023 bytes",
      "256 KiB",
      "1 MiB",
      "1.5 MiB",
    ]);
  });
});

describe("typed value checks", () => {
  const point = structOf({ x: int, y: int });
  const shape = unionOf({ circle: scalar("real"), label: scalar("text") });
  const caps = capabilities();

  it.each([
    ["a valid struct", point, { type: "struct", value: { fields: [{ name: "x", value: intValue(1) }, { name: "y", value: intValue(2) }] } }, undefined],
    ["struct with an extra field", point, { type: "struct", value: { fields: [{ name: "x", value: intValue(1) }, { name: "y", value: intValue(2) }, { name: "z", value: intValue(3) }] } }, ["$", "STRUCT fields do not match the declared descriptor."]],
    ["struct missing a field", point, { type: "struct", value: { fields: [{ name: "x", value: intValue(1) }, { name: "q", value: intValue(2) }] } }, ["$.y", "Required STRUCT field is missing."]],
    ["a bad nested integer", point, { type: "struct", value: { fields: [{ name: "x", value: text("1.5") }, { name: "y", value: intValue(2) }] } }, ["$.x", "Enter a whole number."]],
    ["a boolean in an integer", int, { type: "scalar", value: { type: "boolean", value: true } }, ["$", "The typed scalar transport does not match the integer editor."]],
    ["an undeclared variant", shape, { type: "union", value: { variant: "square", value: text("") } }, ["$", "The selected UNION variant is not declared."]],
    ["a declared variant", shape, { type: "union", value: { variant: "label", value: text("hi") } }, undefined],
    ["json where a scalar is declared", int, { type: "json", value: "1" }, ["$", "Expected a non-JSON typed value."]],
    ["scalar where an array is declared", arrayOf(int), text("x"), ["$", "Expected array, received a scalar."]],
    ["null passes", point, { type: "null" }, undefined],
  ] as const)("%s", (_, d, value, failure) => {
    const r = validateTypedValue({ descriptor: d, value: value as TypedMutationValueDto, tableStrict: true, capabilities: caps });
    if (failure === undefined) expect(r.ok).toBe(true);
    else expect(r).toEqual({ ok: false, path: failure[0], error: failure[1] });
  });

  it("checks a 2-dimensional integer array as arrays of integers", () => {
    const grid = arrayOf(int, 2);
    const row = (...n: TypedMutationValueDto[]): TypedMutationValueDto => ({ type: "array", value: { items: n } });
    expect(validateTypedValue({ descriptor: grid, value: row(row(intValue(1)), row(intValue(2), intValue(3))), tableStrict: true, capabilities: caps }).ok).toBe(true);
    expect(validateTypedValue({ descriptor: grid, value: row(row(text("x"))), tableStrict: true, capabilities: caps })).toEqual({
      ok: false,
      path: "$[0][0]",
      error: "Enter a whole number.",
    });
  });

  it("applies the array capability's item limit", () => {
    const limited = capabilities({ arrays: capability("supported", 10) });
    const items = (n: number): TypedMutationValueDto => ({ type: "array", value: { items: Array.from({ length: n }, (_, i) => intValue(i)) } });
    expect(validateTypedValue({ descriptor: arrayOf(int), value: items(9), tableStrict: true, capabilities: limited }).ok).toBe(true);
    expect(validateTypedValue({ descriptor: arrayOf(int), value: items(11), tableStrict: true, capabilities: limited })).toMatchObject({
      ok: false,
      error: expect.stringMatching(/Array exceeds the 10 item limit\.|Typed value exceeds the node limit\./),
    });
  });

  it("refuses a value for a column that may not be edited", () => {
    expect(validateTypedValue({ descriptor: domainOver(int), value: intValue(1), tableStrict: false, capabilities: caps })).toEqual({
      ok: false,
      path: "$",
      error: "Domains and custom scalar types require a STRICT table.",
    });
  });
});

describe("cells, defaults and summaries", () => {
  const point = structOf({ x: int, flag: scalar("boolean") });

  it.each([
    ["null", { type: "null" }, int, { ok: true, value: { type: "null" } }],
    ["integer", { type: "integer", value: 5 }, int, { ok: true, value: intValue(5) }],
    ["json text", { type: "text", value: "[1]" }, json(), { ok: true, value: { type: "json", value: "[1]" } }],
    ["json not text", { type: "integer", value: 1 }, json(), { ok: false, error: "JSON transport did not contain decoded text." }],
    ["truncated array", { type: "array", value: { items: [], total_items: 500, dimensions: 1, byte_length: 9, truncated: true } }, arrayOf(int), { ok: false, error: "Truncated arrays are read-only." }],
    ["domain over array", { type: "array", value: { items: [{ type: "integer", value: 1 }], total_items: 1, dimensions: 1, byte_length: 9, truncated: false } }, domainOver(arrayOf(int)), { ok: true, value: { type: "array", value: { items: [intValue(1)] } } }],
    ["struct field missing", { type: "struct", value: { fields: [{ name: "x", value: { type: "integer", value: 1 } }], byte_length: 1, truncated: false } }, point, { ok: false, error: "STRUCT field flag is unavailable." }],
    ["structured error", { type: "structured-error", value: { message: "cannot decode" } }, point, { ok: false, error: "cannot decode" }],
    ["blob preview", { type: "blob-preview", value: { byte_length: 1, preview_hex: "00", truncated: false } }, int, { ok: false, error: "The decoded scalar presentation value is unavailable." }],
  ] as const)("from a cell: %s", (_, cell, d, expected) => {
    expect(typedValueFromCell(cell as never, d)).toEqual(expected);
  });

  it("defaults follow the declared shape", () => {
    expect(defaultTypedValue(point)).toEqual({
      type: "struct",
      value: { fields: [{ name: "x", value: text("") }, { name: "flag", value: { type: "scalar", value: { type: "boolean", value: false } } }] },
    });
    expect(defaultTypedValue(unionOf({ a: int, b: json() }))).toEqual({ type: "union", value: { variant: "a", value: text("") } });
    expect(defaultTypedValue(unionOf({}))).toEqual({ type: "null" });
    expect(defaultTypedValue(json())).toEqual({ type: "json", value: "null" });
    expect(defaultTypedValue(domainOver(arrayOf(int)))).toEqual({ type: "array", value: { items: [] } });
  });

  it.each([
    [{ type: "null" }, int, "NULL"],
    [text(""), int, "Empty scalar value"],
    [{ type: "json", value: "[1]" }, json("jsonb"), "JSONB · 2 nodes"],
    [{ type: "json", value: "1" }, json(), "JSON · 1 node"],
    [{ type: "json", value: "[" }, json(), "JSON · invalid or over-limit source"],
    [{ type: "array", value: { items: [intValue(1)] } }, arrayOf(int, 2), "2D ARRAY · 1 item"],
    [{ type: "array", value: { items: [] } }, descriptor({ name: "array", kind: "array" }), "1D ARRAY · 0 items"],
    [{ type: "struct", value: { fields: [{ name: "x", value: intValue(1) }] } }, point, "STRUCT · 1 field"],
    [{ type: "union", value: { variant: "a", value: intValue(1) } }, unionOf({ a: int }), "UNION · a"],
  ] as const)("summary of %j", (value, d, summary) => {
    expect(typedValueSummary(value as TypedMutationValueDto, d)).toBe(summary);
  });
});

describe("conversion notes", () => {
  it.each([
    [undefined, ["The database resolves the final storage conversion for this presentation value."]],
    [scalar("numeric", { parameters: [{ name: "precision", value: "10" }, { name: "scale", value: "2" }] }), [expect.stringContaining("precision 10 and scale 2;")]],
    [scalar("numeric", { parameters: [{ name: "precision", value: "10" }] }), [expect.stringContaining("precision 10;")]],
    [scalar("uuid"), ["UUID syntax is checked before staging because some encoders may convert invalid input to NULL."]],
    [scalar("text"), ["The database is authoritative for final conversion and constraint checks."]],
    [scalar("foo", { status: "unresolved" }), ["The type is unresolved; Vel Dorn does not infer conversion rules from its declared name."]],
    [arrayOf(int), ["Vel Dorn sends structured data only; the backend builds and parameterizes the database constructor."]],
    [domainOver(int), [expect.stringContaining("domain's constraints")]],
  ])("%#", (d, notes) => {
    expect(conversionNotes(d)).toEqual(notes);
  });
});

describe("database location labels", () => {
  it.each([
    ["   ", "Database"],
    ["/srv/music/chinook.db", "chinook.db"],
    ["/srv/music/", "music"],
    ["C:\\data\\my%20file.db", "my file.db"],
    ["/data/bad%zzname.db", "bad%zzname.db"],
    ["file:///home/a/b%20c.db", "b c.db"],
    ["vantu://db.example/main", "db.example/main"],
    ["vantu://db.example", "db.example"],
    ["orders.db", "orders.db"],
  ])("%j is labelled %j", (location, label) => {
    expect(databaseLocationLabel(location)).toBe(label);
  });
});
