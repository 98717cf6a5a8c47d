import type { ComponentChildren } from "preact";
import { useAppState, useController } from "../state/AppContext";
import { Header } from "./Header";
import { Sidebar } from "./Sidebar";
import "./layout.css";

/** Sidebar + header + scrolling content; in preview mode drawn in a fixed 1200×680 frame. */
export function MainLayout(props: { children: ComponentChildren; dialogs?: ComponentChildren }) {
  const { bridge } = useController();
  const { announcement } = useAppState();
  const layout = (
    <div class={"main-layout" + (bridge.present ? "" : " main-layout--preview")}>
      <Sidebar />
      <div class="main-layout__column">
        <Header />
        <main class="content">{props.children}</main>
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
