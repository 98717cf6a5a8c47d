import type { ComponentChildren, JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])';

/** Open dialogs, the top one last: only it answers Escape and Tab. */
const openDialogs: HTMLElement[] = [];

/** Makes everything outside `keep` inert (unreachable by keyboard and screen readers); returns what it changed. */
function inertOutside(keep: HTMLElement): HTMLElement[] {
  const changed: HTMLElement[] = [];
  for (let node: HTMLElement = keep; node.parentElement !== null; node = node.parentElement) {
    for (const sibling of Array.from(node.parentElement.children)) {
      if (sibling === node || !(sibling instanceof HTMLElement) || sibling.inert) continue;
      // The live region keeps speaking while a dialog is open.
      if (sibling.hasAttribute("aria-live")) continue;
      sibling.inert = true;
      changed.push(sibling);
    }
    if (node.parentElement === document.body) break;
  }
  return changed;
}

function focusables(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE));
}

/**
 * Overlay over the whole window with a translucent navy panel. While open it holds the
 * keyboard focus (the rest of the window is inert), Escape runs `onCancel` when the dialog has
 * one, and on close the focus returns to where it was.
 */
export function Dialog(props: {
  width: number;
  height: number;
  radius: number;
  label: string;
  class?: string;
  style?: JSX.CSSProperties;
  onCancel?: () => void;
  children: ComponentChildren;
}) {
  const panelRef = useRef<HTMLDivElement>(null);
  const cancel = useRef(props.onCancel);
  cancel.current = props.onCancel;

  useEffect(() => {
    const panel = panelRef.current;
    const overlay = panel?.parentElement;
    if (!panel || !overlay) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const inerted = inertOutside(overlay);
    openDialogs.push(overlay);
    (focusables(panel)[0] ?? panel).focus();

    const onKey = (e: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== overlay) return;
      if (e.key === "Escape" && cancel.current) {
        e.preventDefault();
        cancel.current();
      } else if (e.key === "Tab") {
        // Wrap around inside the panel instead of leaving for the window's edge.
        const items = focusables(panel);
        const first = items[0];
        const last = items[items.length - 1];
        if (!first || !last) return;
        const active = document.activeElement;
        if (e.shiftKey && (active === first || !panel.contains(active))) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && (active === last || !panel.contains(active))) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      openDialogs.splice(openDialogs.indexOf(overlay), 1);
      for (const el of inerted) el.inert = false;
      if (before && before !== document.body && before.isConnected && before.closest("[inert]") === null) {
        before.focus();
      } else {
        // Nothing had the focus (a disabled button loses it): start again at the screen's content.
        const main = document.querySelector<HTMLElement>("main");
        if (main && main.closest("[inert]") === null) {
          if (!main.hasAttribute("tabindex")) main.tabIndex = -1;
          main.focus();
        }
      }
    };
  }, []);

  return (
    <div class="overlay">
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
        tabIndex={-1}
        class={"dialog-panel" + (props.class ? " " + props.class : "")}
        style={{
          width: props.width + "px",
          height: props.height + "px",
          borderRadius: props.radius + "px",
          ...props.style,
        }}
      >
        {props.children}
      </div>
    </div>
  );
}
