import { Dialog as DialogPrimitive } from "@kobalte/core/dialog";
import X from "lucide-solid/icons/x";
import { Show, splitProps, type ComponentProps, type JSX } from "solid-js";
import { cn } from "./utils";

export function Sheet(props: ComponentProps<typeof DialogPrimitive>) {
  return <DialogPrimitive data-slot="sheet" modal {...props} />;
}

export const SheetTrigger = DialogPrimitive.Trigger;

export function SheetClose(props: ComponentProps<typeof DialogPrimitive.CloseButton>) {
  return <DialogPrimitive.CloseButton data-slot="sheet-close" {...props} />;
}

export function SheetPortal(props: { children: JSX.Element }) {
  return <DialogPrimitive.Portal data-slot="sheet-portal">{props.children}</DialogPrimitive.Portal>;
}

export function SheetOverlay(props: { class?: string }) {
  return (
    <DialogPrimitive.Overlay
      data-slot="sheet-overlay"
      class={cn("fixed inset-0 z-50 bg-black/10 transition-opacity duration-150 supports-[backdrop-filter]:backdrop-blur-xs", props.class)}
    />
  );
}

const sides = {
  right: "inset-y-0 right-0 h-full w-3/4 border-l sm:max-w-sm",
  left: "inset-y-0 left-0 h-full w-3/4 border-r sm:max-w-sm",
  top: "inset-x-0 top-0 h-auto border-b",
  bottom: "inset-x-0 bottom-0 h-auto border-t",
};

export function SheetContent(props: {
  class?: string;
  side?: keyof typeof sides;
  showCloseButton?: boolean;
  children?: JSX.Element;
}) {
  const [local, rest] = splitProps(props, ["class", "side", "showCloseButton", "children"]);
  const side = () => local.side ?? "right";
  return (
    <SheetPortal>
      <SheetOverlay />
      <DialogPrimitive.Content
        data-slot="sheet-content"
        data-side={side()}
        class={cn(
          "fixed z-50 flex flex-col gap-4 bg-popover text-popover-foreground shadow-lg transition duration-200 ease-in-out",
          sides[side()],
          local.class,
        )}
        {...rest}
      >
        {local.children}
        <Show when={local.showCloseButton !== false}>
          <DialogPrimitive.CloseButton
            data-slot="sheet-close"
            class="absolute top-3 right-3 inline-flex size-7 items-center justify-center rounded-md hover:bg-muted focus-visible:ring-[3px] focus-visible:ring-ring/50"
          >
            <X class="size-4" />
            <span class="sr-only">Close</span>
          </DialogPrimitive.CloseButton>
        </Show>
      </DialogPrimitive.Content>
    </SheetPortal>
  );
}

export function SheetHeader(props: ComponentProps<"div">) {
  const [local, rest] = splitProps(props, ["class"]);
  return <div data-slot="sheet-header" class={cn("flex flex-col gap-1.5 p-4", local.class)} {...rest} />;
}

export function SheetFooter(props: ComponentProps<"div">) {
  const [local, rest] = splitProps(props, ["class"]);
  return <div data-slot="sheet-footer" class={cn("mt-auto flex flex-col gap-2 p-4", local.class)} {...rest} />;
}

export function SheetTitle(props: { class?: string; children?: JSX.Element }) {
  return <DialogPrimitive.Title data-slot="sheet-title" class={cn("font-sans font-medium text-foreground", props.class)}>{props.children}</DialogPrimitive.Title>;
}

export function SheetDescription(props: { class?: string; children?: JSX.Element }) {
  return (
    <DialogPrimitive.Description data-slot="sheet-description" class={cn("text-sm text-muted-foreground", props.class)}>
      {props.children}
    </DialogPrimitive.Description>
  );
}
