import { Separator as SeparatorPrimitive } from "@kobalte/core/separator";
import { splitProps, type ComponentProps } from "solid-js";
import { cn } from "./utils";

export function Separator(props: ComponentProps<"hr"> & { orientation?: "horizontal" | "vertical" }) {
  const [local, rest] = splitProps(props, ["class", "orientation"]);
  return (
    <SeparatorPrimitive
      data-slot="separator"
      orientation={local.orientation ?? "horizontal"}
      class={cn(
        "shrink-0 border-none bg-border data-[orientation=horizontal]:h-px data-[orientation=horizontal]:w-full data-[orientation=vertical]:h-full data-[orientation=vertical]:w-px",
        local.class,
      )}
      {...rest}
    />
  );
}
