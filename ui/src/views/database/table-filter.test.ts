import { describe, expect, it } from "vitest";
import { FILTER_INCOMPLETE, FILTER_TEXT_OPERATOR_ERROR, FILTER_USAGE, parseTableFilter } from "./table-filter";

describe("table filter expressions", () => {
  it.each([
    ["", null],
    ["   ", null],
    ["deleted_at IS NOT NULL", { column: "deleted_at", operator: "is-not-null" }],
    ["deleted_at is null", { column: "deleted_at", operator: "is-null" }],
    ["name contains 'a b'", { column: "name", operator: "contains", value: { type: "text", value: "a b" } }],
    ["name starts with x y", { column: "name", operator: "starts-with", value: { type: "text", value: "x y" } }],
    ["name ENDS   WITH \"son\"", { column: "name", operator: "ends-with", value: { type: "text", value: "son" } }],
    ["age >= -3", { column: "age", operator: "gte", value: { type: "integer", value: -3 } }],
    ["price < 1.50", { column: "price", operator: "lt", value: { type: "real", value: 1.5 } }],
    ["flag = TRUE", { column: "flag", operator: "eq", value: { type: "boolean", value: true } }],
    ["x = null", { column: "x", operator: "eq", value: { type: "null" } }],
    ["x = ''", { column: "x", operator: "eq", value: { type: "text", value: "" } }],
    ["x = '", { column: "x", operator: "eq", value: { type: "text", value: "" } }],
    ["x = 'it''s'", { column: "x", operator: "eq", value: { type: "text", value: "it''s" } }],
    ["a<>b", { column: "a", operator: "not-eq", value: { type: "text", value: "b" } }],
    ["a!=b", { column: "a", operator: "not-eq", value: { type: "text", value: "b" } }],
    ["a<=2", { column: "a", operator: "lte", value: { type: "integer", value: 2 } }],
    ["a>2", { column: "a", operator: "gt", value: { type: "integer", value: 2 } }],
    ["name = Ada", { column: "name", operator: "eq", value: { type: "text", value: "Ada" } }],
    ["id = 9007199254740993", { column: "id", operator: "eq", value: { type: "integer", value: 9007199254740992 } }],
    ["name = <img src=x onerror=alert(1)>", { column: "name", operator: "eq", value: { type: "text", value: "<img src=x onerror=alert(1)>" } }],
  ])("%j parses", (text, filter) => {
    expect(parseTableFilter(text)).toEqual({ ok: true, filter });
  });

  it.each([
    ["deleted_at is nul", FILTER_USAGE],
    ['"my col" = 1', FILTER_USAGE],
    ["my-col = 1", FILTER_USAGE],
    ["1abc = 1", FILTER_USAGE],
    ["name; drop table t", FILTER_USAGE],
    ["name contains 5", FILTER_TEXT_OPERATOR_ERROR],
    ["name contains null", FILTER_TEXT_OPERATOR_ERROR],
    ["x = 'abc", FILTER_INCOMPLETE],
    ['x = "abc', FILTER_INCOMPLETE],
    ["x =", FILTER_INCOMPLETE],
  ])("%j fails", (text, error) => {
    expect(parseTableFilter(text)).toEqual({ ok: false, error });
  });
});
