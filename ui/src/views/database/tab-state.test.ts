import { describe, expect, it } from "vitest";
import {
  activeTab,
  closeTab,
  initialTabState,
  isCloseTabShortcut,
  openTab,
  queryTab,
  removeDroppedTab,
  renameTableTab,
  stripScrollDelta,
  tabAfterKey,
  tableTab,
} from "./tab-state";

const t = (name: string) => tableTab({ id: name, name, schema: "main", objectType: "table" });
const three = () => ({ tabs: [t("a"), t("b"), t("c")], activeId: "table-b" });
const ids = (s: { tabs: Array<{ id: string }>; activeId: string }) => [s.tabs.map((x) => x.id).join(","), s.activeId];

describe("tab state", () => {
  it("describes table and query tabs", () => {
    expect(t("Track")).toEqual({ id: "table-Track", kind: "table", title: "Track", subtitle: "main", schemaIconKind: "table", closeable: true });
    expect(queryTab({ id: "q", title: "Index: i", schemaDefinitionKind: "index" }).subtitle).toBe("Index Definition");
    expect(queryTab({ id: "q", title: "x", mutationPreview: true }).subtitle).toBe("Mutation Preview");
    expect(queryTab({ id: "q", title: "x" }).subtitle).toBe("SQL Query");
  });

  it("starts on the given tab, else the first, else none", () => {
    expect(initialTabState([t("a"), t("b")], "table-b").activeId).toBe("table-b");
    expect(initialTabState([t("a")]).activeId).toBe("table-a");
    expect(initialTabState([]).activeId).toBe("");
    expect(activeTab({ tabs: [t("a")], activeId: "gone" })?.id).toBe("table-a");
  });

  it.each([
    ["opening an absent tab appends and activates it", (s: ReturnType<typeof three>) => openTab(s, t("d")), ["table-a,table-b,table-c,table-d", "table-d"]],
    ["opening a present tab only activates it", (s: ReturnType<typeof three>) => openTab(s, t("a")), ["table-a,table-b,table-c", "table-a"]],
    ["closing the active tab activates the first remaining", (s: ReturnType<typeof three>) => closeTab(s, "table-b"), ["table-a,table-c", "table-a"]],
    ["closing the active last tab activates the first, not its neighbour", (s: ReturnType<typeof three>) => closeTab({ ...s, activeId: "table-c" }, "table-c"), ["table-a,table-b", "table-a"]],
    ["closing another tab keeps the active one", (s: ReturnType<typeof three>) => closeTab(s, "table-c"), ["table-a,table-b", "table-b"]],
    ["dropping the active middle tab activates the one that moved into its place", (s: ReturnType<typeof three>) => removeDroppedTab(s, "table-b"), ["table-a,table-c", "table-c"]],
    ["dropping the active last tab activates the one before", (s: ReturnType<typeof three>) => removeDroppedTab({ ...s, activeId: "table-c" }, "table-c"), ["table-a,table-b", "table-b"]],
    ["renaming keeps place and activity", (s: ReturnType<typeof three>) => renameTableTab(s, "b", "bb", "main"), ["table-a,table-bb,table-c", "table-bb"]],
  ])("%s", (_, change, expected) => {
    expect(ids(change(three()))).toEqual(expected);
  });

  it("closing or dropping the last tab leaves none active", () => {
    expect(ids(closeTab({ tabs: [t("a")], activeId: "table-a" }, "table-a"))).toEqual(["", ""]);
    expect(ids(removeDroppedTab({ tabs: [t("a")], activeId: "table-a" }, "table-a"))).toEqual(["", ""]);
  });

  it.each([
    [{ key: "w", ctrlKey: true, metaKey: false, altKey: false, shiftKey: false }, true],
    [{ key: "W", ctrlKey: false, metaKey: true, altKey: false, shiftKey: false }, true],
    [{ key: "W", ctrlKey: true, metaKey: false, altKey: false, shiftKey: true }, false],
    [{ key: "w", ctrlKey: true, metaKey: false, altKey: true, shiftKey: false }, false],
    [{ key: "w", ctrlKey: false, metaKey: false, altKey: false, shiftKey: false }, false],
  ])("close-tab shortcut %j is %s", (event, taken) => {
    expect(isCloseTabShortcut(event)).toBe(taken);
  });

  it.each([
    ["ArrowRight", "table-c"],
    ["ArrowLeft", "table-a"],
    ["Home", "table-a"],
    ["End", "table-c"],
    ["Enter", undefined],
  ])("key %s in the strip moves to %s", (key, id) => {
    expect(tabAfterKey(three(), key)).toBe(id);
  });
  it("arrow keys wrap around", () => {
    expect(tabAfterKey({ ...three(), activeId: "table-c" }, "ArrowRight")).toBe("table-a");
  });

  it.each([
    [{ left: 0, right: 500 }, { left: 100, right: 200 }, 50, 0],
    [{ left: 0, right: 500 }, { left: -40, right: 60 }, 100, -40],
    [{ left: 0, right: 500 }, { left: -40, right: 60 }, 10, -10],
    [{ left: 0, right: 500 }, { left: 450, right: 560 }, 0, 60],
  ])("strip %j, tab %j, scrolled %i: scroll by %i", (strip, tab, scrollLeft, delta) => {
    expect(stripScrollDelta(strip, tab, scrollLeft)).toBe(delta);
  });
});
