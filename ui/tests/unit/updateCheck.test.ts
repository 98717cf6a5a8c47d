import { describe, expect, it, vi } from "vitest";
import { UpdateCheck } from "../../src/state/updateCheck";
import { fakeBridge, jsonResponse } from "./fakes";

const MANIFEST = "https://releases.test/antivirus/latest.json";

function check(opts: { version?: unknown; answer: () => Promise<Response>; active?: boolean; present?: boolean }) {
  const fake = fakeBridge("version" in opts ? { "app.version": opts.version } : {});
  const bridge = opts.present === false ? { ...fake.bridge, present: false } : fake.bridge;
  const fetchImpl = vi.fn((_url: string, _init?: RequestInit) => opts.answer());
  const update = new UpdateCheck({
    bridge,
    manifestUrl: MANIFEST,
    active: opts.active ?? true,
    fetch: fetchImpl as unknown as typeof fetch,
  });
  return { update, fetchImpl, fake };
}

async function settled(update: UpdateCheck) {
  await vi.waitFor(() => expect(update.getState().kind).not.toBe("checking"));
  return update.getState();
}

describe("the release check", () => {
  it.each([
    [
      "a newer release",
      { version: "0.1.1", answer: () => Promise.resolve(jsonResponse(200, { version: "v0.2.0", notes: "Faster" })) },
      { kind: "ready", current: "0.1.1", latest: "0.2.0", notes: "Faster" },
    ],
    [
      "a core that cannot say its version",
      { answer: () => Promise.resolve(jsonResponse(200, { version: "0.2.0" })) },
      { kind: "ready", current: null, latest: "0.2.0", notes: null },
    ],
    [
      "no shell at all",
      { present: false, answer: () => Promise.resolve(jsonResponse(200, { version: "0.2.0" })) },
      { kind: "ready", current: null, latest: "0.2.0", notes: null },
    ],
    ["a refusal of the host", { answer: () => Promise.resolve(jsonResponse(404, {})) }, { kind: "error" }],
    ["no answer", { answer: () => Promise.reject(new TypeError("Failed to fetch")) }, { kind: "error" }],
    [
      "a manifest that is not JSON",
      { answer: () => Promise.resolve(new Response("<html>", { status: 200 })) },
      { kind: "error" },
    ],
  ])("with %s", async (_label, opts, expected) => {
    const { update, fetchImpl } = check(opts);
    expect(update.getState()).toEqual({ kind: "checking" });
    update.start();
    expect(await settled(update)).toEqual(expected);
    expect(fetchImpl).toHaveBeenCalledWith(MANIFEST, expect.objectContaining({ cache: "no-store" }));
  });

  it("fetches nothing where the notice does not exist", () => {
    const { update, fetchImpl } = check({ active: false, answer: () => Promise.resolve(jsonResponse(200, {})) });
    update.start();
    expect(update.getState()).toEqual({ kind: "idle" });
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it("drops the answer of a check that was left, and of one a new check replaced", async () => {
    const answers: Array<(r: Response) => void> = [];
    const { update, fetchImpl } = check({ version: "0.1.1", answer: () => new Promise((r) => answers.push(r)) });
    const seen: string[] = [];
    update.subscribe((s) => seen.push(s.kind));

    const leave = update.start();
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    leave();
    answers[0]!(jsonResponse(200, { version: "0.2.0" }));
    await Promise.resolve();
    expect(update.getState()).toEqual({ kind: "checking" });

    update.start();
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    update.start();
    await vi.waitFor(() => expect(answers).toHaveLength(3));
    const signals = fetchImpl.mock.calls.map(([, init]) => init?.signal);
    expect(signals.map((s) => s?.aborted)).toEqual([true, true, false]);
    answers[1]!(jsonResponse(200, { version: "9.9.9" }));
    answers[2]!(jsonResponse(200, { version: "0.2.0" }));
    expect(await settled(update)).toMatchObject({ kind: "ready", latest: "0.2.0" });
    expect(seen).not.toContain("error");
  });
});
