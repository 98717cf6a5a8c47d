/** An on/off switch (real-time protection, start at login): a click asks for the opposite. */
export function Switch(props: {
  on: boolean;
  disabled: boolean;
  onClick: () => void;
  label?: string;
  testId?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={props.on}
      aria-label={props.label ?? "Real-time protection"}
      data-testid={props.testId}
      class={"rt-switch" + (props.on ? " rt-switch--on" : "")}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.on && <span class="rt-switch__label">On</span>}
      <span class="rt-switch__knob" />
    </button>
  );
}
