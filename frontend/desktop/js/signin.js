// Sign-in: a QR code drawn from the qr_login link and polled while it is shown, or an SMS
// code after the captcha widget (loaded only when the user asks for a code).
import { run } from "./bridge.js";
import { $, busy, importAgain } from "./format.js";
import { Poller } from "./poller.js";

const QR_POLL_MS = 2000;
const CAPTCHA_SCRIPT = "https://turing.captcha.qcloud.com/TCaptcha.js";
const CAPTCHA_TIMEOUT_MS = 8000;
const SMS_RESEND_SECONDS = 60;

export function createSignin(app) {
  let tab = "qr";
  let captchaLoad = null;
  let resendTimer = null;
  let qrShown = false; // a code is on screen and still worth polling

  const qrPoller = new Poller(async () => {
    try {
      const data = await run("poll_login");
      if (data.waiting === false) {
        qrShown = false;
        $("qr-status").textContent = "登录成功";
        await app.signedIn(data.profile);
        return null;
      }
      return QR_POLL_MS;
    } catch (error) {
      // An expired or refused code: the user asks for a new one.
      qrShown = false;
      $("qr-status").textContent = `${error.message}。请点击“刷新二维码”重新获取`;
      $("qr-start").textContent = "刷新二维码";
      return null;
    }
  });

  async function drawQr(url) {
    const canvas = $("qr-canvas");
    let qrcode;
    try {
      qrcode = (await importAgain(new URL("../vendor/qrcode.mjs", import.meta.url))).default;
    } catch {
      throw new Error("二维码组件缺失，请重新安装客户端");
    }
    const code = qrcode(0, "M");
    code.addData(url);
    code.make();
    const count = code.getModuleCount();
    const quiet = 4;
    const cell = Math.max(2, Math.floor(200 / (count + quiet * 2)));
    const size = (count + quiet * 2) * cell;
    canvas.width = size;
    canvas.height = size;
    const context = canvas.getContext("2d");
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, size, size);
    context.fillStyle = "#000000";
    for (let row = 0; row < count; row += 1)
      for (let col = 0; col < count; col += 1)
        if (code.isDark(row, col)) context.fillRect((col + quiet) * cell, (row + quiet) * cell, cell, cell);
    canvas.hidden = false;
    $("qr-placeholder").hidden = true;
  }

  async function startQr() {
    app.notify("");
    qrPoller.stop();
    qrShown = false;
    await busy($("qr-start"), async () => {
      $("qr-status").textContent = "正在获取二维码…";
      try {
        const data = await run("qr_login");
        await drawQr(data.url);
        $("qr-status").textContent = "请使用手机扫描二维码，并在手机上确认登录";
        $("qr-start").textContent = "刷新二维码";
        qrShown = true;
        if (tab === "qr" && app.current() === "signin") qrPoller.start(QR_POLL_MS);
      } catch (error) {
        $("qr-status").textContent = "";
        app.notify(error.message);
      }
    });
  }

  function selectTab(name, focus = false) {
    tab = name;
    for (const node of document.querySelectorAll("#signin .tab")) {
      const selected = node.dataset.tab === name;
      node.classList.toggle("active", selected);
      node.setAttribute("aria-selected", String(selected));
      node.tabIndex = selected ? 0 : -1;
      if (selected && focus) node.focus();
    }
    $("tab-qr").hidden = name !== "qr";
    $("tab-sms").hidden = name !== "sms";
    if (name === "qr") {
      // Back to a code that is still shown: poll it again.
      if (qrShown && !qrPoller.active) qrPoller.start(0);
    } else {
      qrPoller.stop();
    }
  }

  // The captcha widget's script, loaded once, on first need.
  function loadCaptcha() {
    if (typeof window.TencentCaptcha === "function") return Promise.resolve();
    if (navigator.onLine === false) return Promise.reject(new Error("网络未连接，无法加载安全验证，请联网后重试"));
    if (captchaLoad) return captchaLoad;
    captchaLoad = new Promise((resolve, reject) => {
      const script = document.createElement("script");
      const fail = () => {
        clearTimeout(timer);
        script.remove();
        captchaLoad = null;
        reject(new Error("安全验证加载失败，请检查网络连接后重试"));
      };
      const timer = setTimeout(fail, CAPTCHA_TIMEOUT_MS);
      script.src = CAPTCHA_SCRIPT;
      script.async = true;
      script.onload = () => {
        clearTimeout(timer);
        if (typeof window.TencentCaptcha === "function") resolve();
        else fail();
      };
      script.onerror = fail;
      document.head.append(script);
    });
    return captchaLoad;
  }

  // Resolves with {ticket, randstr}, or null when the user closed the widget.
  async function solveCaptcha() {
    await loadCaptcha();
    return new Promise((resolve, reject) => {
      try {
        const widget = new window.TencentCaptcha(app.captchaAppId(), (result) => {
          if (result && result.ret === 0) resolve({ ticket: result.ticket, randstr: result.randstr });
          else resolve(null);
        });
        widget.show();
      } catch {
        reject(new Error("安全验证加载失败，请检查网络连接后重试"));
      }
    });
  }

  function countdown(seconds) {
    const send = $("sms-send");
    clearInterval(resendTimer);
    let left = seconds;
    send.disabled = true;
    send.textContent = `${left} 秒后重新获取`;
    resendTimer = setInterval(() => {
      left -= 1;
      if (left <= 0) {
        clearInterval(resendTimer);
        send.disabled = false;
        send.textContent = "获取验证码";
      } else {
        send.textContent = `${left} 秒后重新获取`;
      }
    }, 1000);
  }

  async function sendSms() {
    app.notify("");
    const phone = $("sms-phone").value.trim();
    if (!phone) {
      $("sms-status").textContent = "请输入手机号";
      $("sms-phone").focus();
      return;
    }
    const send = $("sms-send");
    if (send.disabled) return;
    send.disabled = true;
    $("sms-status").textContent = "正在进行安全验证…";
    try {
      const solved = await solveCaptcha();
      if (!solved) {
        $("sms-status").textContent = "已取消安全验证";
        send.disabled = false;
        return;
      }
      await run("send_sms", phone, solved.ticket, solved.randstr);
      $("sms-status").textContent = "验证码已发送，请查看手机短信";
      countdown(SMS_RESEND_SECONDS);
      $("sms-code").focus();
    } catch (error) {
      $("sms-status").textContent = error.message;
      send.disabled = false;
    }
  }

  async function smsLogin() {
    app.notify("");
    const phone = $("sms-phone").value.trim();
    const code = $("sms-code").value.trim();
    if (!phone || !code) {
      $("sms-status").textContent = !phone ? "请输入手机号" : "请输入短信验证码";
      return;
    }
    await busy($("sms-login"), async () => {
      try {
        const data = await run("sms_login", phone, code);
        await app.signedIn(data.profile);
      } catch (error) {
        $("sms-status").textContent = error.message;
      }
    });
  }

  function wire() {
    for (const node of document.querySelectorAll("#signin .tab")) {
      node.addEventListener("click", () => selectTab(node.dataset.tab));
      node.addEventListener("keydown", (event) => {
        if (event.key === "ArrowRight" || event.key === "ArrowLeft") {
          event.preventDefault();
          selectTab(tab === "qr" ? "sms" : "qr", true);
        }
      });
    }
    $("qr-start").addEventListener("click", startQr);
    $("sms-send").addEventListener("click", sendSms);
    $("sms-login").addEventListener("click", smsLogin);
    $("sms-code").addEventListener("keydown", (event) => {
      if (event.key === "Enter") smsLogin();
    });
  }

  return {
    wire,
    enter() {
      $("qr-canvas").hidden = true;
      $("qr-placeholder").hidden = false;
      $("qr-start").textContent = "获取登录二维码";
      selectTab("qr");
      startQr();
    },
    leave() {
      qrShown = false;
      qrPoller.stop();
    },
  };
}
