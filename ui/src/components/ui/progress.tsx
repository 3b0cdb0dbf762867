import { Progress as ProgressPrimitive } from "@kobalte/core/progress";
import { splitProps } from "solid-js";
import { cn } from "./utils";

export function Progress(props: { class?: string; value?: number; minValue?: number; maxValue?: number; "aria-label"?: string }) {
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <ProgressPrimitive data-slot="progress" class={cn("w-full", local.class)} {...rest}>
      <ProgressPrimitive.Track data-slot="progress-track" class="relative h-1 w-full overflow-hidden rounded-full bg-muted">
        <ProgressPrimitive.Fill
          data-slot="progress-indicator"
          class="h-full w-[var(--kb-progress-fill-width)] bg-primary transition-all duration-150"
        />
      </ProgressPrimitive.Track>
    </ProgressPrimitive>
  );
}
