import { ToggleGroup as ToggleGroupPrimitive } from "@kobalte/core/toggle-group";
import { createContext, splitProps, useContext, type JSX } from "solid-js";
import { cn, cva, type VariantProps } from "./utils";

const toggleVariants = cva(
  "inline-flex items-center justify-center gap-2 rounded-md text-sm font-medium whitespace-nowrap transition-[color,box-shadow] duration-150 outline-none hover:bg-muted hover:text-muted-foreground focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50 data-[pressed]:bg-muted data-[pressed]:text-foreground [&_svg]:pointer-events-none [&_svg:not([class*='size-'])]:size-4",
  {
    variants: {
      variant: { default: "bg-transparent", outline: "border border-input bg-transparent" },
      size: { default: "h-8 min-w-8 px-2", sm: "h-7 min-w-7 px-1.5", lg: "h-9 min-w-9 px-2.5" },
    },
    defaultVariants: { variant: "default", size: "default" },
  },
);

type ToggleOptions = VariantProps<typeof toggleVariants> & { spacing: number };
const ToggleGroupContext = createContext<ToggleOptions>({ variant: "default", size: "default", spacing: 2 });

export interface ToggleGroupProps extends VariantProps<typeof toggleVariants> {
  class?: string;
  spacing?: number;
  value?: string | null;
  defaultValue?: string;
  onChange?: (value: string | null) => void;
  disabled?: boolean;
  "aria-label"?: string;
  children?: JSX.Element;
}

export function ToggleGroup(props: ToggleGroupProps) {
  const [local, rest] = splitProps(props, ["class", "variant", "size", "spacing", "children"]);
  const spacing = () => local.spacing ?? 2;
  return (
    <ToggleGroupPrimitive
      data-slot="toggle-group"
      data-spacing={spacing()}
      style={{ gap: `calc(var(--spacing) * ${spacing()})` }}
      class={cn("group/toggle-group flex w-fit items-center", local.class)}
      {...(rest as object)}
    >
      <ToggleGroupContext.Provider value={{ variant: local.variant, size: local.size, spacing: spacing() }}>
        {local.children}
      </ToggleGroupContext.Provider>
    </ToggleGroupPrimitive>
  );
}

export function ToggleGroupItem(props: { class?: string; value: string; disabled?: boolean; children?: JSX.Element; "aria-label"?: string }) {
  const ctx = useContext(ToggleGroupContext);
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <ToggleGroupPrimitive.Item
      data-slot="toggle-group-item"
      class={cn(
        toggleVariants({ variant: ctx.variant, size: ctx.size }),
        ctx.spacing === 0 &&
          "rounded-none shadow-none first:rounded-l-md last:rounded-r-md focus:z-10 focus-visible:z-10 [&:not(:first-child)]:border-l-0",
        local.class,
      )}
      {...rest}
    />
  );
}
