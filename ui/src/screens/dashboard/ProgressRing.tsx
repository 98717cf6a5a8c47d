import type { RingTone } from "../../logic/lastScan";

const SIZE = 120;
const RING_COLOURS: Record<RingTone, string> = {
  none: "#60D38E",
  clean: "#60D38E",
  threat: "#F96262",
  failed: "#F5A524",
};
const STROKE = 16;
const RADIUS = (SIZE - STROKE) / 2;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

/**
 * Ring from twelve o'clock, clockwise, around a figure (the percentage while a scan runs, the
 * last scan's file count at rest) and a caption saying what the figure is.
 */
export function ProgressRing(props: { percent: number; caption: string; figure?: string; tone?: RingTone }) {
  const { percent, caption, tone = "clean" } = props;
  const figure = props.figure ?? `${percent}%`;
  return (
    <div class={`ring ring--${tone}`} data-testid="progress-ring" data-tone={tone}>
      <svg width={SIZE} height={SIZE} viewBox={`0 0 ${SIZE} ${SIZE}`} aria-hidden="true">
        <defs>
          <linearGradient id="ring-arc" x1="0" y1="0" x2="1" y2="1">
            <stop offset="0%" stop-color={RING_COLOURS[tone]} stop-opacity="0.75" />
            <stop offset="100%" stop-color={RING_COLOURS[tone]} stop-opacity="1" />
          </linearGradient>
        </defs>
        <circle
          cx={SIZE / 2}
          cy={SIZE / 2}
          r={RADIUS}
          fill="none"
          stroke="rgba(255,255,255,0.2)"
          stroke-width={STROKE}
        />
        <circle
          class="ring__arc"
          cx={SIZE / 2}
          cy={SIZE / 2}
          r={RADIUS}
          fill="none"
          stroke="url(#ring-arc)"
          stroke-width={STROKE}
          stroke-linecap="round"
          stroke-dasharray={`${CIRCUMFERENCE} ${CIRCUMFERENCE}`}
          stroke-dashoffset={CIRCUMFERENCE * (1 - percent / 100)}
          transform={`rotate(-90 ${SIZE / 2} ${SIZE / 2})`}
          // A round cap would still paint a dot at 0 %.
          style={{ opacity: percent > 0 ? 1 : 0 }}
        />
      </svg>
      <div class="ring__centre">
        <div class="ring__percent" data-testid="ring-percent">
          {figure}
        </div>
        <div class="ring__caption" data-testid="ring-caption">
          {caption}
        </div>
      </div>
    </div>
  );
}
