// The URL opener's page-side client, loaded on first use: asks the desktop shell to open a URL
// with the system's handler.
import { invoke } from "./ipc";

export async function openUrl(url: string): Promise<void> {
  await invoke("opener:open_url", { url });
}
