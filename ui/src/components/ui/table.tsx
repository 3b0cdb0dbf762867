import { splitProps, type ComponentProps } from "solid-js";
import { cn } from "./utils";

export function TableContainer(props: ComponentProps<"div">) {
  const [local, rest] = splitProps(props, ["class"]);
  return <div data-slot="table-container" class={cn("relative w-full overflow-x-auto", local.class)} {...rest} />;
}

export function Table(props: ComponentProps<"table">) {
  const [local, rest] = splitProps(props, ["class"]);
  return <table data-slot="table" class={cn("w-full caption-bottom text-sm", local.class)} {...rest} />;
}

export function TableHeader(props: ComponentProps<"thead">) {
  const [local, rest] = splitProps(props, ["class"]);
  return <thead data-slot="table-header" class={cn("[&_tr]:border-b", local.class)} {...rest} />;
}

export function TableBody(props: ComponentProps<"tbody">) {
  const [local, rest] = splitProps(props, ["class"]);
  return <tbody data-slot="table-body" class={cn("[&_tr:last-child]:border-0", local.class)} {...rest} />;
}

export function TableRow(props: ComponentProps<"tr">) {
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <tr
      data-slot="table-row"
      class={cn("border-b transition-colors duration-150 hover:bg-muted/50 data-[state=selected]:bg-muted", local.class)}
      {...rest}
    />
  );
}

export function TableHead(props: ComponentProps<"th">) {
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <th
      data-slot="table-head"
      class={cn("h-10 px-2 text-left align-middle font-medium whitespace-nowrap text-foreground", local.class)}
      {...rest}
    />
  );
}

export function TableCell(props: ComponentProps<"td">) {
  const [local, rest] = splitProps(props, ["class"]);
  return <td data-slot="table-cell" class={cn("p-2 align-middle whitespace-nowrap", local.class)} {...rest} />;
}
