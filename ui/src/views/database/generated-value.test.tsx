import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { createSignal } from "solid-js";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { chinookDatabase, createFakeBackend } from "../../lib/fake-backend";
import type { TableMetadataDto, TablePageResult } from "../../lib/wire";
import { TableTabView, freshTableState } from "./table-tab";
import { giveElementsASize } from "./test-layout";

beforeAll(() => giveElementsASize());
afterEach(() => cleanup());

async function employeeTab(blobOperations?: Parameters<typeof TableTabView>[0]["blobOperations"]) {
  const fake = createFakeBackend({ database: chinookDatabase() });
  const table = { schema: "main", name: "Employee" };
  const metadata = (await fake.invoke("get_table_metadata", { sessionId: "s-chinook", table })) as TableMetadataDto;
  const pageResult = (await fake.invoke("get_table_page", { request: { sessionId: "s-chinook", table, page: 1, pageSize: 10 } })) as TablePageResult;
  const [selected, setSelected] = createSignal<string | undefined>();
  const noop = () => undefined;
  render(() => (
    <TableTabView
      state={{ ...freshTableState("Employee", table), metadata, pageResult }}
      selectedCell={selected()}
      onSelectCell={setSelected}
      blobOperations={blobOperations}
      onFilterInput={noop}
      onRefresh={noop}
      onPageChange={noop}
      onSort={noop}
      onVisibleColumns={noop}
      onColumnSizing={noop}
      onSelectedRows={noop}
      onOpenSql={noop}
    />
  ));
  return { selected };
}

const click = (id: string) => fireEvent.click(document.querySelector(`[data-cell-id="${id}"]`)!);

describe("generated-value popover", () => {
  it("shows a truncated BLOB read-only, loads its bounded detail, and reports a failed download", async () => {
    const loadDetail = vi.fn(async () => ({ hex: "89504e470d0a1a0a", truncated: true }));
    const download = vi.fn(async () => {
      throw new Error("disk full");
    });
    const operations = vi.fn(() => ({ loadDetail, download }));
    await employeeTab(operations);
    click("rowid-1.Header");
    expect(await screen.findByText("Generated value")).toBeTruthy();
    expect(screen.getByText("Computed from substr(Photo, 1, 8)")).toBeTruthy();
    expect(screen.getByText("BLOB · 8 bytes · bounded preview. Preview is read-only and bounded by the table transport limits.")).toBeTruthy();
    expect(screen.getByText("Read-only · edit source columns to change this value.")).toBeTruthy();
    expect(operations).toHaveBeenCalledWith("Header", { type: "integer-primary-key", column: "EmployeeId", value: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Load detail" }));
    expect(await screen.findByText("0x89504e470d0a1a0a…")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    expect(await screen.findByText("Could not download the BLOB.")).toBeTruthy();
  });

  it("shows NULL, and ordinary cells open no popover", async () => {
    await employeeTab();
    click("rowid-3.Header");
    expect((await screen.findByTestId("generated-value")).textContent).toBe("NULL");
    expect(screen.queryByRole("button", { name: "Load detail" })).toBeNull();
    cleanup();
    const { selected } = await employeeTab();
    click("rowid-2.LastName");
    expect(selected()).toBe("rowid-2.LastName");
    expect(screen.queryByText("Generated value")).toBeNull();
  });
});
