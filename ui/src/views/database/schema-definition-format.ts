// Reformats the creation SQL of a schema object for reading. A lexical pass, not a parser: it
// collapses white space, puts the first parenthesised list one item per line, starts clauses on
// new lines, indents CASE branches and ends every statement with a semicolon. Quoted text
// ('…', "…", `…`, […]) is never changed or looked into.

/** The index just past the quoted run that starts at `i`, or -1 when none starts there. */
function quotedEnd(s: string, i: number): number {
  const open = s[i];
  if (open !== "'" && open !== '"' && open !== "`" && open !== "[") return -1;
  const close = open === "[" ? "]" : open;
  let j = i + 1;
  while (j < s.length) {
    if (s[j] === close) {
      if (close !== "]" && s[j + 1] === close) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    j++;
  }
  return s.length;
}

const CUT_BEFORE = /^[ \t]*\r?\n[ \t]*CREATE[ \t]+(?:UNIQUE[ \t]+)?INDEX\b|^[ \t]*\r?\n[ \t]*CREATE[ \t]+TRIGGER\b/i;

/** Splits a definition where an empty line is followed by CREATE INDEX or CREATE TRIGGER. */
export function splitDefinitionStatements(sql: string): string[] {
  const s = sql.trim();
  const pieces: string[] = [];
  let start = 0;
  let i = 0;
  while (i < s.length) {
    const q = quotedEnd(s, i);
    if (q >= 0) {
      i = q;
      continue;
    }
    if (s.startsWith("--", i)) {
      const end = s.indexOf("\n", i);
      i = end < 0 ? s.length : end;
      continue;
    }
    if (s.startsWith("/*", i)) {
      const end = s.indexOf("*/", i + 2);
      i = end < 0 ? s.length : end + 2;
      continue;
    }
    if (s[i] === "\n" && CUT_BEFORE.test(s.slice(i + 1))) {
      pieces.push(s.slice(start, i));
      start = i + 1;
    }
    i++;
  }
  pieces.push(s.slice(start));
  return pieces.map((p) => p.trim()).filter((p) => p !== "");
}

const isSpace = (c: string) => /\s/.test(c);

export function normalizeWhitespace(chunk: string): string {
  let out = "";
  let pending = false;
  let i = 0;
  while (i < chunk.length) {
    const c = chunk[i];
    const q = quotedEnd(chunk, i);
    if (q >= 0) {
      if (pending && out !== "") out += " ";
      pending = false;
      out += chunk.slice(i, q);
      i = q;
      continue;
    }
    if (isSpace(c)) {
      pending = true;
      i++;
      continue;
    }
    if (pending && out !== "" && !",);".includes(c) && !out.endsWith("(")) out += " ";
    pending = false;
    out += c;
    i++;
  }
  return out;
}

/** The index of the parenthesis that closes the one at `open`, or -1. */
function matchingParen(s: string, open: number): number {
  let depth = 0;
  let i = open;
  while (i < s.length) {
    const q = quotedEnd(s, i);
    if (q >= 0) {
      i = q;
      continue;
    }
    if (s[i] === "(") depth++;
    else if (s[i] === ")" && --depth === 0) return i;
    i++;
  }
  return -1;
}

function firstParen(s: string): number {
  let i = 0;
  while (i < s.length) {
    const q = quotedEnd(s, i);
    if (q >= 0) {
      i = q;
      continue;
    }
    if (s[i] === "(") return i;
    i++;
  }
  return -1;
}

function splitTopLevel(s: string): string[] {
  const items: string[] = [];
  let depth = 0;
  let start = 0;
  let i = 0;
  while (i < s.length) {
    const q = quotedEnd(s, i);
    if (q >= 0) {
      i = q;
      continue;
    }
    if (s[i] === "(") depth++;
    else if (s[i] === ")") depth--;
    else if (s[i] === "," && depth === 0) {
      items.push(s.slice(start, i));
      start = i + 1;
    }
    i++;
  }
  items.push(s.slice(start));
  return items.map((x) => x.trim()).filter((x) => x !== "");
}

export function breakFirstList(chunk: string): string {
  const open = firstParen(chunk);
  if (open < 0) return chunk;
  const close = matchingParen(chunk, open);
  if (close < 0) return chunk;
  const items = splitTopLevel(chunk.slice(open + 1, close));
  if (items.length < 2) return chunk;
  const after = chunk.slice(close + 1).trim();
  return `${chunk.slice(0, open).trimEnd()} (\n${items.map((x) => `  ${x}`).join(",\n")}\n)${after !== "" ? ` ${after}` : ""}`;
}

const NEW_LINE_WORDS = new Set(["BASE", "ENCODE", "DECODE", "DEFAULT", "OPERATOR", "CHECK", "FROM", "WHERE", "HAVING", "LIMIT"]);
const KEYWORD = /^(AS\s+SELECT|GROUP\s+BY|ORDER\s+BY|BASE|ENCODE|DECODE|DEFAULT|OPERATOR|CHECK|CASE|WHEN|THEN|ELSE|END|FROM|WHERE|HAVING|LIMIT|BEGIN)(?![A-Za-z0-9_$])/i;
const WORD_CHAR = /[A-Za-z0-9_$]/;

export function breakClauses(chunk: string): string {
  let out = "";
  let depth = 0;
  let caseLevel = 0;
  let i = 0;
  const newLine = (indent = "") => {
    out = out.trimEnd();
    if (out !== "") out += "\n";
    out += indent;
  };
  while (i < chunk.length) {
    const q = quotedEnd(chunk, i);
    if (q >= 0) {
      out += chunk.slice(i, q);
      i = q;
      continue;
    }
    const c = chunk[i];
    if (c === "(") depth++;
    else if (c === ")") depth = Math.max(0, depth - 1);
    if (c === ";") {
      out = out.trimEnd() + ";";
      i++;
      continue;
    }
    const m = depth === 0 && /[A-Za-z]/.test(c) && (i === 0 || !WORD_CHAR.test(chunk[i - 1])) ? KEYWORD.exec(chunk.slice(i)) : null;
    if (!m) {
      out += c;
      i++;
      continue;
    }
    const words = m[1].split(/\s+/);
    const upper = words.map((w) => w.toUpperCase()).join(" ");
    const written = words.join(" ");
    i += m[0].length;
    if (upper === "AS SELECT") {
      out += words[0];
      newLine();
      out += words[1];
    } else if (upper === "CASE") {
      caseLevel++;
      out += written;
    } else if (upper === "WHEN" || upper === "ELSE" || upper === "THEN") {
      if (caseLevel > 0) newLine(upper === "THEN" ? "    " : "  ");
      out += written;
    } else if (upper === "END") {
      caseLevel = Math.max(0, caseLevel - 1);
      newLine();
      out += written;
    } else if (upper === "BEGIN") {
      newLine();
      out += `${written}\n `;
      while (i < chunk.length && isSpace(chunk[i])) i++;
    } else {
      if (NEW_LINE_WORDS.has(upper) || upper === "GROUP BY" || upper === "ORDER BY") newLine();
      out += written;
    }
  }
  return out.trim();
}

export function formatSchemaDefinitionSql(sql: string): string {
  return splitDefinitionStatements(sql)
    .map(normalizeWhitespace)
    .filter((p) => p !== "")
    .map(breakFirstList)
    .map(breakClauses)
    .map((p) => {
      const trimmed = p.trimEnd();
      return trimmed.endsWith(";") ? trimmed : `${trimmed};`;
    })
    .join("\n\n");
}
