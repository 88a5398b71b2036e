// The review's records and pure rules: merging the core's apply and undo answers, choosing
// changes, the review-copy codes, the marks of changed white space in a diff, and the page's
// budget for image previews.
import type { ReviewEntry } from "../conversation/agent";
import type { MessageKey } from "../i18n";
import type { AgentApplyResult, AgentUndoResult, AgentWorkspaceChange, DiffSpan, SessionStatus } from "../records";

export type { ReviewEntry };

/** A piece of a diff span as drawn: its text, or a mark that stands for white space. */
export interface DiffPiece {
  text: string;
  mark?: true;
}

const changedWhiteSpace = {
  endingLine: /\r\n|\n|\r|\t| +(?=\r\n|\n|\r|$)/g,
  midLine: /\r\n|\n|\r|\t| +(?=\r\n|\n|\r)/g,
};

/**
 * The pieces span `index` is drawn in. In an inserted or deleted span a line break is shown as a
 * "↵" before it, a tab as a "→" before it, and spaces that end a line (on that span's own side of
 * the change) as one "·" each, so a change of white space alone is never invisible.
 */
export function diffPieces(spans: DiffSpan[], index: number): DiffPiece[] {
  const span = spans[index];
  if (span.kind !== "insert" && span.kind !== "delete") return [{ text: span.text }];
  const pattern = endsLine(spans, index) ? changedWhiteSpace.endingLine : changedWhiteSpace.midLine;
  const pieces: DiffPiece[] = [];
  let from = 0;
  for (const match of span.text.matchAll(pattern)) {
    const found = match[0];
    const at = match.index ?? 0;
    if (at > from) pieces.push({ text: span.text.slice(from, at) });
    if (found === "\t") pieces.push({ text: "→", mark: true }, { text: found });
    else if (found.startsWith(" ")) pieces.push({ text: "·".repeat(found.length), mark: true });
    else pieces.push({ text: "↵", mark: true }, { text: found });
    from = at + found.length;
  }
  if (from < span.text.length) pieces.push({ text: span.text.slice(from) });
  return pieces;
}

/** True when a line ends after span `index` on its own side: the next equal span or span of its kind with text starts one, or there is none. */
function endsLine(spans: DiffSpan[], index: number): boolean {
  const kind = spans[index].kind;
  let following = "";
  for (let next = index + 1; next < spans.length && following === ""; next++) {
    if (spans[next].kind === "equal" || spans[next].kind === kind) following = spans[next].text;
  }
  return following === "" || /^[\r\n]/.test(following);
}

/** True when `diffPieces` gives span `index` as one plain piece: no line break, no tab, no spaces that end a line. */
function drawnPlain(spans: DiffSpan[], index: number): boolean {
  const text = spans[index].text;
  return !/[\r\n\t]/.test(text) && (!text.endsWith(" ") || !endsLine(spans, index));
}

/** Adjacent pieces of one kind, drawn as one element. */
export interface DiffRun {
  kind: string;
  pieces: DiffPiece[];
}

/** A stretch of the diff drawn (or held back until it comes into view) as one block. */
export interface DiffChunk {
  runs: DiffRun[];
  /** The length of each line the chunk holds, for guessing its height before it is drawn. */
  lineLengths: number[];
}

/**
 * The diff as chunks of about `limit` characters for drawing. Adjacent spans of one kind share a
 * run and adjacent plain texts share a piece; a chunk ends after a line break once it holds
 * `limit` characters (or at `limit` characters within a line four times as long), so each chunk
 * starts a line of its own and the chunks laid out one below another read as the whole diff. The
 * pieces of every span are those of `diffPieces`, in order: joined, the chunks' plain text is the
 * spans' text.
 */
export function diffChunks(spans: DiffSpan[], limit = 4096): DiffChunk[] {
  // Runs once over every span of a diff that may hold hundreds of thousands: no allocation per span
  // beyond the pieces it adds.
  const chunks: DiffChunk[] = [];
  let runs: DiffRun[] = [];
  let lineLengths = [0];
  let size = 0;
  let run: DiffRun | undefined;
  let last: DiffPiece | undefined;
  const push = (kind: string, text: string, mark: true | undefined) => {
    if (run === undefined || last === undefined || run.kind !== kind) {
      last = mark ? { text, mark } : { text };
      run = { kind, pieces: [last] };
      runs.push(run);
    } else if (last.mark === mark) {
      last.text += text;
    } else {
      last = mark ? { text, mark } : { text };
      run.pieces.push(last);
    }
    size += text.length;
    let line = lineLengths.length - 1;
    if (mark) {
      lineLengths[line] += text.length;
      return;
    }
    let from = 0;
    for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", from)) {
      lineLengths[line] += at - from;
      lineLengths.push(0);
      line += 1;
      from = at + 1;
    }
    lineLengths[line] += text.length - from;
  };
  const close = () => {
    if (runs.length > 0) chunks.push({ runs, lineLengths });
    runs = [];
    lineLengths = [0];
    size = 0;
    run = undefined;
    last = undefined;
  };
  const add = (kind: string, whole: string) => {
    let text = whole;
    while (text !== "") {
      const room = Math.max(0, limit - size);
      const cut = text.indexOf("\n", room > 0 ? room - 1 : 0);
      let end: number;
      if (cut >= 0 && cut < room + 3 * limit) end = cut + 1;
      else if (text.length > room + 3 * limit) {
        end = room + 3 * limit;
        // Never between the halves of a surrogate pair.
        if (/[\uD800-\uDBFF]/.test(text[end - 1])) end += 1;
      } else {
        push(kind, text, undefined);
        return;
      }
      push(kind, text.slice(0, end), undefined);
      text = text.slice(end);
      close();
    }
  };
  for (let index = 0; index < spans.length; index++) {
    const span = spans[index];
    if ((span.kind !== "insert" && span.kind !== "delete") || drawnPlain(spans, index)) {
      add(span.kind, span.text);
      continue;
    }
    for (const piece of diffPieces(spans, index)) {
      if (!piece.mark) add(span.kind, piece.text);
      else if (piece.text !== "") push(span.kind, piece.text, true);
    }
  }
  close();
  return chunks;
}

/** True when the diff changes something, and only white space. */
export function changesWhiteSpaceOnly(spans: DiffSpan[]): boolean {
  const changed = spans.filter((span) => span.kind !== "equal" && span.text !== "");
  return changed.length > 0 && changed.every((span) => /^\s+$/.test(span.text));
}

/** At most this many image changes of one change set get previews. */
export const MAX_PREVIEW_IMAGES = 10;
/** Data addresses of this many characters or more are redrawn smaller. */
export const SHRINK_FROM_CHARS = 2_097_152;
/** Decoded images of this many bytes or more are redrawn even at full size. */
export const SHRINK_FROM_BYTES = 2_097_152;
/** The longer side of a redrawn image. */
export const SHRINK_MAX_SIDE = 1400;
export const SHRINK_QUALITY = 0.86;
/** The preview memory the page holds at once, counted by the images' file sizes. */
export const PREVIEW_LIMIT_BYTES = 268_435_456;
/** Image preview requests (with their redraws) in flight at once. */
export const PREVIEWS_IN_FLIGHT = 2;

/** Extensions whose review copies may be opened with the default application (the core checks the same). */
export const openableReviewExtensions = [
  "pdf", "docx", "xlsx", "pptx", "odt", "ods", "odp", "txt", "md", "csv",
  "tsv", "json", "png", "jpg", "jpeg", "webp", "gif", "bmp", "tif", "tiff",
] as const;

/** The text after the last "/" or "\\", or the whole path when that is empty. */
export function fileNameOf(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  return name === "" ? path : name;
}

/** The lower-cased text after the last "." of the file name; none without a dot. */
export function extensionOf(path: string): string | null {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? null : name.slice(dot + 1).toLowerCase();
}

export function isOpenable(path: string): boolean {
  const extension = extensionOf(path);
  return extension !== null && (openableReviewExtensions as readonly string[]).includes(extension);
}

export interface MergedReview {
  appliedPaths: string[];
  pendingReviews: ReviewEntry[];
  selectedPaths: string[];
  status: SessionStatus;
}

function pathsOf(changes: AgentWorkspaceChange[] | undefined): string[] {
  return (Array.isArray(changes) ? changes : []).map((change) => change.path);
}

function listOf(paths: unknown): string[] {
  return Array.isArray(paths) ? paths.filter((path): path is string => typeof path === "string") : [];
}

export function mergeApplyResult(
  previous: string[] | undefined,
  answer: AgentApplyResult,
  entries: ReviewEntry[],
): MergedReview {
  const remainingOrder = pathsOf(answer.remainingChanges);
  const remaining = new Set(remainingOrder);
  const appliedPaths = [...new Set([...(previous ?? []), ...listOf(answer.appliedPaths)])].filter(
    (path) => !remaining.has(path),
  );
  return {
    appliedPaths,
    pendingReviews: entries.filter((entry) => remaining.has(entry.change.path)),
    selectedPaths: [...new Set(remainingOrder)],
    status: remaining.size > 0 ? "ReviewReady" : (answer.status === "ClipboardOnly" ? "ClipboardOnly" : "Applied"),
  };
}

export function mergeUndoResult(
  previous: string[] | undefined,
  answer: AgentUndoResult,
  entries: ReviewEntry[],
): MergedReview {
  const undone = new Set(listOf(answer.undonePaths));
  const remainingOrder = pathsOf(answer.remainingChanges);
  const remaining = new Set(remainingOrder);
  return {
    appliedPaths: (previous ?? []).filter((path) => !undone.has(path) && !remaining.has(path)),
    pendingReviews: entries.filter((entry) => remaining.has(entry.change.path)),
    selectedPaths: [...new Set(remainingOrder)],
    status: remaining.size > 0 ? "ReviewReady" : "Undone",
  };
}

/** A turn's results after an apply or undo: the entries no longer open, then the new ones. */
export function mergeTurnResults(results: ReviewEntry[], entries: ReviewEntry[]): ReviewEntry[] {
  const remaining = new Set(entries.map((entry) => entry.change.path));
  return [...results.filter((entry) => !remaining.has(entry.change.path)), ...entries];
}

/** Removes the path when present, else adds it at the end. */
export function togglePath(paths: string[], path: string): string[] {
  return paths.includes(path) ? paths.filter((candidate) => candidate !== path) : [...paths, path];
}

export const reviewCopyCodes: Record<string, MessageKey> = {
  REVIEW_STALE: "review.stale",
  REVIEW_TOO_LARGE: "review.tooLarge",
  REVIEW_COPY_LIMIT: "review.copyLimit",
  REVIEW_DESTINATION_EXISTS: "review.exists",
  REVIEW_OPEN_UNSUPPORTED: "review.unsupported",
  REVIEW_OPEN_FAILED: "review.openFailed",
  REVIEW_SAVE_FAILED: "review.saveFailed",
};

/** The message of a failed review copy: its code's by exact text, else the action's. */
export function reviewCopyErrorKey(error: unknown, action: "open" | "save"): MessageKey {
  if (typeof error === "string" && Object.prototype.hasOwnProperty.call(reviewCopyCodes, error)) {
    return reviewCopyCodes[error];
  }
  return action === "open" ? "review.openFailed" : "review.saveFailed";
}

export type Shrink = (dataUrl: string) => Promise<string>;

/** Why an admitted preview was not kept: the budget was cleared or its owner released meanwhile. */
export const PREVIEW_DISCARDED = "Image preview was discarded";
export const PREVIEW_LIMIT_REACHED = "Image preview memory limit reached";

interface StoredPreview {
  url: string;
  charge: number;
  owner: string;
}

/**
 * The page's account of preview memory. Each kept preview has an id of its own (two changes
 * with the same bytes have equal addresses but two charges), and the generation makes a redraw
 * that ends after a clear record nothing and refund nothing into the new account.
 */
export class PreviewBudget {
  private usedBytes = 0;
  private generation = 0;
  private nextId = 1;
  private readonly stored = new Map<number, StoredPreview>();
  private readonly releasedOwners = new Set<string>();

  constructor(
    private readonly shrink: Shrink = shrinkImageDataUrl,
    readonly limit: number = PREVIEW_LIMIT_BYTES,
  ) {}

  get used(): number {
    return this.usedBytes;
  }

  get count(): number {
    return this.stored.size;
  }

  /**
   * Charges the image's file size, redraws it when large and keeps it for `owner` (a turn id).
   * Rejects when the charge would pass the limit, when the redraw fails (the charge is taken
   * back), or when the budget was cleared or the owner released before the redraw ended.
   */
  async admitPreview(dataUrl: string, byteLength: number, owner = ""): Promise<string> {
    const charge = Number(byteLength);
    if (!Number.isFinite(charge) || charge < 0) throw new Error("Image preview size is invalid");
    if (this.usedBytes + charge > this.limit) throw new Error(PREVIEW_LIMIT_REACHED);
    const generation = this.generation;
    this.usedBytes += charge;
    let url: string;
    try {
      url = await this.shrink(dataUrl);
    } catch (error) {
      if (generation === this.generation) this.usedBytes -= charge;
      throw error;
    }
    if (generation !== this.generation) throw new Error(PREVIEW_DISCARDED);
    if (owner !== "" && this.releasedOwners.has(owner)) {
      this.usedBytes -= charge;
      throw new Error(PREVIEW_DISCARDED);
    }
    this.stored.set(this.nextId++, { url, charge, owner });
    return url;
  }

  /** Gives back the charges of every preview kept for `owner`; later admissions for it are refused. */
  release(owner: string): void {
    if (owner === "") return;
    this.releasedOwners.add(owner);
    for (const [id, preview] of this.stored) {
      if (preview.owner !== owner) continue;
      this.usedBytes -= preview.charge;
      this.stored.delete(id);
    }
  }

  clearPreviews(): void {
    this.stored.clear();
    this.releasedOwners.clear();
    this.usedBytes = 0;
    this.generation += 1;
  }
}

/** Runs `work` over the items with at most `limit` of them in flight; answers in item order. */
export async function mapLimited<T, R>(items: T[], limit: number, work: (item: T) => Promise<R>): Promise<R[]> {
  const results = new Array<R>(items.length);
  let next = 0;
  const lane = async () => {
    while (next < items.length) {
      const index = next++;
      results[index] = await work(items[index]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, lane));
  return results;
}

const dataUrlPattern = /^data:([^;,]*);base64,(.+)$/s;

function decodeBase64(data: string): Uint8Array<ArrayBuffer> {
  const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array<ArrayBuffer> }).fromBase64;
  if (typeof fromBase64 === "function") return fromBase64(data);
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index++) bytes[index] = binary.charCodeAt(index);
  return bytes;
}

/**
 * A large image data address redrawn at most 1400 px on its longer side, as WebP where the
 * engine encodes it (else JPEG for a JPEG source and PNG otherwise). Small addresses, other
 * forms and images that cannot be decoded or drawn come back unchanged; bad Base64 rejects.
 */
export async function shrinkImageDataUrl(dataUrl: string): Promise<string> {
  if (dataUrl.length < SHRINK_FROM_CHARS) return dataUrl;
  const match = dataUrlPattern.exec(dataUrl);
  if (!match) return dataUrl;
  const mediaType = match[1];
  const bytes = decodeBase64(match[2]);
  let image: ImageBitmap | undefined;
  let canvas: HTMLCanvasElement | undefined;
  try {
    image = await createImageBitmap(new Blob([bytes], { type: mediaType }));
    const scale = Math.min(1, SHRINK_MAX_SIDE / Math.max(image.width, image.height));
    if (scale === 1 && bytes.length < SHRINK_FROM_BYTES) return dataUrl;
    canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(image.width * scale));
    canvas.height = Math.max(1, Math.round(image.height * scale));
    const context = canvas.getContext("2d");
    if (!context) return dataUrl;
    context.drawImage(image, 0, 0, canvas.width, canvas.height);
    const webp = canvas.toDataURL("image/webp", SHRINK_QUALITY);
    if (webp.startsWith("data:image/webp")) return webp;
    // Without a WebP encoder the same pixels at full size gain nothing.
    if (scale === 1) return dataUrl;
    return mediaType === "image/jpeg" ? canvas.toDataURL("image/jpeg", SHRINK_QUALITY) : canvas.toDataURL("image/png");
  } catch {
    return dataUrl;
  } finally {
    image?.close();
    // The pixels of a drawn canvas stay until it is collected; an empty one gives them back now.
    if (canvas) canvas.width = canvas.height = 0;
  }
}
