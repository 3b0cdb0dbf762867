import { splitProps, type ComponentProps } from "solid-js";
import { cn, cva, type VariantProps } from "./utils";

const buttonGroupVariants = cva(
  "flex w-fit items-stretch has-[>[data-slot=button-group]]:gap-2 [&>*]:focus-visible:relative [&>*]:focus-visible:z-10",
  {
    variants: {
      orientation: {
        horizontal:
          "[&>*:not(:first-child)]:rounded-l-none [&>*:not(:first-child)]:border-l-0 [&>*:not(:last-child)]:rounded-r-none",
        vertical:
          "flex-col [&>*:not(:first-child)]:rounded-t-none [&>*:not(:first-child)]:border-t-0 [&>*:not(:last-child)]:rounded-b-none",
      },
    },
    defaultVariants: { orientation: "horizontal" },
  },
);

export function ButtonGroup(props: ComponentProps<"div"> & VariantProps<typeof buttonGroupVariants>) {
  const [local, rest] = splitProps(props, ["class", "orientation"]);
  return (
    <div
      role="group"
      data-slot="button-group"
      data-orientation={local.orientation ?? "horizontal"}
      class={cn(buttonGroupVariants({ orientation: local.orientation }), local.class)}
      {...rest}
    />
  );
}
