// Placeholder of the database window until it is built.
import { PlaceholderView } from "./placeholder";

export function DatabaseWindowView(props: { sessionId?: string; connectionId?: string }) {
  return (
    <PlaceholderView title="Database" description="The database window will be shown here.">
      <dl class="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm" data-testid="database-ids">
        <dt class="text-muted-foreground">Session</dt>
        <dd data-testid="session-id">{props.sessionId ?? "none"}</dd>
        <dt class="text-muted-foreground">Connection</dt>
        <dd data-testid="connection-id">{props.connectionId ?? "none"}</dd>
      </dl>
    </PlaceholderView>
  );
}
