import { createContext, type ComponentChildren } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import type { AppController } from "./controller";

const ControllerContext = createContext<AppController | null>(null);

export function AppProvider(props: { controller: AppController; children: ComponentChildren }) {
  return <ControllerContext.Provider value={props.controller}>{props.children}</ControllerContext.Provider>;
}

/** The page's domains: `session`, `scans`, `threats`, `settings`, `service`, `schedule`, `update`. */
export function useApp(): AppController {
  const controller = useContext(ControllerContext);
  if (controller === null) throw new Error("useApp outside AppProvider");
  return controller;
}

/** Anything with a state and listeners: a domain's controller or the update check. */
interface Subscribable<S> {
  getState(): S;
  subscribe(listener: (state: S) => void): () => void;
}

/** One domain's state; the component re-renders when that domain changes, and only then. */
export function useDomain<S>(domain: Subscribable<S>): S {
  const [state, setState] = useState(domain.getState());
  useEffect(() => {
    setState(domain.getState());
    return domain.subscribe(setState);
  }, [domain]);
  return state;
}
