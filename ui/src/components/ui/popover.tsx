import { Popover as PopoverPrimitive } from "@kobalte/core/popover";
import { splitProps, type ComponentProps, type JSX } from "solid-js";
import { cn } from "./utils";

export function Popover(props: ComponentProps<typeof PopoverPrimitive>) {
  return <PopoverPrimitive data-slot="popover" placement="bottom" gutter={4} {...props} />;
}

export function PopoverTrigger(props: ComponentProps<typeof PopoverPrimitive.Trigger>) {
  return <PopoverPrimitive.Trigger data-slot="popover-trigger" {...props} />;
}

export function PopoverContent(props: { class?: string; style?: JSX.CSSProperties; children?: JSX.Element }) {
  return (
    <PopoverPrimitive.Portal>
      <PopoverPrimitive.Content
        data-slot="popover-content"
        class={cn(
          "veldorn-popup z-50 flex w-72 flex-col gap-2.5 rounded-lg border bg-popover p-2.5 text-popover-foreground shadow-md outline-none",
          props.class,
        )}
        style={props.style}
      >
        {props.children}
      </PopoverPrimitive.Content>
    </PopoverPrimitive.Portal>
  );
}

export function PopoverHeader(props: ComponentProps<"div">) {
  const [local, rest] = splitProps(props, ["class"]);
  return <div data-slot="popover-header" class={cn("flex flex-col gap-1 text-sm", local.class)} {...rest} />;
}

export function PopoverTitle(props: { class?: string; children?: JSX.Element }) {
  return <PopoverPrimitive.Title data-slot="popover-title" class={cn("font-medium", props.class)}>{props.children}</PopoverPrimitive.Title>;
}

export function PopoverDescription(props: { class?: string; children?: JSX.Element }) {
  return (
    <PopoverPrimitive.Description data-slot="popover-description" class={cn("text-muted-foreground", props.class)}>
      {props.children}
    </PopoverPrimitive.Description>
  );
}
