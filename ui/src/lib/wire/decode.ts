// Checked reading of JSON written by the back end: each decoder takes a parsed value and returns it
// typed, or throws a WireDecodeError naming the path of the first value that does not fit. Records
// must hold exactly their keys, in the order the back end writes them.

export class WireDecodeError extends Error {
  constructor(
    readonly path: string,
    readonly reason: string,
  ) {
    super(`${path}: ${reason}`);
    this.name = "WireDecodeError";
  }
}

export type Decoder<T> = (value: unknown, path: string) => T;

function kind(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value;
}

function fail(path: string, reason: string): never {
  throw new WireDecodeError(path, reason);
}

export const string: Decoder<string> = (v, p) => (typeof v === "string" ? v : fail(p, `expected a string, found ${kind(v)}`));

export const boolean: Decoder<boolean> = (v, p) =>
  typeof v === "boolean" ? v : fail(p, `expected a boolean, found ${kind(v)}`);

export const number: Decoder<number> = (v, p) =>
  typeof v === "number" ? v : fail(p, `expected a number, found ${kind(v)}`);

/** A whole number; `min` 0 for the unsigned fields. */
export function integer(min = -Infinity): Decoder<number> {
  return (v, p) => {
    if (typeof v !== "number" || !Number.isInteger(v)) return fail(p, `expected an integer, found ${kind(v)} ${String(v)}`);
    if (v < min) return fail(p, `expected an integer of at least ${min}, found ${v}`);
    return v;
  };
}
export const unsigned = integer(0);

export function literal<const T extends string>(...names: T[]): Decoder<T> {
  return (v, p) =>
    typeof v === "string" && (names as string[]).includes(v)
      ? (v as T)
      : fail(p, `expected one of ${names.join(", ")}, found ${JSON.stringify(v)}`);
}

export function nullable<T>(d: Decoder<T>): Decoder<T | null> {
  return (v, p) => (v === null ? null : d(v, p));
}

export function array<T>(d: Decoder<T>): Decoder<T[]> {
  return (v, p) => (Array.isArray(v) ? v.map((item, i) => d(item, `${p}[${i}]`)) : fail(p, `expected an array, found ${kind(v)}`));
}

/** Any JSON object (a row keyed by column name). */
export const jsonObject: Decoder<Record<string, unknown>> = (v, p) =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : fail(p, `expected an object, found ${kind(v)}`);

type Field = { decode: Decoder<unknown>; optional?: true };

/** A key that is left out of the object when it has no value. */
export function omittable<T>(d: Decoder<T>): { decode: Decoder<T>; optional: true } {
  return { decode: d, optional: true };
}

type Shape = Record<string, Decoder<unknown> | Field>;
type Out<S extends Shape> = {
  [K in keyof S as S[K] extends { optional: true } ? never : K]: S[K] extends Decoder<infer T> ? T : never;
} & {
  [K in keyof S as S[K] extends { optional: true } ? K : never]?: S[K] extends { decode: Decoder<infer T> } ? T : never;
};

/** A record: exactly the keys of `shape`, in its order, optional ones only when present. */
export function record<S extends Shape>(shape: S): Decoder<Out<S>> {
  const entries = Object.entries(shape).map(([key, f]) => [key, typeof f === "function" ? { decode: f } : f] as const);
  return (v, p) => {
    const obj = jsonObject(v, p);
    const present = Object.keys(obj);
    const expected = entries.filter(([key, f]) => !f.optional || key in obj).map(([key]) => key);
    for (const key of present)
      if (!(key in shape)) fail(p, `unexpected key "${key}"`);
    for (const [key, f] of entries)
      if (!f.optional && !(key in obj)) fail(p, `missing key "${key}"`);
    if (present.join(",") !== expected.join(",")) fail(p, `keys in order ${present.join(",")}, expected ${expected.join(",")}`);
    const out: Record<string, unknown> = {};
    for (const [key, f] of entries) if (key in obj) out[key] = f.decode(obj[key], `${p}.${key}`);
    return out as Out<S>;
  };
}

/** A union told apart by its "type" key. */
export function tagged<T extends { type: string }>(variants: Record<T["type"], Decoder<T>>): Decoder<T> {
  return (v, p) => {
    const obj = jsonObject(v, p);
    const tag = obj.type;
    if (typeof tag !== "string" || !(tag in variants)) return fail(`${p}.type`, `unknown tag ${JSON.stringify(tag)}`);
    return variants[tag as T["type"]](v, p);
  };
}

/** Recursion: the decoder is looked up when first used. */
export function lazy<T>(make: () => Decoder<T>): Decoder<T> {
  let d: Decoder<T> | undefined;
  return (v, p) => (d ??= make())(v, p);
}
