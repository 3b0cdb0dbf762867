import { ContextMenu as ContextMenuPrimitive } from "@kobalte/core/context-menu";
import ChevronRight from "lucide-solid/icons/chevron-right";
import { splitProps, type ComponentProps, type JSX } from "solid-js";
import { cn } from "./utils";

const itemClasses =
  "relative flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none select-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[variant=destructive]:text-destructive [&_svg]:pointer-events-none [&_svg:not([class*='size-'])]:size-4";

export function ContextMenu(props: ComponentProps<typeof ContextMenuPrimitive>) {
  return <ContextMenuPrimitive data-slot="context-menu" placement="right-start" gutter={4} {...props} />;
}

export function ContextMenuTrigger(props: ComponentProps<typeof ContextMenuPrimitive.Trigger>) {
  const [local, rest] = splitProps(props, ["class"]);
  return <ContextMenuPrimitive.Trigger data-slot="context-menu-trigger" class={cn("select-none", local.class as string)} {...rest} />;
}

export function ContextMenuContent(props: { class?: string; children?: JSX.Element }) {
  return (
    <ContextMenuPrimitive.Portal>
      <ContextMenuPrimitive.Content
        data-slot="context-menu-content"
        class={cn("veldorn-popup z-50 min-w-36 overflow-hidden rounded-md border bg-popover p-1 text-popover-foreground shadow-md", props.class)}
      >
        {props.children}
      </ContextMenuPrimitive.Content>
    </ContextMenuPrimitive.Portal>
  );
}

export function ContextMenuGroup(props: { children?: JSX.Element }) {
  return <ContextMenuPrimitive.Group data-slot="context-menu-group">{props.children}</ContextMenuPrimitive.Group>;
}

export function ContextMenuItem(props: { class?: string; variant?: "default" | "destructive"; disabled?: boolean; onSelect?: () => void; children?: JSX.Element }) {
  const [local, rest] = splitProps(props, ["class", "variant"]);
  return (
    <ContextMenuPrimitive.Item
      data-slot="context-menu-item"
      data-variant={local.variant ?? "default"}
      class={cn(itemClasses, local.class)}
      {...rest}
    />
  );
}

export function ContextMenuSub(props: ComponentProps<typeof ContextMenuPrimitive.Sub>) {
  return <ContextMenuPrimitive.Sub data-slot="context-menu-sub" gutter={2} {...props} />;
}

export function ContextMenuSubTrigger(props: { class?: string; children?: JSX.Element }) {
  return (
    <ContextMenuPrimitive.SubTrigger data-slot="context-menu-sub-trigger" class={cn(itemClasses, props.class)}>
      {props.children}
      <ChevronRight class="ml-auto" />
    </ContextMenuPrimitive.SubTrigger>
  );
}

export function ContextMenuSubContent(props: { class?: string; children?: JSX.Element }) {
  return (
    <ContextMenuPrimitive.Portal>
      <ContextMenuPrimitive.SubContent
        data-slot="context-menu-sub-content"
        class={cn("veldorn-popup z-50 min-w-32 overflow-hidden rounded-md border bg-popover p-1 text-popover-foreground shadow-lg", props.class)}
      >
        {props.children}
      </ContextMenuPrimitive.SubContent>
    </ContextMenuPrimitive.Portal>
  );
}

export function ContextMenuSeparator(props: { class?: string }) {
  return <ContextMenuPrimitive.Separator data-slot="context-menu-separator" class={cn("-mx-1 my-1 h-px border-none bg-border", props.class)} />;
}
