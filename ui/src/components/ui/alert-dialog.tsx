import { AlertDialog as AlertDialogPrimitive } from "@kobalte/core/alert-dialog";
import { splitProps, type ComponentProps, type JSX } from "solid-js";
import { Button, type ButtonProps } from "./button";
import { cn } from "./utils";

export function AlertDialog(props: ComponentProps<typeof AlertDialogPrimitive>) {
  return <AlertDialogPrimitive data-slot="alert-dialog" modal {...props} />;
}

export const AlertDialogTrigger = AlertDialogPrimitive.Trigger;

export function AlertDialogPortal(props: { children: JSX.Element }) {
  return <AlertDialogPrimitive.Portal data-slot="alert-dialog-portal">{props.children}</AlertDialogPrimitive.Portal>;
}

export function AlertDialogOverlay(props: { class?: string }) {
  return (
    <AlertDialogPrimitive.Overlay
      data-slot="alert-dialog-overlay"
      class={cn("fixed inset-0 z-50 bg-black/10 supports-[backdrop-filter]:backdrop-blur-xs", props.class)}
    />
  );
}

export function AlertDialogContent(props: { class?: string; size?: "default" | "sm"; children?: JSX.Element }) {
  const [local, rest] = splitProps(props, ["class", "size", "children"]);
  return (
    <AlertDialogPortal>
      <AlertDialogOverlay />
      <AlertDialogPrimitive.Content
        data-slot="alert-dialog-content"
        data-size={local.size ?? "default"}
        class={cn(
          "veldorn-popup group/alert-dialog-content fixed top-1/2 left-1/2 z-50 grid w-full -translate-x-1/2 -translate-y-1/2 gap-4 rounded-xl bg-popover p-4 text-popover-foreground ring-1 ring-foreground/10 outline-none data-[size=default]:max-w-xs data-[size=sm]:max-w-xs data-[size=default]:sm:max-w-sm",
          local.class,
        )}
        {...rest}
      >
        {local.children}
      </AlertDialogPrimitive.Content>
    </AlertDialogPortal>
  );
}

export function AlertDialogHeader(props: ComponentProps<"div">) {
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <div
      data-slot="alert-dialog-header"
      class={cn(
        "grid grid-rows-[auto_1fr] place-items-center gap-1.5 text-center has-data-[slot=alert-dialog-media]:grid-rows-[auto_auto_1fr] has-data-[slot=alert-dialog-media]:gap-x-4 sm:group-data-[size=default]/alert-dialog-content:place-items-start sm:group-data-[size=default]/alert-dialog-content:text-left sm:group-data-[size=default]/alert-dialog-content:has-data-[slot=alert-dialog-media]:grid-rows-[auto_1fr]",
        local.class,
      )}
      {...rest}
    />
  );
}

export function AlertDialogFooter(props: ComponentProps<"div">) {
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <div
      data-slot="alert-dialog-footer"
      class={cn(
        "-mx-4 -mb-4 flex flex-col-reverse gap-2 border-t bg-muted/50 p-4 group-data-[size=sm]/alert-dialog-content:grid group-data-[size=sm]/alert-dialog-content:grid-cols-2 sm:flex-row sm:justify-end",
        local.class,
      )}
      {...rest}
    />
  );
}

export function AlertDialogMedia(props: ComponentProps<"div">) {
  const [local, rest] = splitProps(props, ["class"]);
  return (
    <div
      data-slot="alert-dialog-media"
      class={cn(
        "mb-2 inline-flex size-10 items-center justify-center rounded-md bg-muted sm:group-data-[size=default]/alert-dialog-content:row-span-2 *:[svg:not([class*='size-'])]:size-6",
        local.class,
      )}
      {...rest}
    />
  );
}

export function AlertDialogTitle(props: { class?: string; children?: JSX.Element }) {
  return (
    <AlertDialogPrimitive.Title
      data-slot="alert-dialog-title"
      class={cn("font-sans text-base font-medium", props.class)}
    >
      {props.children}
    </AlertDialogPrimitive.Title>
  );
}

export function AlertDialogDescription(props: { class?: string; children?: JSX.Element }) {
  return (
    <AlertDialogPrimitive.Description
      data-slot="alert-dialog-description"
      class={cn("text-sm text-balance text-muted-foreground md:text-pretty", props.class)}
    >
      {props.children}
    </AlertDialogPrimitive.Description>
  );
}

export function AlertDialogAction(props: ButtonProps) {
  return <Button data-slot="alert-dialog-action" {...props} />;
}

export function AlertDialogCancel(props: ButtonProps) {
  const [local, rest] = splitProps(props, ["variant"]);
  return (
    <AlertDialogPrimitive.CloseButton
      as={Button}
      data-slot="alert-dialog-cancel"
      variant={local.variant ?? "outline"}
      {...rest}
    />
  );
}
