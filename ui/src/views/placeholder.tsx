// A plain page shown in place of a view that is not built yet: the product's name and version (one
// back-end round trip), the view's title and the active theme.
import { createResource, Show, type JSX } from "solid-js";
import { Alert, AlertDescription, AlertTitle } from "../components/ui/alert";
import { Badge } from "../components/ui/badge";
import { Spinner } from "../components/ui/spinner";
import { BackendClient, errorMessage } from "../lib/backend";
import { useTheme } from "../shell/theme";

export function PlaceholderView(props: { title: string; description: string; actions?: JSX.Element; children?: JSX.Element }) {
  const { theme } = useTheme();
  const [info] = createResource(async () => {
    try {
      return { ok: true as const, value: await BackendClient.getAppInfo() };
    } catch (failure) {
      return { ok: false as const, message: errorMessage(failure) };
    }
  });
  return (
    <main class="flex h-full flex-col overflow-y-auto bg-background text-foreground">
      <header class="flex items-center justify-between border-b px-6 py-4">
        <div class="flex items-center gap-3">
          <div class="size-8 bg-primary" aria-hidden="true" />
          <h1 class="text-xl font-semibold">{props.title}</h1>
        </div>
        <Badge variant="outline" data-testid="active-theme">
          {theme()}
        </Badge>
      </header>
      <section class="flex flex-col gap-4 p-6">
        <p class="text-sm text-muted-foreground">{props.description}</p>
        <Show when={info()} fallback={<Spinner />}>
          {(result) => (
            <Show
              when={result().ok && result()}
              fallback={
                <Alert variant="destructive" data-testid="app-info-error">
                  <AlertTitle>The back end cannot be reached</AlertTitle>
                  <AlertDescription>{(result() as { message: string }).message}</AlertDescription>
                </Alert>
              }
            >
              {(ok) => {
                const value = (ok() as { value: { product_name: string; version: string; identifier: string } }).value;
                return (
                  <Alert data-testid="app-info">
                    <AlertTitle>
                      {value.product_name} {value.version}
                    </AlertTitle>
                    <AlertDescription>{value.identifier}</AlertDescription>
                  </Alert>
                );
              }}
            </Show>
          )}
        </Show>
        {props.children}
        <div class="flex gap-2">{props.actions}</div>
      </section>
    </main>
  );
}
