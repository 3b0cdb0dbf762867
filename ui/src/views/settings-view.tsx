// Placeholder of the settings view until it is built.
import { PlaceholderView } from "./placeholder";

export function SettingsView() {
  return <PlaceholderView title="Settings" description="Theme, language, zoom and updates will be managed here." />;
}
