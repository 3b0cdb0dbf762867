import { Select as SelectPrimitive } from "@kobalte/core/select";
import Check from "lucide-solid/icons/check";
import ChevronDown from "lucide-solid/icons/chevron-down";
import ChevronUp from "lucide-solid/icons/chevron-up";
import { splitProps, type ComponentProps, type JSX } from "solid-js";
import { cn } from "./utils";

// The list opens below with a 4-pixel offset, places the chosen item over the trigger, is as wide
// as the trigger and at least 9rem.
export function Select<T>(props: ComponentProps<typeof SelectPrimitive<T>>) {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const Root = SelectPrimitive as any;
  return <Root data-slot="select" gutter={4} placement="bottom" sameWidth {...props} />;
}

export function SelectTrigger(props: { class?: string; size?: "default" | "sm"; children?: JSX.Element; "aria-label"?: string }) {
  const [local, rest] = splitProps(props, ["class", "size", "children"]);
  return (
    <SelectPrimitive.Trigger
      data-slot="select-trigger"
      data-size={local.size ?? "default"}
      class={cn(
        "flex w-fit items-center justify-between gap-2 rounded-md border border-input bg-transparent px-2.5 py-2 text-sm whitespace-nowrap transition-[color,box-shadow] duration-150 outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50 data-[invalid]:border-destructive data-[size=default]:h-8 data-[size=sm]:h-7 data-[placeholder-shown]:text-muted-foreground dark:bg-input/30 [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4",
        local.class,
      )}
      {...rest}
    >
      {local.children}
      <SelectPrimitive.Icon as={ChevronDown} class="size-4 opacity-50" />
    </SelectPrimitive.Trigger>
  );
}

export function SelectValue<T>(props: { placeholder?: string; children?: (state: { selectedOption: () => T }) => JSX.Element }) {
  return (
    <SelectPrimitive.Value<T> data-slot="select-value" class="line-clamp-1 flex items-center gap-2">
      {(state) => (props.children ? props.children(state) : String(state.selectedOption() ?? props.placeholder ?? ""))}
    </SelectPrimitive.Value>
  );
}

export function SelectContent(props: { class?: string }) {
  return (
    <SelectPrimitive.Portal>
      <SelectPrimitive.Content
        data-slot="select-content"
        class={cn(
          "veldorn-popup relative z-50 max-h-[var(--kb-popper-content-available-height)] min-w-36 overflow-hidden rounded-md border bg-popover text-popover-foreground shadow-md",
          props.class,
        )}
      >
        <div data-slot="select-scroll-up-button" class="hidden items-center justify-center py-1"><ChevronUp class="size-4" /></div>
        <SelectPrimitive.Listbox class="max-h-[inherit] overflow-y-auto p-1 outline-none" />
        <div data-slot="select-scroll-down-button" class="hidden items-center justify-center py-1"><ChevronDown class="size-4" /></div>
      </SelectPrimitive.Content>
    </SelectPrimitive.Portal>
  );
}

export function SelectItem(props: { class?: string; item: ComponentProps<typeof SelectPrimitive.Item>["item"]; children?: JSX.Element }) {
  return (
    <SelectPrimitive.Item
      data-slot="select-item"
      item={props.item}
      class={cn(
        "relative flex w-full cursor-default items-center gap-2 rounded-sm py-1.5 pr-8 pl-2 text-sm outline-none select-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50",
        props.class,
      )}
    >
      <SelectPrimitive.ItemLabel>{props.children}</SelectPrimitive.ItemLabel>
      <span class="absolute right-2 flex size-3.5 items-center justify-center">
        <SelectPrimitive.ItemIndicator>
          <Check class="size-4" />
        </SelectPrimitive.ItemIndicator>
      </span>
    </SelectPrimitive.Item>
  );
}

export function SelectGroup(props: { children?: JSX.Element }) {
  return <SelectPrimitive.Section data-slot="select-group">{props.children}</SelectPrimitive.Section>;
}
