import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startRecordSync, type VisibilitySource } from "../../src/state/recordSync";
import type { LogicContext } from "../../src/state/logic";
import { memoryStore } from "../../src/state/storage";
import type { RootState } from "../../src/state/types";
import { rootState, threat } from "./logic/fixtures";
import { fakeBridge, type Answer } from "./fakes";

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
});

const flush = () => new Promise((r) => setTimeout(r, 0));

function context(answers: Record<string, Answer>, initial: Partial<RootState> = {}) {
  const fake = fakeBridge(answers);
  let state = rootState(initial);
  const ctx: LogicContext = {
    bridge: fake.bridge,
    getState: () => state,
    setState: (patch) => {
      state = { ...state, ...(typeof patch === "function" ? patch(state) : patch) };
    },
    now: () => new Date("2026-01-05T12:00:00Z"),
    notify: () => {},
    startPreviewTimer: () => {},
    stopPreviewTimer: () => {},
    later: () => {},
  };
  return { ctx, fake, state: () => state };
}

function page(visible = true) {
  const listeners = new Set<() => void>();
  const doc: VisibilitySource & { show(): void } = {
    visibilityState: visible ? "visible" : "hidden",
    addEventListener: (_t, l) => void listeners.add(l),
    removeEventListener: (_t, l) => void listeners.delete(l),
    show() {
      (this as { visibilityState: string }).visibilityState = "visible";
      for (const l of listeners) l();
    },
  };
  return doc;
}

const OPEN = {
  id: 4,
  path: "/home/u/Downloads/e.com",
  fileName: "e.com",
  detectionName: "Eicar",
  source: "realtime",
  detectedAt: "2026-01-05T10:00:00Z",
  state: "open",
};

describe("reading the record", () => {
  it("at start, when the core says it changed, and when the window is shown again", async () => {
    let record: unknown[] = [];
    const { ctx, fake, state } = context({ list_detections: () => record, list_quarantine: [] });
    const doc = page(false);
    const sync = startRecordSync(ctx, memoryStore(), doc);
    await flush();
    expect(fake.commands().filter((c) => c === "list_detections")).toHaveLength(1);

    record = [OPEN];
    fake.emit("record_changed", { openDetections: 1, quarantined: 0 });
    await flush();
    expect(state().threats.map((t) => t.id)).toEqual([4]);

    record = [];
    doc.show();
    await flush();
    expect(state().threats).toEqual([]);
    expect(fake.commands().filter((c) => c === "list_detections")).toHaveLength(3);

    sync.dispose();
    fake.emit("record_changed", {});
    doc.show();
    await flush();
    expect(fake.commands().filter((c) => c === "list_detections")).toHaveLength(3);
  });

  it("changes while a read runs bring one more read, not one per change", async () => {
    const { ctx, fake } = context({ list_detections: [OPEN], list_quarantine: [] });
    const sync = startRecordSync(ctx, memoryStore(), page());
    for (let i = 0; i < 5; i += 1) fake.emit("record_changed", {});
    await sync.request();
    expect(fake.commands().filter((c) => c === "list_detections")).toHaveLength(2);
    sync.dispose();
  });

  it("a core without a record, or an answer that is no list, leaves the page's own lists", async () => {
    const cached = [threat(1700000000000, "/home/u/a.exe")];
    for (const answers of [{}, { list_detections: { no: "list" }, list_quarantine: [] }]) {
      const { ctx, state } = context(answers, { threats: cached });
      const sync = startRecordSync(ctx, memoryStore(), page());
      await sync.request();
      expect(state().threats).toEqual(cached);
      sync.dispose();
    }
  });

  it("the core's notice about its record is logged once", async () => {
    const store = memoryStore();
    const notice = { text: "The record of earlier detections could not be read (x).", at: "2026-01-05T09:00:00Z" };
    for (let run = 0; run < 2; run += 1) {
      const { ctx, state } = context(
        { list_detections: [], list_quarantine: [], record_status: { openDetections: 0, quarantined: 0, notice } },
        {},
      );
      const sync = startRecordSync(ctx, store, page());
      await sync.request();
      await flush();
      expect(state().logs.map((l) => l.details)).toEqual(run === 0 ? [notice.text] : []);
      sync.dispose();
    }
  });
});
