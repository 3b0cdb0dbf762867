// Syntax highlighting of SQL text for the SQL editor. The highlighter, its regular-expression
// engine and the one grammar it knows (SQL) are bundled at build time into a chunk of their own
// that is loaded on first use; no other grammar or theme ships with the program.
//
// The theme names its colours as CSS variables, so the same rendering follows the page's light and
// dark colour schemes without rendering again.
import type { HighlighterCore, ThemeRegistration, ThemedToken } from "shiki/core";

export const SQL_EDITOR_THEME_NAME = "vantu-sql-editor";

export const sqlEditorTheme: ThemeRegistration = {
  name: SQL_EDITOR_THEME_NAME,
  type: "dark",
  colors: { "editor.background": "transparent", "editor.foreground": "var(--foreground)" },
  fg: "var(--foreground)",
  bg: "transparent",
  settings: [
    { settings: { foreground: "var(--foreground)", background: "transparent" } },
    {
      scope: ["keyword", "storage", "storage.type", "keyword.operator"],
      settings: { foreground: "var(--sql-editor-keyword)" },
    },
    { scope: ["string", "punctuation.definition.string"], settings: { foreground: "var(--sql-editor-string)" } },
    { scope: ["constant.numeric", "constant.language"], settings: { foreground: "var(--sql-editor-number)" } },
    { scope: ["comment"], settings: { foreground: "var(--sql-editor-comment)", fontStyle: "italic" } },
    {
      scope: ["entity.name", "support.function", "support.type"],
      settings: { foreground: "var(--sql-editor-identifier)" },
    },
  ],
};

let loading: Promise<HighlighterCore> | undefined;

// The shared highlighter, created on first use. A failed load is forgotten so that a later call
// tries again.
export function loadSqlHighlighter(): Promise<HighlighterCore> {
  if (!loading) {
    loading = (async () => {
      const [{ createHighlighterCore }, { createJavaScriptRegexEngine }, sql] = await Promise.all([
        import("shiki/core"),
        import("shiki/engine/javascript"),
        import("shiki/langs/sql.mjs"),
      ]);
      return createHighlighterCore({
        themes: [sqlEditorTheme],
        langs: [sql.default],
        engine: createJavaScriptRegexEngine(),
      });
    })();
    loading.catch(() => {
      loading = undefined;
    });
  }
  return loading;
}

// The text as highlighted HTML (a single blank stands for empty text).
export async function highlightSql(text: string): Promise<string> {
  const highlighter = await loadSqlHighlighter();
  return highlighter.codeToHtml(text === "" ? " " : text, { lang: "sql", theme: SQL_EDITOR_THEME_NAME });
}

// The text's tokens, line by line, with their colours (for checking the highlighting).
export async function sqlTokens(text: string): Promise<ThemedToken[][]> {
  const highlighter = await loadSqlHighlighter();
  return highlighter.codeToTokensBase(text, { lang: "sql", theme: SQL_EDITOR_THEME_NAME, tokenizeTimeLimit: 0 });
}
