import type { ComponentChildren, JSX } from "preact";

/** Overlay over the whole window with a translucent navy panel. */
export function Dialog(props: {
  width: number;
  height: number;
  radius: number;
  label: string;
  class?: string;
  style?: JSX.CSSProperties;
  children: ComponentChildren;
}) {
  return (
    <div class="overlay">
      <div
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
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
