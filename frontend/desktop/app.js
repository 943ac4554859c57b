// The DubLoom page: sign-in and dashboard. Everything it knows comes from the desktop
// client's commands (window.dubloom.api.<command>(...)); every command answers an envelope
// {"ok": true, "data": ...} or {"ok": false, "code": ..., "message": ...}.
(() => {
  "use strict";

  const $ = (id) => document.getElementById(id);
  const state = { page: 1, polling: null, captchaAppId: "" };

  const api = () => (window.dubloom && window.dubloom.api) || null;

  // Runs a command; resolves with its data, or rejects with the envelope's message.
  async function run(command, ...args) {
    const client = api();
    if (!client || typeof client[command] !== "function") throw new Error("未连接到桌面客户端");
    let envelope;
    try {
      envelope = await client[command](...args);
    } catch (error) {
      throw new Error("操作未完成，请刷新服务端状态后重试");
    }
    if (!envelope || envelope.ok !== true) {
      const failure = new Error((envelope && envelope.message) || "操作未完成，请刷新服务端状态后重试");
      failure.code = envelope && envelope.code;
      throw failure;
    }
    return envelope.data;
  }

  function notify(message) {
    const notice = $("notice");
    notice.textContent = message || "";
    notice.hidden = !message;
  }

  function show(view) {
    for (const id of ["loading", "signin", "dashboard"]) $(id).hidden = id !== view;
    $("account").hidden = view !== "dashboard";
  }

  function stopPolling() {
    if (state.polling) clearInterval(state.polling);
    state.polling = null;
  }

  // ---- start ----------------------------------------------------------------------------

  async function start() {
    try {
      const boot = await run("bootstrap");
      state.captchaAppId = (boot && boot.captcha_app_id) || "";
      if (boot && boot.authenticated) await loadDashboard();
      else showSignin();
    } catch (error) {
      show("signin");
      notify(error.message);
    }
  }

  // ---- sign-in --------------------------------------------------------------------------

  function showSignin() {
    stopPolling();
    show("signin");
  }

  function selectTab(name) {
    for (const tab of document.querySelectorAll(".tab")) tab.classList.toggle("active", tab.dataset.tab === name);
    $("tab-qr").hidden = name !== "qr";
    $("tab-sms").hidden = name !== "sms";
    if (name !== "qr") stopPolling();
  }

  async function startQr() {
    notify("");
    stopPolling();
    const box = $("qr-box");
    try {
      const data = await run("qr_login");
      box.replaceChildren();
      const link = document.createElement("a");
      link.href = data.url;
      link.textContent = "在手机上打开此链接完成登录";
      link.rel = "noreferrer";
      box.append(link);
      $("qr-status").textContent = "等待扫码确认…";
      state.polling = setInterval(pollQr, 2000);
    } catch (error) {
      $("qr-status").textContent = "";
      notify(error.message);
    }
  }

  async function pollQr() {
    try {
      const data = await run("poll_login");
      if (data && data.waiting === false) {
        stopPolling();
        $("qr-status").textContent = "";
        await loadDashboard();
      }
    } catch (error) {
      notify(error.message);
    }
  }

  // The captcha widget of the SMS sign-in, when the page has one loaded.
  function captcha() {
    return new Promise((resolve) => {
      if (typeof window.TencentCaptcha !== "function" || !state.captchaAppId) {
        resolve({ ticket: "", randstr: "" });
        return;
      }
      const widget = new window.TencentCaptcha(state.captchaAppId, (result) => {
        resolve(result && result.ret === 0 ? { ticket: result.ticket, randstr: result.randstr } : null);
      });
      widget.show();
    });
  }

  async function sendSms() {
    notify("");
    const phone = $("sms-phone").value.trim();
    if (!phone) {
      notify("请输入手机号");
      return;
    }
    const solved = await captcha();
    if (!solved) return;
    try {
      await run("send_sms", phone, solved.ticket, solved.randstr);
      notify("验证码已发送");
    } catch (error) {
      notify(error.message);
    }
  }

  async function smsLogin() {
    notify("");
    try {
      await run("sms_login", $("sms-phone").value.trim(), $("sms-code").value.trim());
      await loadDashboard();
    } catch (error) {
      notify(error.message);
    }
  }

  async function logout() {
    notify("");
    try {
      await run("logout");
      showSignin();
    } catch (error) {
      notify(error.message);
    }
  }

  // ---- dashboard ------------------------------------------------------------------------

  const text = (value) => (value === null || value === undefined ? "" : String(value));

  function listOf(value, keys) {
    if (Array.isArray(value)) return value;
    if (value && typeof value === "object")
      for (const key of keys) if (Array.isArray(value[key])) return value[key];
    return [];
  }

  function renderProfile(profile) {
    profile = profile || {};
    $("account-name").textContent = text(profile.nickname || profile.name || profile.phone || profile.user_id);
    const points = profile.is_unlimited ? "不限点数" : profile.points !== undefined ? `点数 ${text(profile.points)}` : "";
    $("account-points").textContent = points;
  }

  function renderTasks(tasks) {
    const rows = $("task-rows");
    rows.replaceChildren();
    const items = listOf(tasks, ["items", "tasks", "list", "data"]);
    for (const task of items) {
      const row = document.createElement("tr");
      const cells = [
        task.title || task.task_id || task.id,
        task.target_language,
        task.status || task.task_status,
        task.created_at || task.create_time,
      ];
      for (const value of cells) {
        const cell = document.createElement("td");
        cell.textContent = text(value);
        row.append(cell);
      }
      rows.append(row);
    }
    $("task-empty").hidden = items.length > 0;
    $("page-label").textContent = `第 ${state.page} 页`;
    $("page-prev").disabled = state.page <= 1;
  }

  function renderLanguages(languages) {
    const list = $("languages");
    list.replaceChildren();
    for (const language of listOf(languages, ["items", "languages", "list"])) {
      const item = document.createElement("li");
      if (language && typeof language === "object") {
        item.textContent = text(language.name || language.label || language.code);
        if (language.code) item.title = text(language.code);
      } else {
        item.textContent = text(language);
      }
      list.append(item);
    }
  }

  async function loadDashboard(page = state.page) {
    notify("");
    try {
      const data = await run("dashboard", page);
      state.page = page;
      renderProfile(data.profile);
      renderTasks(data.tasks);
      renderLanguages(data.languages);
      show("dashboard");
    } catch (error) {
      if (error.code === "UNAUTHORIZED") showSignin();
      notify(error.message);
    }
  }

  // ---- wiring ---------------------------------------------------------------------------

  function wire() {
    for (const tab of document.querySelectorAll(".tab")) tab.addEventListener("click", () => selectTab(tab.dataset.tab));
    $("qr-start").addEventListener("click", startQr);
    $("sms-send").addEventListener("click", sendSms);
    $("sms-login").addEventListener("click", smsLogin);
    $("logout").addEventListener("click", logout);
    $("refresh").addEventListener("click", () => loadDashboard(state.page));
    $("page-prev").addEventListener("click", () => state.page > 1 && loadDashboard(state.page - 1));
    $("page-next").addEventListener("click", () => loadDashboard(state.page + 1));
    start();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", wire);
  else wire();
})();
