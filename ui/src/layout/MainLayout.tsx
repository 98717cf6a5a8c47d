import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { useApp, useDomain } from "../state/AppContext";
import { Header } from "./Header";
import { Sidebar } from "./Sidebar";
import "./layout.css";

/** Sidebar + header + scrolling content; in preview mode drawn in a fixed 1200×680 frame. */
export function MainLayout(props: { children: ComponentChildren; dialogs?: ComponentChildren }) {
  const { bridge, session, scans } = useApp();
  const { screen } = useDomain(session);
  const { announcement } = useDomain(scans);
  // Each screen opens at its top: the content area is one scroller shared by the three screens,
  // and a screen must not open where the previous one was left.
  const content = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (content.current !== null) content.current.scrollTop = 0;
  }, [screen]);
  const layout = (
    <div class={"main-layout" + (bridge.present ? "" : " main-layout--preview")}>
      <Sidebar />
      <div class="main-layout__column">
        <Header />
        <main class="content" ref={content} data-testid="content">
          {props.children}
        </main>
      </div>
      {/* Scan start and finish, and detections, read out without moving the focus. */}
      <div class="visually-hidden" role="status" aria-live="polite" data-testid="announcer">
        {announcement}
      </div>
      {props.dialogs}
    </div>
  );
  return bridge.present ? layout : <div class="preview-stage">{layout}</div>;
}
