// Small formatting and DOM helpers shared by the views.

export const $ = (id) => document.getElementById(id);

export function element(tag, options = {}, ...children) {
  const node = document.createElement(tag);
  if (options.className) node.className = options.className;
  if (options.text !== undefined) node.textContent = options.text;
  if (options.title) node.title = options.title;
  if (options.style) Object.assign(node.style, options.style);
  for (const [name, value] of Object.entries(options.attrs || {})) node.setAttribute(name, value);
  node.append(...children);
  return node;
}

export function button(label, onClick, className = "") {
  const node = element("button", { className, text: label, attrs: { type: "button" } });
  node.addEventListener("click", onClick);
  return node;
}

// 125.4 → "2分05秒"; 3725 → "1小时02分05秒".
export function duration(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "—";
  const whole = Math.round(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  const pad = (n) => String(n).padStart(2, "0");
  if (h > 0) return `${h}小时${pad(m)}分${pad(s)}秒`;
  if (m > 0) return `${m}分${pad(s)}秒`;
  return `${s}秒`;
}

// Seconds since the epoch as the user's local date and time: "2026-12-21 11:43".
export function dateTime(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "—";
  const d = new Date(seconds * 1000);
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// Seconds on a time axis: 83.25 → "1:23.3".
export function clock(seconds) {
  const m = Math.floor(seconds / 60);
  const s = seconds - m * 60;
  return `${m}:${s.toFixed(1).padStart(4, "0")}`;
}

export function bytes(count) {
  if (typeof count !== "number" || !Number.isFinite(count) || count < 0) return "—";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = count;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${count} B` : `${value.toFixed(1)} ${units[unit]}`;
}

// The id the page gives a new task: a random UUID in canonical form.
export function uuid() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// Marks a button busy while an action runs, so a second click does not repeat it; the
// keyboard focus comes back to it afterwards.
export async function busy(node, action) {
  if (node.disabled) return undefined;
  const focused = document.activeElement === node;
  node.disabled = true;
  node.setAttribute("aria-busy", "true");
  try {
    return await action();
  } finally {
    node.disabled = false;
    node.removeAttribute("aria-busy");
    const now = document.activeElement;
    const lost = !now || now === document.body || Boolean(now.closest("dialog:not([open])"));
    if (focused && lost && node.isConnected && !node.closest("[hidden]")) node.focus();
  }
}

// Imports a module loaded on demand, asking again under a fresh address (a failed one stays
// failed in the page) when the client's server was busy.
export async function importAgain(url, tries = 4) {
  for (let n = 0; ; n += 1) {
    const address = new URL(url);
    if (n) address.searchParams.set("try", String(n));
    try {
      return await import(address.href);
    } catch (error) {
      if (n + 1 >= tries) throw error;
      await new Promise((resolve) => setTimeout(resolve, 300 * 2 ** n));
    }
  }
}
