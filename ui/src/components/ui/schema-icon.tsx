// The icon of a schema object by its kind, the same in every view that lists schema objects.
import Activity from "lucide-solid/icons/activity";
import Braces from "lucide-solid/icons/braces";
import Eye from "lucide-solid/icons/eye";
import KeyRound from "lucide-solid/icons/key-round";
import Layers from "lucide-solid/icons/layers";
import ListOrdered from "lucide-solid/icons/list-ordered";
import Shapes from "lucide-solid/icons/shapes";
import Table2 from "lucide-solid/icons/table-2";
import Zap from "lucide-solid/icons/zap";
import { Dynamic } from "solid-js/web";
import { cn } from "./utils";

const ICONS = {
  table: Table2,
  view: Eye,
  "materialized-view": Layers,
  "unique-index": KeyRound,
  index: ListOrdered,
  trigger: Zap,
  type: Shapes,
  health: Activity,
} as const;

export function SchemaObjectIcon(props: { kind: string | undefined; class?: string }) {
  const icon = () => ICONS[props.kind as keyof typeof ICONS] ?? Braces;
  return <Dynamic component={icon()} data-slot="schema-object-icon" data-kind={props.kind ?? "other"} aria-hidden="true" class={cn("size-4 shrink-0", props.class)} />;
}
