import { DropdownMenu as DropdownMenuPrimitive } from "@kobalte/core/dropdown-menu";
import Check from "lucide-solid/icons/check";
import Circle from "lucide-solid/icons/circle";
import { splitProps, type ComponentProps, type JSX } from "solid-js";
import { cn } from "./utils";

const itemClasses =
  "relative flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none select-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[inset]:pl-8 data-[variant=destructive]:text-destructive data-[variant=destructive]:data-[highlighted]:bg-destructive/10 [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4";

export function DropdownMenu(props: ComponentProps<typeof DropdownMenuPrimitive>) {
  return <DropdownMenuPrimitive data-slot="dropdown-menu" placement="bottom-start" gutter={4} {...props} />;
}

export function DropdownMenuTrigger(props: ComponentProps<typeof DropdownMenuPrimitive.Trigger>) {
  return <DropdownMenuPrimitive.Trigger data-slot="dropdown-menu-trigger" {...props} />;
}

export function DropdownMenuContent(props: { class?: string; children?: JSX.Element }) {
  return (
    <DropdownMenuPrimitive.Portal>
      <DropdownMenuPrimitive.Content
        data-slot="dropdown-menu-content"
        class={cn(
          "veldorn-popup z-50 min-w-32 overflow-hidden rounded-md border bg-popover p-1 text-popover-foreground shadow-md",
          props.class,
        )}
      >
        {props.children}
      </DropdownMenuPrimitive.Content>
    </DropdownMenuPrimitive.Portal>
  );
}

export function DropdownMenuGroup(props: { children?: JSX.Element }) {
  return <DropdownMenuPrimitive.Group data-slot="dropdown-menu-group">{props.children}</DropdownMenuPrimitive.Group>;
}

export function DropdownMenuLabel(props: { class?: string; inset?: boolean; children?: JSX.Element }) {
  return (
    <DropdownMenuPrimitive.GroupLabel
      data-slot="dropdown-menu-label"
      data-inset={props.inset ? "" : undefined}
      class={cn("px-2 py-1.5 text-sm font-medium data-[inset]:pl-8", props.class)}
    >
      {props.children}
    </DropdownMenuPrimitive.GroupLabel>
  );
}

export function DropdownMenuItem(props: {
  class?: string;
  inset?: boolean;
  variant?: "default" | "destructive";
  disabled?: boolean;
  onSelect?: () => void;
  children?: JSX.Element;
}) {
  const [local, rest] = splitProps(props, ["class", "inset", "variant"]);
  return (
    <DropdownMenuPrimitive.Item
      data-slot="dropdown-menu-item"
      data-inset={local.inset ? "" : undefined}
      data-variant={local.variant ?? "default"}
      class={cn(itemClasses, local.class)}
      {...rest}
    />
  );
}

export function DropdownMenuCheckboxItem(props: {
  class?: string;
  checked?: boolean;
  onChange?: (checked: boolean) => void;
  children?: JSX.Element;
}) {
  const [local, rest] = splitProps(props, ["class", "children"]);
  return (
    <DropdownMenuPrimitive.CheckboxItem data-slot="dropdown-menu-checkbox-item" class={cn(itemClasses, "pr-8", local.class)} {...rest}>
      {local.children}
      <span class="pointer-events-none absolute right-2 flex size-3.5 items-center justify-center">
        <DropdownMenuPrimitive.ItemIndicator>
          <Check />
        </DropdownMenuPrimitive.ItemIndicator>
      </span>
    </DropdownMenuPrimitive.CheckboxItem>
  );
}

export function DropdownMenuRadioGroup(props: ComponentProps<typeof DropdownMenuPrimitive.RadioGroup>) {
  return <DropdownMenuPrimitive.RadioGroup data-slot="dropdown-menu-radio-group" {...props} />;
}

export function DropdownMenuRadioItem(props: { class?: string; value: string; children?: JSX.Element }) {
  const [local, rest] = splitProps(props, ["class", "children"]);
  return (
    <DropdownMenuPrimitive.RadioItem data-slot="dropdown-menu-radio-item" class={cn(itemClasses, "pr-8", local.class)} {...rest}>
      {local.children}
      <span class="pointer-events-none absolute right-2 flex size-3.5 items-center justify-center">
        <DropdownMenuPrimitive.ItemIndicator>
          <Circle class="size-2 fill-current" />
        </DropdownMenuPrimitive.ItemIndicator>
      </span>
    </DropdownMenuPrimitive.RadioItem>
  );
}

export function DropdownMenuSeparator(props: { class?: string }) {
  return <DropdownMenuPrimitive.Separator data-slot="dropdown-menu-separator" class={cn("-mx-1 my-1 h-px border-none bg-border", props.class)} />;
}
