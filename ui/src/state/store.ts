/** A patch, or a function of the state as it is when the patch is applied. */
export type Patch<S> = Partial<S> | ((s: S) => Partial<S>);

type Listener<S> = (state: S) => void;

/**
 * One domain's state: shallow-merged patches, and listeners told after each. A closed store
 * takes no more patches, so an answer that arrives after the page is gone changes nothing.
 */
export class Store<S extends object> {
  private state: S;
  private readonly listeners = new Set<Listener<S>>();
  private closed = false;

  /** `changed` runs after each patch, before the listeners (the lists are written there). */
  constructor(
    initial: S,
    private readonly changed?: (next: S, prev: S) => void,
  ) {
    this.state = initial;
  }

  getState(): S {
    return this.state;
  }

  setState(patch: Patch<S>): void {
    if (this.closed) return;
    const prev = this.state;
    const delta = typeof patch === "function" ? patch(prev) : patch;
    if (Object.keys(delta).length === 0) return;
    const next = { ...prev, ...delta };
    this.state = next;
    this.changed?.(next, prev);
    for (const l of [...this.listeners]) l(next);
  }

  subscribe(listener: Listener<S>): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  close(): void {
    this.closed = true;
    this.listeners.clear();
  }
}
