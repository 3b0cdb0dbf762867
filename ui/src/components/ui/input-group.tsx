import { splitProps, type ComponentProps } from "solid-js";
import { cn, cva, type VariantProps } from "./utils";

export function InputGroup(props: ComponentProps<"div">) {
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <div
      role="group"
      data-slot="input-group"
      class={cn(
        "group/input-group relative flex h-8 w-full min-w-0 items-center rounded-md border border-input transition-[color,box-shadow] duration-150 outline-none has-[>textarea]:h-auto has-[>[data-align=block-start]]:h-auto has-[>[data-align=block-start]]:flex-col has-[>[data-align=block-end]]:h-auto has-[>[data-align=block-end]]:flex-col has-[[data-slot=input-group-control]:focus-visible]:border-ring has-[[data-slot=input-group-control]:focus-visible]:ring-[3px] has-[[data-slot=input-group-control]:focus-visible]:ring-ring/50 has-[[data-slot][aria-invalid=true]]:border-destructive has-[[data-slot][aria-invalid=true]]:ring-[3px] has-[[data-slot][aria-invalid=true]]:ring-destructive/20 dark:bg-input/30",
        local.class,
      )}
      {...rest}
    />
  );
}

const addonVariants = cva(
  "flex h-auto cursor-text items-center justify-center gap-2 py-1.5 text-sm font-medium text-muted-foreground select-none [&>svg:not([class*='size-'])]:size-4",
  {
    variants: {
      align: {
        "inline-start": "order-first pl-2.5",
        "inline-end": "order-last pr-2.5",
        "block-start": "order-first w-full justify-start px-2.5 pt-2",
        "block-end": "order-last w-full justify-start px-2.5 pb-2",
      },
    },
    defaultVariants: { align: "inline-start" },
  },
);

export function InputGroupAddon(props: ComponentProps<"div"> & VariantProps<typeof addonVariants>) {
  const [local, rest] = splitProps(props, ["class", "align"]);
  return (
    <div
      role="group"
      data-slot="input-group-addon"
      data-align={local.align ?? "inline-start"}
      class={cn(addonVariants({ align: local.align }), local.class)}
      onClick={(e) => {
        if ((e.target as HTMLElement).closest("button")) return;
        e.currentTarget.parentElement?.querySelector<HTMLElement>("[data-slot=input-group-control]")?.focus();
      }}
      {...rest}
    />
  );
}

export function InputGroupInput(props: ComponentProps<"input">) {
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <input
      data-slot="input-group-control"
      class={cn(
        "h-full min-w-0 flex-1 rounded-none border-0 bg-transparent px-2.5 py-1 text-base outline-none placeholder:text-muted-foreground disabled:opacity-50 md:text-sm",
        local.class,
      )}
      {...rest}
    />
  );
}
