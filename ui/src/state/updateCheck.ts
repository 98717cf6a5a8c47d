import { Commands, type Bridge } from "../bridge/types";
import { normaliseVersion, parseManifest, type UpdateCheckState } from "../logic/update";

export interface UpdateCheckDeps {
  bridge: Bridge;
  /** Where the release host publishes its manifest. */
  manifestUrl: string;
  /** False where the notice does not exist (not a Linux desktop): nothing is ever fetched. */
  active: boolean;
  fetch?: typeof fetch;
}

type Listener = (state: UpdateCheckState) => void;

/**
 * Whether a newer release exists: the running version from the core, the latest from the release
 * host's manifest. A check runs for each visit of the dashboard (`start`, called by the
 * AppController when the dashboard shows), and leaving drops its answer; the update notice only
 * shows the state.
 */
export class UpdateCheck {
  private state: UpdateCheckState;
  private readonly listeners = new Set<Listener>();
  private readonly fetchImpl: typeof fetch;
  private running: AbortController | null = null;

  constructor(private readonly deps: UpdateCheckDeps) {
    this.state = { kind: deps.active ? "checking" : "idle" };
    this.fetchImpl = deps.fetch ?? ((input, init) => fetch(input, init));
  }

  getState(): UpdateCheckState {
    return this.state;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Starts a new check (dropping one still running); returns the function that drops this one. */
  start(): () => void {
    if (!this.deps.active) return () => {};
    this.running?.abort();
    const abort = new AbortController();
    this.running = abort;
    this.set({ kind: "checking" });
    void this.check(abort.signal).then((result) => {
      if (!abort.signal.aborted) this.set(result);
    });
    return () => {
      abort.abort();
      if (this.running !== abort) return;
      this.running = null;
      this.set({ kind: "checking" });
    };
  }

  private set(state: UpdateCheckState): void {
    this.state = state;
    for (const l of this.listeners) l(state);
  }

  private async runningVersion(): Promise<string | null> {
    const { bridge } = this.deps;
    if (!bridge.present) return null;
    try {
      return normaliseVersion(await bridge.invoke<unknown>(Commands.appVersion));
    } catch {
      return null; // an unknown version never counts as older
    }
  }

  private async check(signal: AbortSignal): Promise<UpdateCheckState> {
    const current = await this.runningVersion();
    try {
      const response = await this.fetchImpl(this.deps.manifestUrl, { cache: "no-store", signal });
      if (response.status < 200 || response.status > 299) return { kind: "error" };
      const { latest, notes } = parseManifest(await response.text());
      return { kind: "ready", current, latest, notes };
    } catch {
      return { kind: "error" };
    }
  }
}
