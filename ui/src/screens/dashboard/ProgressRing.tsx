const SIZE = 120;
const STROKE = 16;
const RADIUS = (SIZE - STROKE) / 2;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

/** Ring from twelve o'clock, clockwise, over the percentage and a caption saying what runs. */
export function ProgressRing(props: { percent: number; caption: string }) {
  const { percent, caption } = props;
  return (
    <div class="ring" data-testid="progress-ring">
      <svg width={SIZE} height={SIZE} viewBox={`0 0 ${SIZE} ${SIZE}`} aria-hidden="true">
        <defs>
          <linearGradient id="ring-arc" x1="0" y1="0" x2="1" y2="1">
            <stop offset="0%" stop-color="#60D38E" stop-opacity="0.75" />
            <stop offset="100%" stop-color="#60D38E" stop-opacity="1" />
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
          {percent}%
        </div>
        <div class="ring__caption" data-testid="ring-caption">
          {caption}
        </div>
      </div>
    </div>
  );
}
