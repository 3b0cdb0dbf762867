// The media effects of a database window: the web view's facilities that BLOB media work needs
// (visibility of an element, object URLs, a poster frame from a video, the user's motion
// preference) and the two addresses the back end gives media at (the media cache through the asset
// scheme, and the loopback stream). Tests hand in their own.
import { BlobMediaTaskCancelledError } from "./media-model";

export interface MediaEffects {
  observeVisibility: (element: Element, callback: (visible: boolean) => void) => () => void;
  createObjectUrl: (bytes: Uint8Array, mimeType: string) => string;
  revokeObjectUrl: (url: string) => void;
  createVideoPoster: (url: string, mimeType: string | null, signal: AbortSignal) => Promise<string>;
  assetUrl: (path: string) => string;
  streamUrl: (sessionId: string, revisionToken: string) => Promise<string>;
  prefersReducedMotion: () => boolean;
}

export const POSTER_TIMEOUT_MS = 10_000;
const POSTER_BOX = { width: 480, height: 270 };

/** The poster's size: the frame scaled to fit 480 × 270 without enlarging, at least 1 × 1. */
export function posterSize(width: number, height: number): { width: number; height: number } {
  if (!(width > 0) || !(height > 0)) return { width: 1, height: 1 };
  const scale = Math.min(1, POSTER_BOX.width / width, POSTER_BOX.height / height);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/** A JPEG poster of the frame at half the video's length, as an object URL. */
export function createVideoPoster(url: string, _mimeType: string | null, signal: AbortSignal): Promise<string> {
  if (typeof document === "undefined") return Promise.reject(new Error("Video poster generation is unavailable."));
  if (signal.aborted) return Promise.reject(new BlobMediaTaskCancelledError());
  const video = document.createElement("video");
  const canvas = document.createElement("canvas");
  video.preload = "metadata";
  video.muted = true;
  video.playsInline = true;
  video.crossOrigin = "anonymous";
  video.tabIndex = -1;
  Object.assign(video.style, { position: "fixed", width: "1px", height: "1px", opacity: "0", pointerEvents: "none" });
  return new Promise<string>((resolve, reject) => {
    let done = false;
    const finish = (error: Error | null, result?: string) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      video.removeEventListener("loadedmetadata", onMetadata);
      video.removeEventListener("loadeddata", onData);
      video.removeEventListener("seeked", capture);
      video.removeEventListener("error", onError);
      signal.removeEventListener("abort", onAbort);
      video.pause();
      video.removeAttribute("src");
      video.load();
      video.remove();
      if (error) reject(error);
      else resolve(result!);
    };
    let seeking = false;
    const capture = () => {
      if (video.readyState < 2) return;
      const size = posterSize(video.videoWidth, video.videoHeight);
      canvas.width = size.width;
      canvas.height = size.height;
      const context = canvas.getContext("2d");
      if (!context) return finish(new Error("Video poster canvas is unavailable."));
      try {
        context.drawImage(video, 0, 0, size.width, size.height);
        canvas.toBlob(
          (blob) => (blob ? finish(null, URL.createObjectURL(blob)) : finish(new Error("Video poster encoding failed."))),
          "image/jpeg",
          0.82,
        );
      } catch {
        finish(new Error("Video poster capture was blocked."));
      }
    };
    const onMetadata = () => {
      const d = video.duration;
      if (!Number.isFinite(d) || d <= 0) return;
      seeking = true;
      if (typeof video.fastSeek === "function") video.fastSeek(d / 2);
      else video.currentTime = d / 2;
    };
    const onData = () => {
      if (!seeking) capture();
    };
    const onError = () => finish(new Error("Video poster generation failed."));
    const onAbort = () => finish(new BlobMediaTaskCancelledError());
    const timer = setTimeout(() => finish(new Error("Video poster generation timed out.")), POSTER_TIMEOUT_MS);
    video.addEventListener("loadedmetadata", onMetadata);
    video.addEventListener("loadeddata", onData);
    video.addEventListener("seeked", capture);
    video.addEventListener("error", onError);
    signal.addEventListener("abort", onAbort);
    document.body.append(video);
    video.src = url;
  });
}

/** The web view's own facilities; `assetUrl` and `streamUrl` come from the window root. */
export function defaultMediaEffects(addresses: Pick<MediaEffects, "assetUrl" | "streamUrl">): MediaEffects {
  return {
    observeVisibility: (element, callback) => {
      if (typeof IntersectionObserver === "undefined") {
        callback(true);
        return () => undefined;
      }
      const observer = new IntersectionObserver((entries) => {
        for (const e of entries) callback(e.isIntersecting);
      });
      observer.observe(element);
      return () => observer.disconnect();
    },
    createObjectUrl: (bytes, mimeType) => URL.createObjectURL(new Blob([bytes as BlobPart], { type: mimeType })),
    revokeObjectUrl: (url) => URL.revokeObjectURL(url),
    createVideoPoster,
    prefersReducedMotion: () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches,
    ...addresses,
  };
}
