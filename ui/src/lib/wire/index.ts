// The wire types shared with the back end: values, requests, results and the back-end error.
export * from "./decode";
export * from "./error";
export * from "./requests";
export * from "./results";
export * from "./values";
