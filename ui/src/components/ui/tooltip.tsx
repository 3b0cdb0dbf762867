import { Tooltip as TooltipPrimitive } from "@kobalte/core/tooltip";
import { splitProps, type ComponentProps, type JSX } from "solid-js";
import { cn } from "./utils";

export function TooltipProvider(props: { children: JSX.Element }) {
  return <div data-slot="tooltip-provider" class="contents">{props.children}</div>;
}

export function Tooltip(props: ComponentProps<typeof TooltipPrimitive>) {
  return <TooltipPrimitive data-slot="tooltip" openDelay={0} placement="top" gutter={4} {...props} />;
}

export function TooltipTrigger(props: ComponentProps<typeof TooltipPrimitive.Trigger>) {
  return <TooltipPrimitive.Trigger data-slot="tooltip-trigger" {...props} />;
}

export function TooltipContent(props: { class?: string; children?: JSX.Element }) {
  const [local, rest] = splitProps(props, ["class", "children"]);
  return (
    <TooltipPrimitive.Portal>
      <TooltipPrimitive.Content
        data-slot="tooltip-content"
        class={cn(
          "veldorn-popup z-50 w-fit max-w-xs rounded-md bg-foreground px-3 py-1.5 text-xs text-balance text-background",
          local.class,
        )}
        {...rest}
      >
        {local.children}
        <TooltipPrimitive.Arrow class="[&_path]:fill-foreground [&_svg]:rounded-[2px]" size={10} />
      </TooltipPrimitive.Content>
    </TooltipPrimitive.Portal>
  );
}
