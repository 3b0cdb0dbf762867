// The media viewer: a side sheet that shows or plays one BLOB whole (images as bytes or from the
// media cache, videos from the loopback stream), downloads it, and stages a replacement file chosen
// from disk. It owns at most one object URL and one media-cache resource at a time.
import ImageOff from "lucide-solid/icons/image-off";
import { Show, createEffect, createSignal, on, onCleanup } from "solid-js";
import { Alert, AlertDescription, AlertTitle } from "../../../components/ui/alert";
import { Badge } from "../../../components/ui/badge";
import { Button } from "../../../components/ui/button";
import { Sheet, SheetContent, SheetDescription, SheetFooter, SheetHeader, SheetTitle } from "../../../components/ui/sheet";
import { Spinner } from "../../../components/ui/spinner";
import { errorMessage } from "../../../lib/backend";
import { bytesOf, type MediaApi, type MediaSchedulers, type ViewerContext } from "./blob-media-cell";
import type { MediaEffects } from "./effects";
import {
  BUSY_PHASES,
  failureCode,
  isCancelled,
  mediaSize,
  phaseLabel,
  phaseOfProbe,
  type BlobMediaMaterializeResult,
  type BlobMediaProbeResult,
  type BlobMediaReplacementSelection,
  type ViewerPhase,
} from "./media-model";

export interface BlobMediaViewerProps {
  context: ViewerContext | undefined;
  api: MediaApi;
  effects: MediaEffects;
  schedulers: MediaSchedulers;
  writable: boolean;
  pendingSelection?: BlobMediaReplacementSelection;
  applyPending?: boolean;
  applyError?: string;
  onStageReplacement: (selection: BlobMediaReplacementSelection, context: ViewerContext) => void;
  onDiscardReplacement: (context: ViewerContext) => void;
  onApplyPendingChanges: () => void;
  onClose: () => void;
}

interface ViewerState {
  phase: ViewerPhase;
  probe: BlobMediaProbeResult | null;
  mediaUrl: string | null;
  errorCode: string | null;
}

const MATERIALIZE_PHASES: Record<string, ViewerPhase> = {
  "content-changed": "stale",
  "too-large": "too-large",
  "resource-expired": "resource-expired",
  "cache-capacity-exceeded": "cache-capacity-exceeded",
};

export function BlobMediaViewer(props: BlobMediaViewerProps) {
  const [state, setState] = createSignal<ViewerState>({ phase: "idle", probe: null, mediaUrl: null, errorCode: null });
  const [action, setAction] = createSignal<"replace" | "discard" | "download" | null>(null);
  const [actionError, setActionError] = createSignal<string | null>(null);
  const [attempt, setAttempt] = createSignal(0);
  let ownUrl: string | null = null;
  let resource: { sessionId: string; resourceId: string } | null = null;
  let current: ViewerContext | undefined;

  const release = () => {
    if (ownUrl) props.effects.revokeObjectUrl(ownUrl);
    ownUrl = null;
    if (resource) void props.api.releaseBlobMediaResource(resource).catch(() => undefined);
    resource = null;
  };

  // Opening (and Retry) loads the media of the context; leaving it cancels its tasks and releases.
  createEffect(
    on([() => props.context, attempt], ([context]) => {
      current = context;
      release();
      setActionError(null);
      if (!context) {
        setState({ phase: "idle", probe: null, mediaUrl: null, errorCode: null });
        return;
      }
      let live = true;
      const probeKey = `detail-probe:${context.cellKey}`;
      const inlineKey = `detail-inline:${context.cellKey}`;
      onCleanup(() => {
        live = false;
        props.schedulers.probes.cancel(probeKey);
        props.schedulers.inlineTransfers.cancel(inlineKey);
        release();
      });
      setState({ phase: "queued", probe: null, mediaUrl: null, errorCode: null });
      const show = async () => {
        const probe = (await props.schedulers.probes.schedule(
          probeKey,
          async () => {
            if (live) setState((s) => ({ ...s, phase: "probing" }));
            return props.api.probeBlobMedia({
              sessionId: context.sessionId,
              table: context.table,
              column: context.column,
              rowIdentity: context.rowIdentity,
              expectedRevision: context.expectedRevision,
            });
          },
          100,
        ).promise) as BlobMediaProbeResult;
        if (!live) return;
        const token = probe.revision_token;
        if (!token || (probe.status !== "ready" && probe.status !== "too-large")) {
          setState({ phase: phaseOfProbe(probe), probe, mediaUrl: null, errorCode: probe.error_code });
          return;
        }
        const final = phaseOfProbe({ status: "ready", media_kind: probe.media_kind });
        if (probe.media_kind === "video") {
          const url = await props.effects.streamUrl(context.sessionId, token);
          if (live) setState({ phase: final, probe, mediaUrl: url, errorCode: null });
          return;
        }
        if (probe.delivery === "ipc-bytes") {
          setState({ phase: "loading-inline", probe, mediaUrl: null, errorCode: null });
          const url = await props.schedulers.inlineTransfers.schedule(
            inlineKey,
            async () => {
              const bytes = bytesOf(await props.api.readInlineBlobMedia({ sessionId: context.sessionId, revisionToken: token }));
              return props.effects.createObjectUrl(bytes, probe.mime_type ?? "application/octet-stream");
            },
            100,
          ).promise;
          if (!live) return props.effects.revokeObjectUrl(url);
          ownUrl = url;
          setState({ phase: final, probe, mediaUrl: url, errorCode: null });
          return;
        }
        setState({ phase: "materializing", probe, mediaUrl: null, errorCode: null });
        const result = (await props.api.materializeBlobMedia({ sessionId: context.sessionId, revisionToken: token, purpose: "detail" })) as BlobMediaMaterializeResult;
        if (!live) {
          if (result.resource_id) void props.api.releaseBlobMediaResource({ sessionId: context.sessionId, resourceId: result.resource_id }).catch(() => undefined);
          return;
        }
        if (result.status !== "ready" || !result.resource_id || !result.asset_path) {
          if (result.status === "ready" && result.resource_id)
            void props.api.releaseBlobMediaResource({ sessionId: context.sessionId, resourceId: result.resource_id }).catch(() => undefined);
          const phase = MATERIALIZE_PHASES[result.status] ?? "failed";
          setState({ phase, probe, mediaUrl: null, errorCode: result.error_code ?? result.status });
          return;
        }
        resource = { sessionId: context.sessionId, resourceId: result.resource_id };
        setState({ phase: final, probe, mediaUrl: props.effects.assetUrl(result.asset_path), errorCode: null });
      };
      show().catch((e) => {
        if (!live || isCancelled(e)) return;
        setState((s) => ({ ...s, phase: "failed", mediaUrl: null, errorCode: failureCode(e, "media-detail-failed") }));
      });
    }),
  );
  onCleanup(release);

  const failMedia = (phase: ViewerPhase, code: string | null) => {
    release();
    setState((s) => ({ ...s, phase, mediaUrl: null, errorCode: code }));
  };

  const runAction = async (kind: "replace" | "discard" | "download", fallback: string, work: (context: ViewerContext) => Promise<void>) => {
    const context = props.context;
    if (!context || action()) return;
    setAction(kind);
    setActionError(null);
    try {
      await work(context);
    } catch (e) {
      const message = (e as { message?: unknown } | null)?.message;
      setActionError(typeof message === "string" && message !== "" ? errorMessage(e) : fallback);
    } finally {
      setAction(null);
    }
  };

  const replace = () =>
    runAction("replace", "Could not select replacement media.", async (context) => {
      const answer = (await props.api.selectBlobMediaReplacement({
        sessionId: context.sessionId,
        table: context.table,
        column: context.column,
        rowIdentity: context.rowIdentity,
        expectedRevision: context.expectedRevision,
      })) as { status: string; selection?: BlobMediaReplacementSelection };
      if (answer?.status !== "selected" || !answer.selection) return;
      const selection = answer.selection;
      const cancel = (token: string) => void props.api.cancelBlobMediaReplacement({ sessionId: context.sessionId, token }).catch(() => undefined);
      if (current?.cellKey !== context.cellKey) return cancel(selection.token);
      const previous = props.pendingSelection;
      props.onStageReplacement(selection, context);
      if (previous && previous.token !== selection.token) cancel(previous.token);
    });

  const discard = () =>
    runAction("discard", "Could not discard the staged replacement.", async (context) => {
      const staged = props.pendingSelection;
      if (!staged) return;
      await props.api.cancelBlobMediaReplacement({ sessionId: context.sessionId, token: staged.token });
      props.onDiscardReplacement(context);
    });

  const download = () =>
    runAction("download", "Could not download this BLOB.", async (context) => {
      await props.api.downloadBlob({ sessionId: context.sessionId, table: context.table, column: context.column, rowIdentity: context.rowIdentity });
    });

  const close = () => {
    const source = props.context?.sourceElement;
    props.onClose();
    setTimeout(() => source?.focus(), 0);
  };

  const s = state;
  const busy = () => BUSY_PHASES.has(s().phase);
  const format = () => s().probe?.format_id ?? props.context?.probe?.format_id ?? null;
  const mime = () => s().probe?.mime_type ?? props.context?.probe?.mime_type ?? null;
  const size = () => s().probe?.byte_length ?? props.context?.expectedRevision.byteLength ?? 0;
  const disabled = () => !props.context || action() !== null;
  const actionSpinner = (kind: "replace" | "discard" | "download") => (
    <Show when={action() === kind}>
      <Spinner data-icon="leading" />
    </Show>
  );

  return (
    <Sheet open={props.context !== undefined} onOpenChange={(open) => !open && close()}>
      <SheetContent side="right" showCloseButton={false} class="flex w-[min(92vw,620px)] max-w-none flex-col sm:max-w-none" aria-label="Media BLOB">
        <SheetHeader class="border-b">
          <div class="flex items-center gap-2">
            <SheetTitle>Media BLOB</SheetTitle>
            <Badge variant="secondary">BLOB</Badge>
            <Button variant="ghost" size="sm" class="ml-auto" aria-label="Close media detail" onClick={close}>
              Close
            </Button>
          </div>
          <SheetDescription>
            {props.context ? `${props.context.rowLabel}, column ${props.context.column}. ${mediaSize(props.context.expectedRevision.byteLength)}.` : "Focused media value."}
          </SheetDescription>
        </SheetHeader>
        <div class="flex min-h-0 flex-1 flex-col gap-3 overflow-auto p-4">
          <div
            data-testid="media-area"
            data-media-viewer-state={s().phase}
            aria-busy={busy() ? "true" : "false"}
            class="flex min-h-72 items-center justify-center border bg-muted/40"
          >
            <Show
              when={s().mediaUrl}
              fallback={
                <div class="flex flex-col items-center gap-2 p-4 text-center text-sm text-muted-foreground">
                  <Show when={busy()} fallback={<ImageOff class="size-6" aria-hidden="true" />}>
                    <Spinner class="size-5" />
                  </Show>
                  <span>{phaseLabel(s().phase, s().errorCode)}</span>
                  <Show when={!busy()}>
                    <span>The original BLOB remains available to download or replace.</span>
                  </Show>
                </div>
              }
            >
              {(url) => (
                <Show
                  when={s().probe?.media_kind === "video"}
                  fallback={<img src={url()} alt="Focused BLOB media preview" class="max-h-[60vh] max-w-full object-contain" onError={() => failMedia("failed", "decode-failed")} />}
                >
                  <video
                    src={url()}
                    controls
                    preload="metadata"
                    crossOrigin="anonymous"
                    poster={props.context?.posterUrl ?? undefined}
                    class="max-h-[60vh] max-w-full"
                    onError={() => failMedia("codec-unsupported", "codec-unsupported")}
                  />
                </Show>
              )}
            </Show>
          </div>
          <dl class="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
            <dt class="text-muted-foreground">Status</dt>
            <dd data-testid="media-status">{phaseLabel(s().phase, s().errorCode)}</dd>
            <dt class="text-muted-foreground">Format</dt>
            <dd>{format()?.toUpperCase() ?? "Unknown"}</dd>
            <dt class="text-muted-foreground">MIME</dt>
            <dd>{mime() ?? "Unknown"}</dd>
            <dt class="text-muted-foreground">Size</dt>
            <dd>{mediaSize(size())}</dd>
          </dl>
          <Show when={props.pendingSelection}>
            {(p) => (
              <section aria-label="Staged media replacement" class="flex flex-col gap-2 border p-3">
                <div class="flex items-center gap-2">
                  <Badge>Pending</Badge>
                  <span class="min-w-0 truncate font-medium">{p().display_name}</span>
                </div>
                <span class="text-sm text-muted-foreground">
                  {p().format_id.toUpperCase()} · {mediaSize(p().byte_length)}
                </span>
                <span class="text-sm text-muted-foreground">The database is unchanged until you apply pending changes.</span>
                <div class="flex gap-2">
                  <Button size="sm" aria-label="Apply pending media replacement" disabled={action() !== null || props.applyPending} onClick={() => props.onApplyPendingChanges()}>
                    <Show when={props.applyPending}>
                      <Spinner data-icon="leading" />
                    </Show>
                    Apply
                  </Button>
                  <Button size="sm" variant="outline" disabled={action() !== null || props.applyPending} onClick={() => void replace()}>
                    {actionSpinner("replace")}
                    Change…
                  </Button>
                  <Button size="sm" variant="outline" disabled={action() !== null || props.applyPending} onClick={() => void discard()}>
                    {actionSpinner("discard")}
                    Discard
                  </Button>
                </div>
                <Show when={props.applyError}>
                  {(e) => (
                    <Alert variant="destructive">
                      <AlertDescription>{e()}</AlertDescription>
                    </Alert>
                  )}
                </Show>
              </section>
            )}
          </Show>
          <Show when={actionError()}>
            {(e) => (
              <Alert variant="destructive">
                <AlertTitle>Media action failed</AlertTitle>
                <AlertDescription>{e()}</AlertDescription>
              </Alert>
            )}
          </Show>
        </div>
        <SheetFooter class="flex-row justify-end gap-2 border-t">
          <Button variant="outline" disabled={disabled()} onClick={() => void download()}>
            {actionSpinner("download")}
            Download
          </Button>
          <Button variant="outline" disabled={disabled()} onClick={() => setAttempt((n) => n + 1)}>
            Retry
          </Button>
          <Show when={props.writable && !props.pendingSelection}>
            <Button disabled={disabled()} onClick={() => void replace()}>
              {actionSpinner("replace")}
              Replace media…
            </Button>
          </Show>
        </SheetFooter>
      </SheetContent>
    </Sheet>
  );
}
