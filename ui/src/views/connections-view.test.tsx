import { cleanup, fireEvent, render, screen, waitFor } from "@solidjs/testing-library";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BackendClient } from "../lib/backend";
import { createFakeBackend, sampleConnection, type FakeBackendOptions } from "../lib/fake-backend";
import { ConnectionsView } from "./connections-view";

function mount(options: FakeBackendOptions) {
  const fake = createFakeBackend(options);
  window.__VELDORN__ = fake;
  const onOpenSettings = vi.fn();
  const onCloseWindow = vi.fn();
  const r = render(() => <ConnectionsView client={BackendClient} onOpenSettings={onOpenSettings} onCloseWindow={onCloseWindow} />);
  return { fake, onOpenSettings, onCloseWindow, ...r };
}

const type = (label: string, value: string) => fireEvent.input(screen.getByLabelText(label), { target: { value } });

afterEach(() => {
  cleanup();
  delete window.__VELDORN__;
});

describe("connection manager view", () => {
  it("lists the saved connections with their status text and shows the first one's details", async () => {
    mount({
      connections: [
        sampleConnection({ id: "a", display_name: "Alpha", validation_status: "valid", encryption_enabled: true, encryption_cipher: "aegis128l" }),
        sampleConnection({ id: "b", display_name: "Beta", validation_status: "invalid", validation_error: '{"message":"not a database"}' }),
      ],
    });
    await screen.findByText("Alpha", { selector: "h1" });
    const rows = screen.getAllByRole("option");
    expect(rows.map((r) => r.getAttribute("aria-selected"))).toEqual(["true", "false"]);
    expect(document.getElementById("a-status")?.textContent).toBe("Ready");
    expect(document.getElementById("b-status")?.textContent).toBe("not a database");
    expect(screen.getByTestId("result-count").textContent).toBe("2 results");
    expect(screen.getByText("Encrypted · AEGIS-128L")).toBeTruthy();
    fireEvent.click(rows[1]);
    expect((await screen.findByTestId("validation-alert")).textContent).toContain("not a database");
    expect((screen.getByTestId("open-button") as HTMLButtonElement).disabled).toBe(true);
  });

  it("shows the empty store and the no-match states", async () => {
    const { fake } = mount({ connections: [] });
    expect(await screen.findByText("No saved connections")).toBeTruthy();
    fake.override("search_connections", () => []);
    type("Search saved connections", "zz ");
    expect(await screen.findByText("No saved connections match “zz ”.", {}, { timeout: 2000 })).toBeTruthy();
    expect(screen.getByTestId("result-count").textContent).toBe("0 results");
    fireEvent.click(screen.getByLabelText("Clear search"));
    expect(await screen.findByText("No saved connections")).toBeTruthy();
  });

  it("marks invalid fields with their messages and never keeps the typed key in the page after saving", async () => {
    const key = "ab".repeat(32);
    const { fake } = mount({ connections: [] });
    await screen.findByText("No saved connections");
    fireEvent.click(screen.getByText("New Connection"));
    type("Display name", "x");
    type("Local database path", "data.db");
    fireEvent.click(screen.getByText("Create connection"));
    expect(await screen.findByText("Review connection details")).toBeTruthy();
    expect(screen.getByText("Enter at least two characters.")).toBeTruthy();
    expect(screen.getByLabelText("Local database path").getAttribute("aria-invalid")).toBe("true");
    type("Display name", "Shop");
    type("Local database path", "/srv/shop.db");
    fireEvent.click(screen.getByText("Encrypted database"));
    const keyInput = (await screen.findByLabelText("Encryption key")) as HTMLInputElement;
    expect(keyInput.type).toBe("password");
    type("Encryption key", key);
    fireEvent.click(screen.getByText("Create connection"));
    await screen.findByText("Shop", { selector: "h1" });
    expect(fake.commandCalls("create_connection")[0].args).toMatchObject({ input: { encryption_key: key } });
    expect(document.body.innerHTML).not.toContain(key);
    for (const input of document.querySelectorAll("input")) expect(input.value).not.toBe(key);
  });

  it("reports a back-end failure of a valid form without claiming that fields are marked", async () => {
    const { fake } = mount({ connections: [] });
    await screen.findByText("No saved connections");
    const text = "The system keyring is not available, so the encryption key cannot be stored or read.";
    fake.override("create_connection", () => Promise.reject({ code: "secret-service", message: text }));
    fireEvent.click(screen.getByText("New Connection"));
    type("Display name", "Shop");
    type("Local database path", "/srv/shop.db");
    fireEvent.click(screen.getByText("Create connection"));
    expect(await screen.findByText(text, { exact: false })).toBeTruthy();
    expect(screen.queryByText("Review connection details")).toBeNull();
    expect(screen.queryByTestId("form-errors-alert")).toBeNull();
  });

  it("opens the settings window from the footer", async () => {
    const { onOpenSettings } = mount({ connections: [] });
    fireEvent.click(screen.getByLabelText("Open settings and status"));
    expect(onOpenSettings).toHaveBeenCalledTimes(1);
  });

  it("asks before deleting and names the connection", async () => {
    const { fake } = mount({ connections: [sampleConnection({ id: "a", display_name: "Alpha" })] });
    await screen.findByText("Alpha", { selector: "h1" });
    fireEvent.click(screen.getByText("Delete"));
    expect(
      await screen.findByText("This removes “Alpha” from the saved connection list. The local database file is not deleted."),
    ).toBeTruthy();
    fireEvent.click(screen.getByText("Delete connection"));
    await waitFor(() => expect(fake.connections).toHaveLength(0));
    expect(await screen.findByText("Select a connection")).toBeTruthy();
  });
});
