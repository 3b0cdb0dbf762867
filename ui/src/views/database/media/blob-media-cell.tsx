// A grid cell holding a BLOB in a column shown as media: once it scrolls into view it asks the back
// end what the BLOB is and shows a small preview (an image, or a poster frame of a video), within
// the window's bounded probe and transfer queues. Clicking it opens the media viewer.
import Play from "lucide-solid/icons/play";
import { Show, createEffect, createSignal, on, onCleanup } from "solid-js";
import { Badge } from "../../../components/ui/badge";
import { Spinner } from "../../../components/ui/spinner";
import type { RowIdentityValue, TableRef, TableValueDto } from "../../../lib/wire";
import type { MediaEffects } from "./effects";
import {
  BUSY_PHASES,
  cacheKey,
  cellAriaLabel,
  cellKey,
  expectedRevisionOf,
  failureCode,
  isCancelled,
  mediaSize,
  phaseLabel,
  phaseOfProbe,
  type BlobMediaProbeResult,
  type BlobMediaScheduler,
  type BlobPreviewCache,
  type CellPhase,
  type ExpectedRevision,
} from "./media-model";

/** The back-end calls of media work (the window's client offers them). */
export interface MediaApi {
  probeBlobMedia: (request: object) => Promise<unknown>;
  readInlineBlobMedia: (request: object) => Promise<unknown>;
  materializeBlobMedia: (request: object) => Promise<unknown>;
  releaseBlobMediaResource: (request: object) => Promise<unknown>;
  selectBlobMediaReplacement: (request: object) => Promise<unknown>;
  cancelBlobMediaReplacement: (request: object) => Promise<unknown>;
  downloadBlob: (request: object) => Promise<unknown>;
}

export interface MediaSchedulers {
  probes: BlobMediaScheduler;
  inlineTransfers: BlobMediaScheduler;
}

/** What a cell hands to the viewer. */
export interface ViewerContext {
  cellKey: string;
  cellId: string;
  rowLabel: string;
  sessionId: string;
  table: TableRef;
  column: string;
  rowIdentity: RowIdentityValue;
  expectedRevision: ExpectedRevision;
  pageGeneration: number;
  probe: BlobMediaProbeResult | null;
  posterUrl: string | null;
  sourceElement: HTMLElement | null;
}

/** Bytes of an inline read, however the bridge delivered them. */
export function bytesOf(answer: unknown): Uint8Array {
  if (answer instanceof Uint8Array) return answer;
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  throw Object.assign(new Error("The media bytes could not be read."), { code: "inline-read-failed" });
}

interface CellState {
  phase: CellPhase;
  probe: BlobMediaProbeResult | null;
  objectUrl: string | null;
  errorCode: string | null;
}

export interface BlobMediaCellProps {
  api: MediaApi;
  effects: MediaEffects;
  schedulers: MediaSchedulers;
  posterCache?: BlobPreviewCache;
  sessionId: string;
  table: TableRef;
  column: string;
  rowIdentity: RowIdentityValue;
  value: TableValueDto | undefined;
  pageGeneration: number;
  cellId: string;
  rowLabel: string;
  pending?: boolean;
  /** The grid's keyboard wiring for the cell's button. */
  keyboard?: { tabIndex: number; onKeyDown: (event: KeyboardEvent) => void; onFocus: () => void };
  onOpenDetail: (context: ViewerContext) => void;
}

export function BlobMediaCell(props: BlobMediaCellProps) {
  const revision = () => expectedRevisionOf(props.value);
  return <Show when={revision()}>{(r) => <MediaCellButton {...props} revision={r()} />}</Show>;
}

function MediaCellButton(props: BlobMediaCellProps & { revision: ExpectedRevision }) {
  const parts = () => ({ sessionId: props.sessionId, table: props.table, rowIdentity: props.rowIdentity, column: props.column, expectedRevision: props.revision });
  const key = () => cellKey({ ...parts(), pageGeneration: props.pageGeneration });
  const cached = () => props.posterCache?.get(cacheKey(parts()));
  const initial = cached();
  const [state, setState] = createSignal<CellState>(
    initial ? { phase: initial.phase, probe: initial.probe, objectUrl: initial.objectUrl, errorCode: null } : { phase: "idle", probe: null, objectUrl: null, errorCode: null },
  );
  const [visible, setVisible] = createSignal(false);
  let ownUrl: string | null = null;
  let button!: HTMLButtonElement;

  const releaseOwn = () => {
    if (ownUrl) props.effects.revokeObjectUrl(ownUrl);
    ownUrl = null;
  };

  createEffect(() => {
    const stop = props.effects.observeVisibility(button, setVisible);
    onCleanup(stop);
  });

  // One pass per change of inputs or visibility; its tasks and URL go when it ends.
  createEffect(
    on([key, visible], ([k, isVisible]) => {
      let live = true;
      const ck = cacheKey(parts());
      const hit = props.posterCache?.get(ck);
      if (hit) {
        releaseOwn();
        setState({ phase: hit.phase, probe: hit.probe, objectUrl: hit.objectUrl, errorCode: null });
        return;
      }
      if (!isVisible) {
        releaseOwn();
        setState({ phase: "idle", probe: null, objectUrl: null, errorCode: null });
        return;
      }
      const { probes, inlineTransfers } = props.schedulers;
      const taskKeys = [`probe:${k}`, `video-poster:${k}`, `inline:${k}`];
      onCleanup(() => {
        live = false;
        probes.cancel(taskKeys[0]);
        inlineTransfers.cancel(taskKeys[1]);
        inlineTransfers.cancel(taskKeys[2]);
        releaseOwn();
      });
      const keep = (url: string, probe: BlobMediaProbeResult, phase: CellPhase) => {
        if (!live) return props.effects.revokeObjectUrl(url);
        if (props.posterCache) props.posterCache.set(ck, { objectUrl: url, probe, phase });
        else {
          releaseOwn();
          ownUrl = url;
        }
        setState({ phase, probe, objectUrl: url, errorCode: null });
      };
      setState({ phase: "queued", probe: null, objectUrl: null, errorCode: null });
      const pass = async () => {
        const probe = (await probes.schedule(taskKeys[0], async () => {
          if (live) setState((s) => ({ ...s, phase: "probing" }));
          return props.api.probeBlobMedia({
            sessionId: props.sessionId,
            table: props.table,
            column: props.column,
            rowIdentity: props.rowIdentity,
            expectedRevision: props.revision,
          });
        }).promise) as BlobMediaProbeResult;
        if (!live) return;
        const phase = phaseOfProbe(probe);
        if (probe.status === "ready" && probe.media_kind === "video") {
          if (probe.delivery !== "range-stream" || !probe.revision_token) {
            setState({ phase, probe, objectUrl: null, errorCode: "poster-unavailable" });
            return;
          }
          setState({ phase: "loading-video-poster", probe, objectUrl: null, errorCode: null });
          const token = probe.revision_token;
          try {
            const url = await inlineTransfers.schedule(taskKeys[1], async (signal) => {
              const stream = await props.effects.streamUrl(props.sessionId, token);
              return props.effects.createVideoPoster(stream, probe.mime_type, signal);
            }).promise;
            keep(url, probe, phase);
          } catch (e) {
            if (isCancelled(e) || !live) return;
            setState({ phase, probe, objectUrl: null, errorCode: "poster-unavailable" });
          }
          return;
        }
        if (probe.status !== "ready" || (probe.media_kind === "animated-image" && props.effects.prefersReducedMotion())) {
          setState({ phase, probe, objectUrl: null, errorCode: probe.error_code });
          return;
        }
        if (probe.delivery !== "ipc-bytes" || !probe.revision_token) {
          setState({ phase: "failed", probe, objectUrl: null, errorCode: probe.error_code ?? "inline-delivery-unavailable" });
          return;
        }
        setState({ phase: "loading-inline", probe, objectUrl: null, errorCode: null });
        const token = probe.revision_token;
        const url = await inlineTransfers.schedule(taskKeys[2], async () => {
          const bytes = bytesOf(await props.api.readInlineBlobMedia({ sessionId: props.sessionId, revisionToken: token }));
          return props.effects.createObjectUrl(bytes, probe.mime_type ?? "application/octet-stream");
        }).promise;
        keep(url, probe, phase);
      };
      pass().catch((e) => {
        if (!live || isCancelled(e)) return;
        setState((s) => ({ ...s, phase: "failed", objectUrl: null, errorCode: failureCode(e, "preview-failed") }));
      });
    }),
  );
  onCleanup(releaseOwn);

  const s = state;
  const format = () => s().probe?.format_id;
  const label = () => phaseLabel(s().phase, s().errorCode);
  const dropPreview = (phase: CellPhase, code: string) => {
    if (props.posterCache) props.posterCache.delete(cacheKey(parts()));
    releaseOwn();
    setState((st) => ({ ...st, phase, objectUrl: null, errorCode: code }));
  };
  const open = () =>
    props.onOpenDetail({
      cellKey: key(),
      cellId: props.cellId,
      rowLabel: props.rowLabel,
      sessionId: props.sessionId,
      table: props.table,
      column: props.column,
      rowIdentity: props.rowIdentity,
      expectedRevision: props.revision,
      pageGeneration: props.pageGeneration,
      probe: s().probe,
      posterUrl: s().phase === "ready-video-poster" ? s().objectUrl : null,
      sourceElement: button,
    });
  return (
    <button
      ref={button}
      type="button"
      data-cell-id={props.cellId}
      data-media-cell-state={s().phase}
      data-media-cell-key={key()}
      aria-busy={BUSY_PHASES.has(s().phase) ? "true" : undefined}
      aria-label={cellAriaLabel(props.column, props.rowLabel, props.revision.byteLength, format(), label())}
      tabIndex={props.keyboard?.tabIndex}
      onKeyDown={(e) => props.keyboard?.onKeyDown(e)}
      onFocus={() => props.keyboard?.onFocus()}
      class="relative flex h-20 min-h-20 w-full items-center justify-center overflow-hidden border bg-muted/40 text-xs text-muted-foreground outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
      onClick={open}
    >
      <Show
        when={s().objectUrl}
        fallback={
          <span class="flex items-center gap-1.5 px-2 text-center" classList={{ "text-destructive": s().phase === "failed" }}>
            <Show when={BUSY_PHASES.has(s().phase)}>
              <Spinner class="size-3.5" />
            </Show>
            {s().phase === "ready-video-poster"
              ? "Open video"
              : s().phase === "ready-animated-image"
                ? "Animated image"
                : s().phase === "failed"
                  ? "Preview failed"
                  : label()}
          </span>
        }
      >
        {(url) => (
          <>
            <img
              src={url()}
              alt=""
              class="h-full w-full object-contain"
              onError={() => (s().phase === "ready-video-poster" ? dropPreview("ready-video-poster", "poster-unavailable") : dropPreview("failed", "decode-failed"))}
            />
            <Show when={s().phase === "ready-video-poster"}>
              <span class="absolute inset-0 flex items-center justify-center">
                <Play class="size-6 fill-background text-foreground" aria-hidden="true" />
              </span>
            </Show>
          </>
        )}
      </Show>
      <Badge variant="secondary" class="absolute bottom-1 left-1 text-[10px]">
        BLOB {mediaSize(props.revision.byteLength)}
      </Badge>
      <span class="absolute right-1 bottom-1 flex gap-1">
        <Show when={props.pending}>
          <Badge class="text-[10px]">Pending</Badge>
        </Show>
        <Show when={format()}>{(f) => <Badge variant="outline" class="bg-background text-[10px]">{f().toUpperCase()}</Badge>}</Show>
      </span>
    </button>
  );
}
