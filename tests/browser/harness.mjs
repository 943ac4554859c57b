// Headless Chromium (the system's, found on PATH) driven by Playwright, showing the page
// served from frontend/desktop on the loopback interface with a scripted bridge.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { COMMANDS } from "./scripted_bridge.mjs";

const HERE = fileURLToPath(new URL(".", import.meta.url));
export const SOURCE = resolve(HERE, "../..");
export const PAGE_DIR = join(SOURCE, "frontend", "desktop");
export const OUT = process.env.DUBLOOM_BROWSER_OUT || join(SOURCE, "build", "browser");
export const VIEWPORT = { width: 1000, height: 720 };

const TYPES = { ".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8", ".png": "image/png", ".svg": "image/svg+xml" };

// Serves the page folder read-only, as the window's page server does.
export function servePage() {
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://x").pathname);
    const file = normalize(join(PAGE_DIR, path === "/" ? "index.html" : path));
    if (!file.startsWith(PAGE_DIR + sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      if (!statSync(file).isFile()) throw new Error("not a file");
      response.writeHead(200, { "Content-Type": TYPES[extname(file)] || "application/octet-stream", "Cache-Control": "no-store" });
      response.end(readFileSync(file));
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done({
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((closed) => server.close(closed)),
  })));
}

export function chromiumPath() {
  const found = process.env.DUBLOOM_CHROMIUM || execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"], { encoding: "utf8" }).trim();
  if (!found) throw new Error("chromium is not on PATH (scripts/install-deps.sh installs it)");
  return found;
}

// Playwright gives the browser a new, empty profile folder of its own and removes it again.
export async function launch() {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run",
      "--disable-sync", "--disable-quic"],
  });
  return { browser, close: () => browser.close() };
}

// A fresh page on the served folder with the scripted bridge as window.dubloom.
export async function openPage(browser, origin, bridge, { connectBridge = true, before } = {}) {
  const context = await browser.newContext({ viewport: VIEWPORT, locale: "zh-CN", timezoneId: "Asia/Shanghai" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => { if (message.type() === "error") errors.push(message.text()); if (process.env.DBG) console.log("PAGE", message.text()); });
  if (connectBridge) {
    await page.exposeFunction("__dubloomCall", (command, args) => bridge.call(command, args));
    await page.addInitScript((commands) => {
      const api = {};
      for (const name of commands)
        api[name] = (...args) => {
          while (args.length && args[args.length - 1] === undefined) args.pop();
          return window.__dubloomCall(name, args);
        };
      Object.defineProperty(window, "dubloom", { value: Object.freeze({ api: Object.freeze(api) }) });
    }, COMMANDS);
  }
  if (before) await before(page, context);
  await page.goto(`${origin}/index.html`);
  return { page, context, errors };
}

// Elements that must never overlap one another, and the page must not scroll sideways.
export async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const root = document.scrollingElement;
    if (root.scrollWidth > window.innerWidth + 1) problems.push(`the page is ${root.scrollWidth}px wide`);
    const selector = ["button", "input", "select", "h1", "h2", "h3", "label", "p", "td", "th", "dt", "dd", "img", "canvas",
      ".chip", ".tag", ".step-name", ".step-index", ".points", ".account-name", ".axis span", ".languages li",
      ".progress", ".timebar", ".plan-track", "#page-label", "#page-count"].map((s) => `#app ${s}`).join(",");
    // The part of an element that is not clipped away by a scrolling ancestor.
    const shown = (node) => {
      let r = node.getBoundingClientRect();
      if (r.width < 1 || r.height < 1 || node.closest("[hidden], dialog")) return null;
      let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      for (let up = node.parentElement; up; up = up.parentElement) {
        const style = getComputedStyle(up);
        if (style.overflowX !== "visible" || style.overflowY !== "visible") {
          const c = up.getBoundingClientRect();
          box = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top),
            right: Math.min(box.right, c.right), bottom: Math.min(box.bottom, c.bottom) };
        }
      }
      return box.right - box.left >= 1 && box.bottom - box.top >= 1 ? box : null;
    };
    const name = (node) => `${node.tagName.toLowerCase()}${node.id ? `#${node.id}` : ""}${node.className && typeof node.className === "string" ? `.${node.className.split(" ")[0]}` : ""} "${(node.textContent || "").trim().slice(0, 20)}"`;
    const nodes = [...document.querySelectorAll(selector)].map((node) => ({ node, box: shown(node) })).filter((x) => x.box);
    for (let i = 0; i < nodes.length; i += 1)
      for (let j = i + 1; j < nodes.length; j += 1) {
        const a = nodes[i];
        const b = nodes[j];
        if (a.node.contains(b.node) || b.node.contains(a.node)) continue;
        const x = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
        const y = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
        if (x > 1 && y > 1) problems.push(`${name(a.node)} overlaps ${name(b.node)}`);
      }
    for (const panel of document.querySelectorAll("#app .panel, #app .topbar"))
      if (!panel.closest("[hidden]") && panel.scrollWidth > panel.clientWidth + 1)
        problems.push(`${name(panel)} is wider than its box (${panel.scrollWidth} > ${panel.clientWidth})`);
    return problems;
  });
}

// Writes a screenshot of the whole page under the build folder.
export async function screenshot(page, name) {
  mkdirSync(OUT, { recursive: true });
  await page.screenshot({ path: join(OUT, `${name}.png`), fullPage: true });
}

// Pretends the window was hidden (minimised) or shown again.
export async function setHidden(page, hidden) {
  await page.evaluate((value) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (value ? "hidden" : "visible") });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}
