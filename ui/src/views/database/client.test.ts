import { afterEach, describe, expect, it } from "vitest";
import { createDatabaseClient } from "./client";
import type { TableValueDto, UpdateCellRequest } from "../../lib/wire";

type Call = { command: string; args: Record<string, unknown> };

function installBridge() {
  const calls: Call[] = [];
  window.__VELDORN__ = {
    label: "database-42",
    invoke: async (command: string, args?: Record<string, unknown>) => {
      calls.push({ command, args: args ?? {} });
      return { ok: true };
    },
    listen: async () => 1,
    unlisten: async () => {},
  };
  return calls;
}

afterEach(() => {
  delete window.__VELDORN__;
});

const base: UpdateCellRequest = {
  sessionId: "session-1",
  table: { schema: "main", name: "t" },
  column: "a",
  rowIdentity: { kind: "rowid", value: 7 } as unknown as UpdateCellRequest["rowIdentity"],
  newValue: { type: "integer", value: 2 } as TableValueDto,
};

describe("update_cell", () => {
  it("always sends the value the user saw, a null cell included", async () => {
    const calls = installBridge();
    const client = createDatabaseClient();
    for (const seen of [{ type: "integer", value: 1 }, { type: "null" }] as TableValueDto[]) {
      await client.updateCell({ ...base, expectedOldValue: seen });
    }
    expect(calls.map((c) => c.command)).toEqual(["update_cell", "update_cell"]);
    expect(calls.map((c) => (c.args.request as UpdateCellRequest).expectedOldValue)).toEqual([
      { type: "integer", value: 1 },
      { type: "null" },
    ]);
  });

  it("refuses a request without the value it replaces and sends nothing", async () => {
    const calls = installBridge();
    const client = createDatabaseClient();
    const blind = [base, { ...base, expectedOldValue: null }, { ...base, expectedOldValue: undefined }];
    for (const request of blind) {
      await expect(client.updateCell(request as Parameters<typeof client.updateCell>[0])).rejects.toMatchObject({
        code: "invalid-input",
        field: "expectedOldValue",
      });
    }
    expect(calls).toEqual([]);
  });
});
