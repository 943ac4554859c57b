// A repeating read that never overlaps itself and sleeps while the window is hidden.
// tick() returns the delay in milliseconds until the next read, or null to stop.

const pollers = new Set();

export class Poller {
  constructor(tick) {
    this.tick = tick;
    this.timer = null;
    this.active = false;
    this.inFlight = false;
    this.pendingDelay = null;
  }

  start(delay = 0) {
    this.active = true;
    pollers.add(this);
    this.schedule(delay);
  }

  stop() {
    this.active = false;
    pollers.delete(this);
    clearTimeout(this.timer);
    this.timer = null;
  }

  // Reads now (after the read under way, if any).
  now() {
    if (this.active) this.schedule(0);
  }

  schedule(delay) {
    clearTimeout(this.timer);
    this.timer = null;
    if (!this.active) return;
    if (document.hidden) {
      this.pendingDelay = delay;
      return;
    }
    this.pendingDelay = null;
    this.timer = setTimeout(() => this.fire(), delay);
  }

  async fire() {
    this.timer = null;
    if (!this.active || document.hidden) {
      this.pendingDelay = 0;
      return;
    }
    if (this.inFlight) return;
    this.inFlight = true;
    let next = null;
    try {
      next = await this.tick();
    } finally {
      this.inFlight = false;
    }
    if (!this.active) return;
    if (next === null || next === undefined) this.stop();
    else this.schedule(next);
  }

  resume() {
    if (this.active && this.pendingDelay !== null && !this.timer) this.schedule(0);
  }
}

document.addEventListener("visibilitychange", () => {
  for (const poller of pollers) {
    if (document.hidden) {
      if (poller.timer) {
        clearTimeout(poller.timer);
        poller.timer = null;
        poller.pendingDelay = 0;
      }
    } else {
      poller.resume();
    }
  }
});
