// The DubLoom page. Everything it knows comes from the desktop client's commands
// (window.dubloom.api.<command>(...)), each answering an envelope; see js/bridge.js.
import { NOT_CONNECTED, connected, run } from "./js/bridge.js";
import { createDashboard } from "./js/dashboard.js";
import { $ } from "./js/format.js";
import { createPayment } from "./js/payment.js";
import { pointsText } from "./js/records.js";
import { createSignin } from "./js/signin.js";
import { createTask } from "./js/task.js";

const VIEWS = ["loading", "signin", "dashboard", "payment", "task"];

const state = { view: "loading", profile: null, languages: [], workflow: null, captchaAppId: "" };

// The banner above the views: "success", "warning" or "error", each drawn its own way.
const NOTICE_KINDS = ["success", "warning", "error"];
// Failures that pass by themselves (the page reads again) are warnings; the rest are errors.
const WARNING_CODES = new Set(["NETWORK_ERROR", "PAYMENT_NETWORK_ERROR"]);

function notify(message, hintText = "", kind = "error") {
  const notice = $("notice");
  notice.textContent = message ? (hintText ? `${message} ${hintText}` : message) : "";
  notice.hidden = !message;
  const shown = NOTICE_KINDS.includes(kind) ? kind : "error";
  for (const name of NOTICE_KINDS) notice.classList.toggle(`notice-${name}`, name === shown);
  notice.setAttribute("role", shown === "success" ? "status" : "alert");
}

function setProfile(profile) {
  if (!profile || typeof profile !== "object") return;
  state.profile = profile;
  $("account-name").textContent = profile.nickname || "";
  const points = $("account-points");
  points.textContent = pointsText(profile);
  points.classList.toggle("unlimited", profile.is_unlimited === true);
}

const app = {
  notify,
  setProfile,
  profile: () => state.profile,
  languages: () => state.languages,
  captchaAppId: () => state.captchaAppId,
  current: () => state.view,
  setCatalogue(languages, workflow) {
    state.languages = languages && Array.isArray(languages.items) ? languages.items : [];
    state.workflow = workflow;
  },
  // A failed command: an expired sign-in goes back to the sign-in, anything else is shown.
  failed(error, hintText = "") {
    if (error.code === "UNAUTHORIZED") {
      show("signin");
      notify(error.message === "请先登录" ? "登录已失效，请重新登录" : error.message);
      return;
    }
    notify(error.message, hintText, WARNING_CODES.has(error.code) ? "warning" : "error");
  },
  async signedIn(profile) {
    setProfile(profile);
    await showDashboard("", true);
  },
  showDashboard: (message, kind) => showDashboard(message, false, kind),
  openTask(id) {
    notify("");
    show("task");
    task.open(id);
  },
};

const signin = createSignin(app);
const dashboard = createDashboard(app);
const payment = createPayment(app);
const task = createTask(app);
const leaving = { signin, payment, task, dashboard };
const entering = { signin, payment, dashboard };

function show(view) {
  if (state.view !== view && leaving[state.view]) leaving[state.view].leave();
  const changed = state.view !== view;
  state.view = view;
  for (const id of VIEWS) $(id).hidden = id !== view;
  $("account").hidden = !["dashboard", "payment", "task"].includes(view);
  if (changed) {
    const heading = $(view).querySelector("h2[tabindex='-1']");
    if (heading) heading.focus({ preventScroll: true });
    window.scrollTo(0, 0);
    if (entering[view]) entering[view].enter();
  }
}

// Reads the dashboard and shows it. A failed read stays where the user is, unless they come
// from the start or a sign-in: then the dashboard shows with the failure and its refresh button.
async function showDashboard(message = "", arriving = false, kind = "error") {
  notify(message, "", kind);
  const failure = await dashboard.reload();
  if (!failure || (arriving && failure.code !== "UNAUTHORIZED")) show("dashboard");
}

async function logout() {
  notify("");
  try {
    await run("logout");
    state.profile = null;
    show("signin");
  } catch (error) {
    app.failed(error);
  }
}

async function start() {
  if (!connected()) {
    $("loading-detail").textContent = `${NOT_CONNECTED}，请通过 DubLoom 程序打开此页面`;
    return;
  }
  try {
    const boot = await run("bootstrap");
    state.captchaAppId = boot.captcha_app_id;
    if (boot.authenticated === true) await showDashboard("", true);
    else show("signin");
  } catch (error) {
    show("signin");
    notify(error.message);
  }
  if (state.view === "loading") show("signin");
}

function wire() {
  signin.wire();
  dashboard.wire();
  payment.wire();
  task.wire();
  $("logout").addEventListener("click", logout);
  $("buy-points").addEventListener("click", () => {
    notify("");
    show("payment");
  });
  start();
}

wire();
