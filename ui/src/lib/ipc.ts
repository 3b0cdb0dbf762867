// Page-side client of the desktop shell's IPC bridge. The shell injects `window.__VELDORN__` into
// every page it shows; outside the shell (an ordinary browser) the object is absent.

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  readonly label: string;
}

declare global {
  interface Window {
    __VELDORN__?: ShellBridge;
  }
}

export function bridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VELDORN__;
}

export function isInsideShell(): boolean {
  return bridge() !== undefined;
}

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error("The desktop shell is not available."));
  return b.invoke(command, args) as Promise<T>;
}

export async function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<() => void> {
  const b = bridge();
  if (!b) throw new Error("The desktop shell is not available.");
  const id = await b.listen(event, handler as (event: ShellEvent) => void);
  return () => {
    void b.unlisten(event, id).catch(() => undefined);
  };
}

export function currentWindowLabel(): string | undefined {
  return bridge()?.label;
}

export async function closeCurrentWindow(): Promise<void> {
  await invoke("window:close");
}
