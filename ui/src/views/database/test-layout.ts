// jsdom lays nothing out, so every element measures 0 × 0 and a virtualised list would draw no
// rows. Tests that draw grids give elements a fixed size instead.
export function giveElementsASize(width = 1024, height = 640) {
  const define = (name: "offsetWidth" | "offsetHeight" | "clientWidth" | "clientHeight", value: number) =>
    Object.defineProperty(HTMLElement.prototype, name, { configurable: true, get: () => value });
  define("offsetWidth", width);
  define("offsetHeight", height);
  define("clientWidth", width);
  define("clientHeight", height);
}
