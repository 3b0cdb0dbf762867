import { describe, expect, it } from "vitest";
import { pickView } from "./view-router";

describe("pickView", () => {
  it.each([
    ["", { view: "connections" }],
    ["?view=unknown", { view: "connections" }],
    ["?view=connections", { view: "connections" }],
    ["?view=settings&target=update", { view: "settings" }],
    ["?view=database&session_id=s1&connection=c1", { view: "database", sessionId: "s1", connectionId: "c1" }],
    ["?view=database&sessionId=b&session=a", { view: "database", sessionId: "a", connectionId: undefined }],
    ["?view=database&connection=z&connectionId=y&connection_id=x", { view: "database", sessionId: undefined, connectionId: "x" }],
    ["?view=database&session=a%20b", { view: "database", sessionId: "a b", connectionId: undefined }],
    ["?view=database", { view: "database", sessionId: undefined, connectionId: undefined }],
  ])("%j", (search, expected) => {
    expect(pickView(search)).toEqual(expected);
  });
});
