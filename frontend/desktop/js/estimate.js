// The time left of the stage a local job is in, said only when it can be said honestly: the
// same stage has reported percentages for a while and moved on by several points. The rate
// is the stage's average since it was first seen; a stage that goes back starts over.
const MIN_SECONDS = 15;
const MIN_POINTS = 3;

export class Estimate {
  constructor(now = () => Date.now()) {
    this.now = now;
    this.reset();
  }

  reset() {
    this.stage = null;
    this.first = null;
  }

  // Takes the stage's latest report; returns the seconds left, or null when not yet known.
  observe(stage, percent) {
    if (typeof percent !== "number" || !Number.isFinite(percent) || percent >= 100) {
      this.reset();
      return null;
    }
    const at = this.now();
    if (stage !== this.stage || !this.first || percent < this.first.percent) {
      this.stage = stage;
      this.first = { at, percent };
      return null;
    }
    const seconds = (at - this.first.at) / 1000;
    const points = percent - this.first.percent;
    if (seconds < MIN_SECONDS || points < MIN_POINTS) return null;
    return ((100 - percent) * seconds) / points;
  }
}

export function timeLeftText(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "";
  if (seconds < 60) return "此阶段预计不到 1 分钟完成";
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `此阶段预计还需约 ${minutes} 分钟`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return `此阶段预计还需约 ${hours} 小时${rest ? ` ${rest} 分钟` : ""}`;
}
