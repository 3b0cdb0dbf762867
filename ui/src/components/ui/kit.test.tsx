import { render } from "@solidjs/testing-library";
import { describe, expect, it } from "vitest";
import { Alert, AlertDescription, AlertTitle } from "./alert";
import { Badge } from "./badge";
import { Button } from "./button";
import { FieldError } from "./field";
import { Spinner } from "./spinner";
import { cn } from "./utils";

describe("class handling", () => {
  it("drops empty entries and lets the later utility win", () => {
    expect(cn("px-3 py-1", false, undefined, "", "px-6")).toBe("py-1 px-6");
    expect(cn("bg-primary", "bg-muted/50")).toBe("bg-muted/50");
  });

  it("a button given an extra padding class ends up with that padding only", () => {
    const { getByRole } = render(() => <Button class="px-6">Go</Button>);
    const classes = getByRole("button").className.split(" ");
    expect(classes).toContain("px-6");
    expect(classes).not.toContain("px-3");
    expect(getByRole("button").dataset.slot).toBe("button");
  });
});

describe("components", () => {
  it("a disabled button is dimmed and takes no pointer events", () => {
    const { getByRole } = render(() => <Button disabled>Go</Button>);
    const button = getByRole("button") as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.className).toContain("disabled:pointer-events-none");
    expect(button.className).toContain("disabled:opacity-50");
  });

  it("marks roots with their slot names and roles", () => {
    const { container, getByRole } = render(() => (
      <div>
        <Badge variant="outline">b</Badge>
        <Alert variant="destructive">
          <AlertTitle>t</AlertTitle>
          <AlertDescription>d</AlertDescription>
        </Alert>
        <Spinner />
      </div>
    ));
    const slots = [...container.querySelectorAll("[data-slot]")].map((e) => e.getAttribute("data-slot"));
    expect(slots).toEqual(["badge", "alert", "alert-title", "alert-description", "spinner"]);
    expect(getByRole("status").getAttribute("aria-label")).toBe("Loading");
    expect(getByRole("alert").className).toContain("text-destructive");
  });

  it.each([
    [[{ message: "Required" }, { message: "Required" }], "Required", false],
    [[{ message: "A" }, undefined, { message: "B" }], "AB", true],
    [[], null, false],
    [[{}], null, false],
  ])("field error of %j", (errors, text, list) => {
    const { container } = render(() => <FieldError errors={errors} />);
    const el = container.querySelector("[data-slot=field-error]");
    if (text === null) {
      expect(el).toBeNull();
      return;
    }
    expect(el?.textContent).toBe(text);
    expect(el?.getAttribute("role")).toBe("alert");
    expect(el?.querySelector("ul") !== null).toBe(list);
  });

  it("field error shows its own content first", () => {
    const { container } = render(() => <FieldError errors={[{ message: "x" }]}>Own</FieldError>);
    expect(container.textContent).toBe("Own");
  });
});
