// Drawings of a task's timing: the stretches that audio recovery left silent, and the
// dubbing plan of the timing manifest (where each clip plays, at which speed, and where the
// picture was extended).
import { $, clock, element } from "./format.js";

const percent = (value, total) => `${Math.min(100, Math.max(0, (value / total) * 100))}%`;

function drawAxis(node, total) {
  const marks = [0, 0.25, 0.5, 0.75, 1].map((share) =>
    element("span", { text: clock(total * share), style: { left: percent(total * share, total) } }));
  node.replaceChildren(...marks);
}

// report: {"version", "duration", "silence_seconds", "intervals": [{"start", "end"}]}, or null.
export function drawRecovery(report) {
  const panel = $("recovery");
  panel.hidden = !report;
  if (!report) return;
  const total = report.duration > 0 ? report.duration : 1;
  const bar = $("recovery-bar");
  bar.replaceChildren(...report.intervals.map((interval) =>
    element("span", {
      className: "silence",
      title: `${clock(interval.start)} – ${clock(interval.end)} 已补静音`,
      style: { left: percent(interval.start, total), width: percent(interval.end - interval.start, total) },
    })));
  const stretches = report.intervals.length;
  const summary = `原视频音轨部分无法解码，已分段恢复：${stretches} 处共 ${report.silence_seconds.toFixed(1)} 秒无法恢复，已补静音。`;
  $("recovery-summary").textContent = summary;
  bar.setAttribute("aria-label", summary);
  drawAxis($("recovery-axis"), total);
}

// The output time of a source time over the retiming windows.
function retime(value, windows) {
  let shift = 0;
  for (const w of windows) shift += w.extra_seconds * Math.min(1, Math.max(0, (value - w.start) / (w.end - w.start)));
  return value + shift;
}

function speedClass(speed) {
  if (speed > 1.0005) return "unit-fast";
  if (speed < 0.9995) return "unit-slow";
  return "unit-normal";
}

// manifest: the "subtitle-alignment" step's result: "timing_version", "planned_segments"
// (output-time "start"/"end", "speed", "text"), "retiming" (source-time windows with
// "extra_seconds") and "output_duration".
export function drawPlan(manifest) {
  const panel = $("plan");
  const units = manifest && Array.isArray(manifest.planned_segments) ? manifest.planned_segments : null;
  panel.hidden = !units;
  if (!units) return;
  const windows = Array.isArray(manifest.retiming) ? manifest.retiming : [];
  const total = manifest.output_duration > 0 ? manifest.output_duration : 1;

  $("plan-extensions").replaceChildren(...windows.map((w) => {
    const start = retime(w.start, windows);
    const end = retime(w.end, windows);
    return element("span", {
      className: "extension",
      title: `画面在 ${clock(start)} – ${clock(end)} 放慢播放，共延长 ${w.extra_seconds.toFixed(2)} 秒`,
      style: { left: percent(start, total), width: percent(end - start, total) },
    });
  }));

  $("plan-units").replaceChildren(...units.map((unit, index) => element("span", {
    className: `unit ${speedClass(unit.speed)}`,
    title: `#${index + 1} ${clock(unit.start)} – ${clock(unit.end)} ×${unit.speed.toFixed(2)} ${unit.text || ""}`,
    style: { left: percent(unit.start, total), width: percent(unit.end - unit.start, total) },
  })));
  drawAxis($("plan-axis"), total);

  $("plan-rows").replaceChildren(...units.map((unit, index) => element("tr", {},
    element("td", { text: String(index + 1) }),
    element("td", { text: `${clock(unit.start)} – ${clock(unit.end)}` }),
    element("td", { text: `×${unit.speed.toFixed(2)}`, className: speedClass(unit.speed) === "unit-normal" ? "" : "speed-changed" }),
    element("td", { text: unit.text || "", className: "line-text" }))));

  const faster = units.filter((unit) => unit.speed > 1.0005);
  const top = units.reduce((max, unit) => Math.max(max, unit.speed), 0);
  const extra = windows.reduce((sum, w) => sum + w.extra_seconds, 0);
  const parts = [`${units.length} 句配音`];
  parts.push(faster.length ? `${faster.length} 句加速（最高 ×${top.toFixed(2)}）` : "全部原速播放");
  parts.push(windows.length ? `画面在 ${windows.length} 处放慢，共延长 ${extra.toFixed(2)} 秒` : "画面未延长");
  parts.push(`成片时长 ${clock(manifest.output_duration)}`);
  $("plan-summary").textContent = parts.join("，");
}
