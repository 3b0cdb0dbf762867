// A vertically scrolling region with a slim, round scroll thumb in the border colour. Written
// directly: the viewport is native scrolling; the bar mirrors its position.
import { createSignal, onCleanup, onMount, splitProps, type ComponentProps } from "solid-js";
import { cn } from "./utils";

export function ScrollArea(props: ComponentProps<"div">) {
  const [local, rest] = splitProps(props, ["class", "children"]);
  const [thumb, setThumb] = createSignal({ top: 0, height: 0 });
  let viewport!: HTMLDivElement;
  const update = () => {
    const { scrollTop, scrollHeight, clientHeight } = viewport;
    if (scrollHeight <= clientHeight) return setThumb({ top: 0, height: 0 });
    const height = Math.max(20, (clientHeight / scrollHeight) * clientHeight);
    setThumb({ top: (scrollTop / (scrollHeight - clientHeight)) * (clientHeight - height), height });
  };
  onMount(() => {
    update();
    const observer = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(update);
    observer?.observe(viewport);
    onCleanup(() => observer?.disconnect());
  });
  return (
    <div data-slot="scroll-area" class={cn("relative overflow-hidden", local.class)} {...rest}>
      <div
        ref={viewport}
        data-slot="scroll-area-viewport"
        tabIndex={0}
        onScroll={update}
        class="size-full overflow-y-auto rounded-[inherit] outline-none [scrollbar-width:none] focus-visible:ring-[3px] focus-visible:ring-ring/50 [&::-webkit-scrollbar]:hidden"
      >
        {local.children}
      </div>
      <div data-slot="scroll-area-scrollbar" class="absolute top-0 right-0 h-full w-2.5 p-px">
        <div
          data-slot="scroll-area-thumb"
          class="relative rounded-full bg-border"
          style={{ transform: `translateY(${thumb().top}px)`, height: `${thumb().height}px` }}
        />
      </div>
    </div>
  );
}
