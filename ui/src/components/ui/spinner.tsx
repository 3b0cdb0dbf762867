import LoaderCircle from "lucide-solid/icons/loader-circle";
import { splitProps, type ComponentProps } from "solid-js";
import { cn } from "./utils";

export function Spinner(props: ComponentProps<"svg">) {
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <LoaderCircle
      data-slot="spinner"
      role="status"
      aria-label="Loading"
      class={cn("size-4 animate-spin", local.class)}
      {...(rest as object)}
    />
  );
}
