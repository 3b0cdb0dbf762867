import { render } from "solid-js/web";
import "./index.css";
import { App } from "./shell/app";

const root = document.getElementById("root");
if (root) render(() => <App />, root);
