import { splitProps, type ComponentProps } from "solid-js";
import { inputClasses } from "./input";
import { cn } from "./utils";

export function Textarea(props: ComponentProps<"textarea">) {
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <textarea
      data-slot="textarea"
      class={cn(inputClasses, "field-sizing-content h-auto min-h-16 py-2", local.class)}
      {...rest}
    />
  );
}
