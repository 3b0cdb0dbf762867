import { Checkbox as CheckboxPrimitive } from "@kobalte/core/checkbox";
import Check from "lucide-solid/icons/check";
import { Show, splitProps, type ComponentProps } from "solid-js";
import { cn } from "./utils";

const checkboxControlClass =
  "relative flex size-4 shrink-0 items-center justify-center rounded-[4px] border border-input transition-shadow duration-150 after:absolute after:-inset-x-3 after:-inset-y-2 peer-focus-visible:border-ring peer-focus-visible:ring-[3px] peer-focus-visible:ring-ring/50 data-[checked]:border-primary data-[checked]:bg-primary data-[checked]:text-primary-foreground data-[disabled]:cursor-not-allowed data-[disabled]:opacity-50 data-[invalid]:border-destructive data-[invalid]:ring-[3px] data-[invalid]:ring-destructive/20 dark:bg-input/30 dark:data-[checked]:bg-primary";

export interface CheckboxProps {
  class?: string;
  checked?: boolean;
  defaultChecked?: boolean;
  onChange?: (checked: boolean) => void;
  disabled?: boolean;
  invalid?: boolean;
  id?: string;
  name?: string;
  "aria-label"?: string;
}

export function Checkbox(props: CheckboxProps & Omit<ComponentProps<"div">, "onChange">) {
  const [local, rest] = splitProps(props, ["class", "aria-label", "id"]);
  return (
    <CheckboxPrimitive data-slot="checkbox" class={cn("group/checkbox relative inline-flex", local.class)} {...rest}>
      <CheckboxPrimitive.Input id={local.id} aria-label={local["aria-label"]} class="peer" />
      <CheckboxPrimitive.Control
        data-slot="checkbox-control"
        class={checkboxControlClass}
      >
        <CheckboxPrimitive.Indicator data-slot="checkbox-indicator" class="grid place-content-center text-current">
          <Check class="size-3.5" />
        </CheckboxPrimitive.Indicator>
      </CheckboxPrimitive.Control>
    </CheckboxPrimitive>
  );
}

// A plain checkbox drawn like Checkbox, for lists that draw one in every row (a grid's row
// selection): a native input and its box, without Checkbox's state and context for each.
export function PlainCheckbox(props: { "aria-label": string; checked: boolean; onChange: (checked: boolean) => void }) {
  return (
    <label data-slot="checkbox" class="group/checkbox relative inline-flex">
      <input
        type="checkbox"
        aria-label={props["aria-label"]}
        checked={props.checked}
        onChange={(e) => props.onChange(e.currentTarget.checked)}
        class="peer sr-only"
      />
      <span data-slot="checkbox-control" data-checked={props.checked ? "" : undefined} class={checkboxControlClass}>
        <Show when={props.checked}>
          <span data-slot="checkbox-indicator" class="grid place-content-center text-current">
            <Check class="size-3.5" />
          </span>
        </Show>
      </span>
    </label>
  );
}
