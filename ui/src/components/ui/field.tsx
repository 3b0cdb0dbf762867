import { For, Match, Switch, splitProps, type ComponentProps, type JSX } from "solid-js";
import { Label } from "./label";
import { cn, cva, type VariantProps } from "./utils";

export function FieldGroup(props: ComponentProps<"div">) {
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <div
      data-slot="field-group"
      class={cn("group/field-group @container/field-group flex w-full flex-col gap-5", local.class)}
      {...rest}
    />
  );
}

const fieldVariants = cva("group/field flex w-full gap-2 data-[invalid=true]:text-destructive", {
  variants: {
    orientation: {
      vertical: "flex-col [&>*]:w-full",
      horizontal: "flex-row items-center [&>[data-slot=field-label]]:flex-auto",
      responsive:
        "flex-col [&>*]:w-full @md/field-group:flex-row @md/field-group:items-center @md/field-group:[&>*]:w-auto",
    },
  },
  defaultVariants: { orientation: "vertical" },
});

export function Field(props: ComponentProps<"div"> & VariantProps<typeof fieldVariants>) {
  const [local, rest] = splitProps(props, ["class", "orientation"]);
  return (
    <div
      role="group"
      data-slot="field"
      data-orientation={local.orientation ?? "vertical"}
      class={cn(fieldVariants({ orientation: local.orientation }), local.class)}
      {...rest}
    />
  );
}

export function FieldContent(props: ComponentProps<"div">) {
  const [local, rest] = splitProps(props, ["class"]);
  return <div data-slot="field-content" class={cn("flex flex-1 flex-col gap-1 leading-snug", local.class)} {...rest} />;
}

export function FieldLabel(props: ComponentProps<"label">) {
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <Label
      data-slot="field-label"
      class={cn(
        "group/field-label peer/field-label flex w-fit gap-2 leading-snug has-[>[data-slot=field]]:w-full has-[>[data-slot=field]]:flex-col has-[>[data-slot=field]]:rounded-md has-[>[data-slot=field]]:border *:data-[slot=field]:p-3 has-data-[checked]:border-primary/30 has-data-[checked]:bg-primary/5",
        local.class,
      )}
      {...rest}
    />
  );
}

export function FieldDescription(props: ComponentProps<"p">) {
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <p data-slot="field-description" class={cn("text-sm leading-normal text-muted-foreground", local.class)} {...rest} />
  );
}

export interface FieldErrorProps extends ComponentProps<"div"> {
  errors?: Array<{ message?: string } | undefined>;
}

// Its own content when given some; otherwise the distinct messages of `errors`: one as text,
// several as a list, nothing for none.
export function FieldError(props: FieldErrorProps) {
  const [local, rest] = splitProps(props, ["class", "children", "errors"]);
  const messages = (): string[] => {
    const seen = new Set<string>();
    for (const e of local.errors ?? []) if (e?.message) seen.add(e.message);
    return [...seen];
  };
  const content = (): JSX.Element | null => {
    if (local.children) return local.children;
    const list = messages();
    if (list.length === 0) return null;
    if (list.length === 1) return list[0];
    return (
      <ul class="ml-4 flex list-disc flex-col gap-1">
        <For each={list}>{(m) => <li>{m}</li>}</For>
      </ul>
    );
  };
  return (
    <Switch>
      <Match when={content() !== null}>
        <div role="alert" data-slot="field-error" class={cn("text-sm font-normal text-destructive", local.class)} {...rest}>
          {content()}
        </div>
      </Match>
    </Switch>
  );
}
