// The settings window: appearance, language and zoom of every window, the update row with the one
// action that fits its state, links to the product's pages, and the version line.
import Bug from "lucide-solid/icons/bug";
import CircleAlert from "lucide-solid/icons/circle-alert";
import CircleCheck from "lucide-solid/icons/circle-check";
import ExternalLink from "lucide-solid/icons/external-link";
import Minus from "lucide-solid/icons/minus";
import Monitor from "lucide-solid/icons/monitor";
import Moon from "lucide-solid/icons/moon";
import Plus from "lucide-solid/icons/plus";
import RefreshCw from "lucide-solid/icons/refresh-cw";
import ShieldCheck from "lucide-solid/icons/shield-check";
import Sun from "lucide-solid/icons/sun";
import Telescope from "lucide-solid/icons/telescope";
import { For, Match, Show, Switch, createEffect, on, onMount, type JSX } from "solid-js";
import { Alert, AlertDescription, AlertTitle } from "../components/ui/alert";
import { Button } from "../components/ui/button";
import { Progress } from "../components/ui/progress";
import { ScrollArea } from "../components/ui/scroll-area";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../components/ui/select";
import { Separator } from "../components/ui/separator";
import { Spinner } from "../components/ui/spinner";
import { ToggleGroup, ToggleGroupItem } from "../components/ui/toggle-group";
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "../components/ui/tooltip";
import {
  BackendClient,
  currentWindowLabel,
  openExternalLink,
  settingsTargetFromQuery,
  subscribe,
  type ThemeMode,
} from "../lib/backend";
import { useTheme } from "../shell/theme";
import { createSettingsController, type SettingsClient, type SettingsController } from "./settings/controller";
import { canZoomDown, canZoomUp, languageLabel, updateDetailLine, updateRow } from "./settings/model";

export const PRODUCT_SITE = "https://veldorn.dev";
export const PRODUCT_LINKS = {
  site: PRODUCT_SITE,
  code: "https://code.veldorn.dev/vel-dorn",
  privacy: `${PRODUCT_SITE}/privacy`,
};

export function SettingsView(props: { client?: SettingsClient; search?: string }) {
  const theme = useTheme();
  const c = createSettingsController({
    client: props.client ?? BackendClient,
    setThemeMode: theme.setMode,
    subscribe,
    windowLabel: currentWindowLabel,
    initialTarget: settingsTargetFromQuery(props.search ?? window.location.search),
  });
  let updateRowEl: HTMLDivElement | undefined;
  const bringUpdateIntoView = () => {
    if (c.target() !== "update" || !updateRowEl) return;
    updateRowEl.scrollIntoView?.({ behavior: "smooth", block: "center" });
    updateRowEl.focus({ preventScroll: true });
  };
  onMount(() => {
    void c.start();
    bringUpdateIntoView();
  });
  createEffect(on(c.targetRequests, bringUpdateIntoView, { defer: true }));

  return (
    <TooltipProvider>
      <section aria-label="Settings window" class="flex h-full min-h-[560px] flex-col bg-background text-foreground">
        <ScrollArea class="min-h-0 flex-1">
          <div class="mx-auto flex max-w-[1040px] flex-col gap-8 p-4 min-[640px]:p-6">
            <header class="flex flex-col gap-1">
              <h1 class="text-2xl font-semibold">Settings</h1>
              <p class="text-sm text-muted-foreground">Vel Dorn preferences and app information.</p>
            </header>
            <Show when={c.loadError()}>
              {(message) => (
                <Alert variant="destructive" data-testid="load-error">
                  <CircleAlert />
                  <AlertTitle>Settings failed to load</AlertTitle>
                  <AlertDescription>{message()}</AlertDescription>
                </Alert>
              )}
            </Show>
            <Section id="settings-general" title="General">
              <Row label="Appearance">
                <AppearanceGroup mode={theme.mode()} onChoose={(m) => void c.chooseTheme(m)} />
                <ErrorAlert title="Appearance was not saved" message={c.appearanceError()} />
              </Row>
              <Row label="Language">
                <Select<string>
                  options={["en"]}
                  value={c.language()}
                  disabled
                  validationState={c.languageError() ? "invalid" : "valid"}
                  onChange={(v: string | null) => v && void c.chooseLanguage(v)}
                  itemComponent={(p: { item: { rawValue: string } }) => (
                    <SelectItem item={p.item as never}>{languageLabel(p.item.rawValue)}</SelectItem>
                  )}
                >
                  <SelectTrigger class="w-full" aria-label="Language">
                    <SelectValue<string>>{(s) => languageLabel(s.selectedOption() ?? c.language())}</SelectValue>
                  </SelectTrigger>
                  <SelectContent />
                </Select>
                <ErrorAlert title="Language was not saved" message={c.languageError()} />
              </Row>
              <Row label="Zoom">
                <div class="flex items-center justify-end gap-4">
                  <Button
                    variant="outline"
                    class="min-w-28"
                    aria-label="Decrease zoom"
                    disabled={!canZoomDown(c.zoom())}
                    onClick={() => void c.decreaseZoom()}
                  >
                    <Minus />
                  </Button>
                  <output
                    aria-label="Current zoom"
                    data-testid="current-zoom"
                    class="w-20 text-center text-lg font-medium text-muted-foreground tabular-nums"
                  >
                    {c.zoom()}%
                  </output>
                  <Button
                    variant="outline"
                    class="min-w-28"
                    aria-label="Increase zoom"
                    disabled={!canZoomUp(c.zoom())}
                    onClick={() => void c.increaseZoom()}
                  >
                    <Plus />
                  </Button>
                </div>
                <ErrorAlert title="Zoom was not applied" message={c.zoomError()} />
              </Row>
            </Section>
            <Section id="settings-about" title="About">
              <UpdateRow c={c} ref={(el) => (updateRowEl = el)} />
              <div class="flex flex-col gap-5 px-4 py-5 min-[640px]:px-6">
                <div class="flex flex-wrap justify-center gap-2">
                  <LinkButton icon={<Telescope data-icon="leading" />} label="Vel Dorn" url={PRODUCT_LINKS.site} />
                  <LinkButton icon={<Bug data-icon="leading" />} label="Bug report & Feature request" url={PRODUCT_LINKS.code} />
                  <LinkButton icon={<ShieldCheck data-icon="leading" />} label="Privacy policy" url={PRODUCT_LINKS.privacy} />
                </div>
                <Separator />
                <p class="flex flex-wrap justify-center gap-2 text-sm text-muted-foreground" data-testid="version-line">
                  <span class="font-medium text-foreground">Vel Dorn</span>
                  <span>{c.buildUnavailable() ? "Version unavailable" : c.version()}</span>
                  <span>{c.buildUnavailable() ? "Build metadata unavailable" : c.release()}</span>
                </p>
              </div>
            </Section>
          </div>
        </ScrollArea>
      </section>
    </TooltipProvider>
  );
}

function Section(props: { id: string; title: string; children: JSX.Element }) {
  return (
    <section aria-labelledby={`${props.id}-heading`} class="flex flex-col gap-3">
      <h2 id={`${props.id}-heading`} class="text-lg font-medium">
        {props.title}
      </h2>
      <div class="flex flex-col rounded-md border">{props.children}</div>
    </section>
  );
}

function Row(props: { label: string; children: JSX.Element }) {
  return (
    <div class="flex min-h-20 flex-wrap items-center gap-4 border-b px-4 py-4 last:border-b-0 min-[640px]:px-6">
      <div class="w-[148px] shrink-0 text-base font-medium">{props.label}</div>
      <div class="flex min-w-0 flex-[1_1_280px] justify-end">
        <div class="flex w-full max-w-96 flex-col gap-3">{props.children}</div>
      </div>
    </div>
  );
}

function ErrorAlert(props: { title: string; message: string | undefined }) {
  return (
    <Show when={props.message !== undefined}>
      <Alert variant="destructive">
        <CircleAlert />
        <AlertTitle>{props.title}</AlertTitle>
        <AlertDescription>{props.message}</AlertDescription>
      </Alert>
    </Show>
  );
}

const APPEARANCES: Array<{ value: ThemeMode; label: string; icon: () => JSX.Element }> = [
  { value: "system", label: "System", icon: () => <Monitor /> },
  { value: "light", label: "Light", icon: () => <Sun /> },
  { value: "dark", label: "Dark", icon: () => <Moon /> },
];

function AppearanceGroup(props: { mode: ThemeMode; onChoose: (mode: ThemeMode) => void }) {
  return (
    <ToggleGroup
      variant="outline"
      spacing={2}
      aria-label="Appearance"
      class="justify-start min-[640px]:self-end"
      value={props.mode}
      onChange={(value) => {
        if (value && value !== props.mode) props.onChoose(value as ThemeMode);
      }}
    >
      <For each={APPEARANCES}>
        {(a) => (
          <Tooltip>
            <TooltipTrigger as={ToggleGroupItem} value={a.value} aria-label={`${a.label} appearance`} class="min-w-16 min-[520px]:min-w-24">
              {a.icon()}
              {a.label}
            </TooltipTrigger>
            <TooltipContent>{a.label}</TooltipContent>
          </Tooltip>
        )}
      </For>
    </ToggleGroup>
  );
}

function UpdateRow(props: { c: SettingsController; ref: (el: HTMLDivElement) => void }) {
  const c = props.c;
  const view = () => updateRow(c.rowState(), c.currentStatus()?.available_version, c.updateMessage());
  const detail = () => updateDetailLine(c.currentStatus());
  return (
    <div
      id="settings-update"
      ref={props.ref}
      tabIndex={-1}
      data-testid="update-row"
      data-state={c.rowState()}
      class="flex min-h-20 flex-wrap items-center gap-4 border-b px-4 py-4 outline-none focus:ring-2 focus:ring-ring focus:ring-inset min-[640px]:px-6"
    >
      <div class="w-[148px] shrink-0 text-base font-medium">Update</div>
      <div class="flex min-w-0 flex-[1_1_280px] justify-end">
        <div class="flex w-full max-w-96 flex-col gap-3">
          <div class="flex items-start gap-3">
            <span class="mt-0.5 shrink-0">
              <Switch>
                <Match when={view().icon === "spinner"}>
                  <Spinner />
                </Match>
                <Match when={view().icon === "refresh"}>
                  <RefreshCw class="size-4" />
                </Match>
                <Match when={view().icon === "check"}>
                  <CircleCheck class="size-4" />
                </Match>
                <Match when={view().icon === "alert"}>
                  <CircleAlert class="size-4" />
                </Match>
              </Switch>
            </span>
            <div class="flex min-w-0 flex-col gap-1">
              <span class="font-medium" data-testid="update-title">
                {view().title}
              </span>
              <span class="text-sm text-muted-foreground" data-testid="update-description">
                {view().description}
              </span>
              <Show when={detail()}>
                <span class="text-xs text-muted-foreground">{detail()}</span>
              </Show>
            </div>
          </div>
          <Show when={c.rowState() === "downloading"}>
            <Progress value={c.currentStatus()?.progress_percent ?? 0} aria-label="Update download progress" />
          </Show>
          <Show when={c.rowState() === "installing"}>
            <Progress value={100} aria-label="Update install progress" />
          </Show>
          <Show when={c.rowState() === "error"}>
            <Alert variant="destructive">
              <CircleAlert />
              <AlertTitle>Install failed</AlertTitle>
              <AlertDescription>Try again when the update service is reachable.</AlertDescription>
            </Alert>
          </Show>
          <div class="flex justify-end">
            <Button
              variant={view().variant}
              disabled={!view().enabled}
              data-testid="update-action"
              onClick={() => void c.runUpdateAction(view().action)}
            >
              {view().buttonIcon === "spinner" ? <Spinner data-icon="leading" /> : <RefreshCw data-icon="leading" />}
              {view().button}
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}

function LinkButton(props: { icon: JSX.Element; label: string; url: string }) {
  return (
    <Button
      variant="ghost"
      size="sm"
      class="text-muted-foreground"
      onClick={() => void openExternalLink(props.url).catch(() => undefined)}
    >
      {props.icon}
      {props.label}
      <ExternalLink data-icon="trailing" />
    </Button>
  );
}
