// Placeholder of the connection manager view until it is built.
import { Button } from "../components/ui/button";
import type { BackendClient } from "../lib/backend";
import { PlaceholderView } from "./placeholder";

export function ConnectionsView(props: {
  client: BackendClient;
  onOpenSettings: () => void;
  onCloseWindow: () => Promise<void> | void;
}) {
  return (
    <PlaceholderView
      title="Connections"
      description="Saved connections will be listed here."
      actions={
        <Button variant="outline" onClick={() => props.onOpenSettings()}>
          Settings
        </Button>
      }
    />
  );
}
