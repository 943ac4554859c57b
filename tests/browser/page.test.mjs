// The shipped page in headless Chromium against a scripted bridge: every screen a user sees,
// the commands each action sends, the failures the page handles, how often it polls, and the
// layout at the window's minimum size (1000×720). Screenshots go to the build folder.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import jsQR from "jsqr";
import { launch, layoutProblems, openPage, screenshot, servePage, setHidden } from "./harness.mjs";
import { GENERIC, LANGUAGES, MANIFEST, PROFILE, ScriptedBridge, TASK_ID, WORKFLOW, fail, steps, taskPage, taskStatus } from "./scripted_bridge.mjs";

let server;
let chromium;

before(async () => {
  server = await servePage();
  chromium = await launch();
});
after(async () => {
  await chromium?.close();
  await server?.close();
});

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
// Waits until test() holds (the page's calls arrive asynchronously).
async function until(test, ms = 5000) {
  const end = Date.now() + ms;
  while (!test()) {
    if (Date.now() > end) throw new Error(`not reached in ${ms} ms: ${test}`);
    await sleep(20);
  }
}
const text = (page, selector) => page.locator(selector).innerText();
const visible = (page, selector) => page.locator(selector).waitFor({ state: "visible" });

// Opens the page; checks at the end that the layout held and no script failed.
async function open(bridge, options) {
  const opened = await openPage(chromium.browser, server.origin, bridge, options);
  return opened;
}

async function shot(page, name) {
  const problems = await layoutProblems(page);
  await screenshot(page, name);
  assert.deepEqual(problems, [], `layout of ${name}`);
}

function signedOut(bridge) {
  return bridge.on("bootstrap", () => ({ authenticated: false, captcha_app_id: "190000001" }));
}

// Reads the QR code drawn on the canvas back into its text.
async function drawnQr(page) {
  const image = await page.evaluate(() => {
    const canvas = document.getElementById("qr-canvas");
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
    return { width: data.width, height: data.height, pixels: Array.from(data.data) };
  });
  const decoded = jsQR(Uint8ClampedArray.from(image.pixels), image.width, image.height);
  return decoded && decoded.data;
}

describe("start", () => {
  test("the page offers what the release self-check looks for", async () => {
    const bridge = new ScriptedBridge();
    const { page, context, errors } = await open(bridge);
    await visible(page, "#dashboard");
    const probe = await page.evaluate(() => {
      const link = document.querySelector('link[rel="stylesheet"]');
      return { title: document.title, text: document.getElementById("app").innerText,
        styled: Boolean(link && link.sheet && link.sheet.cssRules.length > 0) };
    });
    assert.match(probe.title, /DubLoom/);
    assert.match(probe.text, /视频译制工作台/);
    assert.equal(probe.styled, true);
    assert.deepEqual(bridge.calls.slice(0, 2).map((call) => call.command), ["bootstrap", "dashboard"]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("without the bridge the page says it is not connected", async () => {
    const { page, context } = await open(new ScriptedBridge(), { connectBridge: false });
    assert.match(await text(page, "#loading"), /未连接到桌面客户端/);
    await shot(page, "start-not-connected");
    await context.close();
  });

  test("a failed dashboard after start shows its message and a way to refresh", async () => {
    const bridge = new ScriptedBridge();
    let failing = true;
    const good = bridge.handlers.dashboard;
    bridge.on("dashboard", (...args) => {
      if (failing) throw fail("NETWORK_ERROR", "业务服务连接失败：https://127.0.0.1/v1/user/profile。请检查服务是否启动。");
      return good(...args);
    });
    const { page, context } = await open(bridge);
    await visible(page, "#notice");
    assert.match(await text(page, "#notice"), /业务服务连接失败/);
    assert.equal(await page.locator("#dashboard").isVisible(), true);
    failing = false;
    await page.click("#refresh");
    await page.locator("#task-rows tr").first().waitFor();
    await context.close();
  });
});

describe("sign-in", () => {
  test("the QR code is drawn from the qr_login link, polled while shown, and signs in", async () => {
    const url = "https://open.weixin.qq.com/connect/qrconnect?appid=wx123&state=login-7f3a";
    const bridge = signedOut(new ScriptedBridge());
    let waiting = true;
    bridge.on("qr_login", () => ({ url }));
    bridge.on("poll_login", () => (waiting ? { waiting: true } : { waiting: false, profile: PROFILE }));
    const { page, context, errors } = await open(bridge);
    await visible(page, "#qr-canvas");
    assert.equal(await drawnQr(page), url);
    assert.match(await text(page, "#qr-status"), /请使用手机扫描二维码/);
    await shot(page, "signin-qr");

    // About every 2 seconds while the code is on screen.
    await sleep(5000);
    const polls = bridge.calls_of("poll_login");
    assert.ok(polls.length >= 1 && polls.length <= 3, `${polls.length} polls in 5 s`);
    for (let i = 1; i < polls.length; i += 1) assert.ok(polls[i].at - polls[i - 1].at >= 1900);

    // Not while the SMS tab is shown, again once the code is back.
    await page.click("#tab-sms-button");
    const left = bridge.count("poll_login");
    await sleep(2500);
    assert.equal(bridge.count("poll_login"), left);
    await page.click("#tab-qr-button");
    await until(() => bridge.count("poll_login") === left + 1);

    // Not while the window is hidden.
    await setHidden(page, true);
    const hidden = bridge.count("poll_login");
    await sleep(2500);
    assert.equal(bridge.count("poll_login"), hidden);
    await setHidden(page, false);

    waiting = false;
    await visible(page, "#dashboard");
    assert.equal(await text(page, "#account-name"), "测试用户");
    const signedIn = bridge.count("poll_login");
    await sleep(2500);
    assert.equal(bridge.count("poll_login"), signedIn, "no polls after the sign-in");
    assert.deepEqual(errors, []);
    await context.close();
  });

  test("an expired QR code stops the polling and offers a new code", async () => {
    const bridge = signedOut(new ScriptedBridge());
    let n = 0;
    bridge.on("qr_login", () => ({ url: `https://login.example.com/qr/${++n}` }));
    bridge.on("poll_login", () => { throw fail("LOGIN_ERROR", "二维码已过期"); });
    const { page, context } = await open(bridge);
    await page.locator("#qr-status", { hasText: "二维码已过期" }).waitFor();
    await sleep(2500);
    assert.equal(bridge.count("poll_login"), 1);
    assert.equal(await text(page, "#qr-start"), "刷新二维码");
    await page.click("#qr-start");
    await page.locator("#qr-status", { hasText: "请使用手机扫描二维码" }).waitFor();
    assert.equal(await drawnQr(page), "https://login.example.com/qr/2");
    await context.close();
  });

  test("a QR link the client refuses shows the envelope's message", async () => {
    const bridge = signedOut(new ScriptedBridge());
    bridge.on("qr_login", () => { throw fail("CLIENT_ERROR", "登录二维码暂不可用"); });
    const { page, context } = await open(bridge);
    await page.locator("#notice", { hasText: "登录二维码暂不可用" }).waitFor();
    assert.equal(await page.locator("#qr-canvas").isVisible(), false);
    assert.equal(bridge.count("poll_login"), 0);
    await context.close();
  });

  test("SMS sign-in loads the captcha widget only when a code is asked for", async () => {
    const bridge = signedOut(new ScriptedBridge());
    bridge.on("send_sms", () => ({}));
    bridge.on("sms_login", () => ({ waiting: false, profile: PROFILE }));
    const captchaRequests = [];
    const { page, context } = await open(bridge, {
      before: (page) => page.route("https://turing.captcha.qcloud.com/**", (route) => {
        captchaRequests.push(route.request().url());
        route.fulfill({ contentType: "text/javascript", body: `window.TencentCaptcha = function (appId, callback) {
          window.__captchaAppId = appId;
          this.show = () => setTimeout(() => callback({ ret: 0, ticket: "t-123", randstr: "@r9" }), 10);
        };` });
      }),
    });
    await visible(page, "#qr-canvas");
    await page.click("#tab-sms-button");
    assert.equal(captchaRequests.length, 0, "not loaded before it is needed");
    await page.click("#sms-send");
    assert.match(await text(page, "#sms-status"), /请输入手机号/);
    await page.fill("#sms-phone", "13800000000");
    await page.click("#sms-send");
    await page.locator("#sms-status", { hasText: "验证码已发送" }).waitFor();
    assert.equal(captchaRequests.length, 1);
    assert.equal(await page.evaluate(() => window.__captchaAppId), "190000001");
    assert.deepEqual(bridge.calls_of("send_sms")[0].args, ["13800000000", "t-123", "@r9"]);
    assert.match(await text(page, "#sms-send"), /秒后重新获取/);
    assert.equal(await page.locator("#sms-send").isDisabled(), true);
    await page.fill("#sms-code", "123456");
    await shot(page, "signin-sms");
    await page.click("#sms-login");
    await visible(page, "#dashboard");
    assert.deepEqual(bridge.calls_of("sms_login")[0].args, ["13800000000", "123456"]);
    await context.close();
  });

  test("offline the captcha widget says so at once", async () => {
    for (const way of ["offline", "blocked"]) {
      const bridge = signedOut(new ScriptedBridge());
      const { page, context } = await open(bridge, {
        before: (page) => page.route("https://turing.captcha.qcloud.com/**", (route) => route.abort("internetdisconnected")),
      });
      await visible(page, "#qr-canvas");
      await page.click("#tab-sms-button");
      await page.fill("#sms-phone", "13800000000");
      if (way === "offline") await context.setOffline(true);
      const started = Date.now();
      await page.click("#sms-send");
      await page.locator("#sms-status", { hasText: way === "offline" ? "网络未连接" : "安全验证加载失败" }).waitFor({ timeout: 3000 });
      assert.ok(Date.now() - started < 3000, way);
      assert.equal(await page.locator("#sms-send").isDisabled(), false, "the user can try again");
      assert.equal(bridge.count("send_sms"), 0);
      await context.close();
    }
  });

  test("a refused SMS sign-in shows the message and stays on the sign-in", async () => {
    const bridge = signedOut(new ScriptedBridge());
    bridge.on("sms_login", () => { throw fail("CLIENT_ERROR", "验证码登录失败"); });
    const { page, context } = await open(bridge);
    await page.click("#tab-sms-button");
    await page.fill("#sms-phone", "13800000000");
    await page.fill("#sms-code", "000000");
    await page.press("#sms-code", "Enter");
    await page.locator("#sms-status", { hasText: "验证码登录失败" }).waitFor();
    assert.equal(await page.locator("#signin").isVisible(), true);
    await context.close();
  });

  test("the keyboard reaches every control in order, arrows switch the tabs", async () => {
    const bridge = signedOut(new ScriptedBridge());
    const { page, context } = await open(bridge);
    await visible(page, "#qr-canvas");
    const focused = () => page.evaluate(() => document.activeElement.id);
    assert.equal(await focused(), "signin-title");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "tab-qr-button");
    await page.keyboard.press("ArrowRight");
    assert.equal(await focused(), "tab-sms-button");
    assert.equal(await page.locator("#tab-sms").isVisible(), true);
    const order = [];
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press("Tab");
      order.push(await focused());
    }
    assert.deepEqual(order, ["sms-phone", "sms-code", "sms-send", "sms-login"]);
    await context.close();
  });
});

describe("dashboard", () => {
  test("account, price per minute and the task list page by page, never past the last", async () => {
    const bridge = new ScriptedBridge();
    const { page, context } = await open(bridge);
    await page.locator("#task-rows tr").first().waitFor();
    assert.equal(await text(page, "#account-points"), "120 点");
    assert.match(await text(page, "#price"), /每分钟 10 点/);
    assert.equal(await page.locator("#task-rows tr").count(), 10);
    assert.deepEqual(await page.locator("#task-rows tr:first-child td").allInnerTexts(),
      ["访谈节目第1集.mp4", "英语", "已完成", "1分00秒", "2026-12-21 08:00"]);
    assert.equal(await text(page, "#page-label"), "第 1 页");
    assert.equal(await page.locator("#page-prev").isDisabled(), true);
    await shot(page, "dashboard");
    await page.click("#page-next");
    await page.locator("#page-label", { hasText: "第 2 页" }).waitFor();
    await page.click("#page-next");
    await page.locator("#page-label", { hasText: "第 3 页" }).waitFor();
    assert.equal(await page.locator("#task-rows tr").count(), 3);
    assert.equal(await page.locator("#page-next").isDisabled(), true);
    assert.deepEqual(bridge.calls_of("dashboard").map((call) => call.args), [[1], [2], [3]]);
    await page.click("#page-prev");
    await page.locator("#page-label", { hasText: "第 2 页" }).waitFor();
    await context.close();
  });

  test("an unlimited account is marked, an empty list says so", async () => {
    const bridge = new ScriptedBridge();
    bridge.on("dashboard", () => ({ profile: { ...PROFILE, is_unlimited: true, points: 0 }, tasks: taskPage(1, 0),
      workflow: WORKFLOW, languages: LANGUAGES }));
    const { page, context } = await open(bridge);
    await visible(page, "#task-empty");
    assert.equal(await text(page, "#account-points"), "不限点数");
    assert.equal(await page.locator("#page-next").isDisabled(), true);
    await shot(page, "dashboard-empty-unlimited");
    await context.close();
  });

  test("an expired sign-in returns to the sign-in with its message", async () => {
    const bridge = new ScriptedBridge();
    bridge.on("dashboard", () => { throw fail("UNAUTHORIZED", "登录已过期"); });
    const { page, context } = await open(bridge);
    await visible(page, "#signin");
    assert.match(await text(page, "#notice"), /登录已过期/);
    assert.equal(await page.locator("#account").isVisible(), false);
    await context.close();
  });

  test("sign-out returns to the sign-in; a refused sign-out keeps the user in", async () => {
    const bridge = new ScriptedBridge();
    bridge.on("logout", () => { throw fail("CLIENT_ERROR", "请等待本地文件处理完成后退出登录"); });
    const { page, context } = await open(bridge);
    await visible(page, "#dashboard");
    await page.click("#logout");
    await page.locator("#notice", { hasText: "请等待本地文件处理完成后退出登录" }).waitFor();
    assert.equal(await page.locator("#dashboard").isVisible(), true);
    bridge.on("logout", () => null);
    await page.click("#logout");
    await visible(page, "#signin");
    await context.close();
  });
});

describe("new task", () => {
  test("choose a video, see its facts, pick the language, create: the task opens", async () => {
    const bridge = new ScriptedBridge();
    const selection = { handle: "5b3c1f44-2f0e-4d55-9a4e-0c1d2e3f4a5b", title: "采访.mov", duration: 125.4, bytes: 12897484 };
    let cancel = true;
    bridge.on("select_video", () => (cancel ? null : selection));
    bridge.on("create_task", () => ({ title: "采访.mov" }));
    bridge.on("task", () => taskStatus({ statuses: { "audio-prepare": 1 },
      job: { running: true, message: "正在分离视频与音频", progress: 12, error: null } }));
    const { page, context } = await open(bridge);
    await visible(page, "#dashboard");
    assert.equal(await text(page, "#create-hint"), "请先选择视频和目标语言", "why the button is greyed out");
    assert.equal(await page.locator("#create-cost").isVisible(), false);
    await page.click("#create-choose");
    await sleep(200);
    assert.equal(await page.locator("#create-video").isVisible(), false, "a cancelled dialog changes nothing");
    cancel = false;
    await page.click("#create-choose");
    await visible(page, "#create-video");
    assert.equal(await text(page, "#create-video-title"), "采访.mov");
    assert.equal(await text(page, "#create-video-duration"), "2分05秒");
    assert.equal(await text(page, "#create-video-size"), "12.3 MB");
    assert.equal(await page.locator("#create-submit").isDisabled(), true, "no language yet");
    assert.equal(await text(page, "#create-hint"), "请选择目标语言");
    // 125.4 s: three started minutes at 10 points.
    assert.equal(await text(page, "#create-cost-estimate"), "预计消耗约 30 点");
    assert.match(await text(page, "#create-cost-balance"), /当前余额 120 点.*约剩 90 点/);
    await page.selectOption("#create-language", "ja");
    assert.equal(await text(page, "#create-hint"), "");
    await shot(page, "dashboard-new-task");
    await page.click("#create-submit");
    await visible(page, "#task");
    const [handle, taskId, language] = bridge.calls_of("create_task")[0].args;
    assert.equal(handle, selection.handle);
    assert.match(taskId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(language, "ja");
    await page.locator("#job-message", { hasText: "正在分离视频与音频" }).waitFor();
    assert.equal(bridge.calls.find((call) => call.command === "task" && call.at >= bridge.calls_of("create_task")[0].at).args[0], taskId);
    await context.close();
  });

  test("the cost against the balance: short of points, unlimited", async () => {
    const cases = [
      { profile: { ...PROFILE, points: 20 }, seconds: 150, balance: /当前余额 20 点，还差约 10 点：请先购买点数/, short: true, shot: "dashboard-cost-short" },
      { profile: { ...PROFILE, points: 0, is_unlimited: true }, seconds: 3600, balance: /^当前账户不限点数/, short: false },
      { profile: PROFILE, seconds: 0.4, balance: /约剩 110 点/, short: false },
    ];
    for (const item of cases) {
      const bridge = new ScriptedBridge();
      bridge.on("dashboard", () => ({ profile: item.profile, tasks: taskPage(1, 0), workflow: WORKFLOW, languages: LANGUAGES }));
      bridge.on("select_video", () => ({ handle: "5b3c1f44-2f0e-4d55-9a4e-0c1d2e3f4a5b", title: "a.mp4", duration: item.seconds, bytes: 2048 }));
      const { page, context } = await open(bridge);
      await visible(page, "#dashboard");
      await page.click("#create-choose");
      await visible(page, "#create-cost");
      assert.equal(await text(page, "#create-cost-estimate"), `预计消耗约 ${Math.max(1, Math.ceil(item.seconds / 60)) * 10} 点`);
      assert.match(await text(page, "#create-cost-balance"), item.balance);
      assert.equal(await page.locator("#create-cost.short").count(), item.short ? 1 : 0);
      if (item.shot) await shot(page, item.shot);
      await context.close();
    }
  });

  test("a refused video or creation shows the envelope's message", async () => {
    const bridge = new ScriptedBridge();
    bridge.on("select_video", () => { throw fail("CLIENT_ERROR", "视频必须同时包含画面和音轨"); });
    const { page, context } = await open(bridge);
    await visible(page, "#dashboard");
    await page.click("#create-choose");
    await page.locator("#notice", { hasText: "视频必须同时包含画面和音轨" }).waitFor();
    bridge.on("select_video", () => ({ handle: "5b3c1f44-2f0e-4d55-9a4e-0c1d2e3f4a5b", title: "a.mp4", duration: 10, bytes: 2048 }));
    bridge.on("create_task", () => { throw fail("CLIENT_ERROR", "请重新选择视频"); });
    await page.click("#create-choose");
    await page.selectOption("#create-language", "en");
    await page.click("#create-submit");
    await page.locator("#notice.notice-error", { hasText: "请重新选择视频" }).waitFor();
    assert.equal(await page.locator("#dashboard").isVisible(), true);
    await shot(page, "banner-error");
    await context.close();
  });
});

describe("points purchase", () => {
  test("packages with their reason, the order's code and deadline, polled until paid", async () => {
    const bridge = new ScriptedBridge();
    const goods = [
      { goods_id: "g-100", points: 100, is_unlimited: false, amount: 990, available: true, reason: "" },
      { goods_id: "g-500", points: 500, is_unlimited: false, amount: 4500, available: false, reason: "商品积分配置不一致，请联系管理员" },
      { goods_id: "g-ever", points: 0, is_unlimited: true, amount: 29900, available: true, reason: "" },
    ];
    bridge.on("payment_catalog", () => ({ profile: PROFILE, goods, points_per_minute: 10 }));
    const png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
    bridge.on("create_payment", (id) => ({ sn: "SN20261221001", qr_code: png, pay_end_time: "2026-12-21 12:00:00",
      expires_at: Date.now() / 1000 + 125, goods: goods.find((g) => g.goods_id === id), paid: false }));
    let paid = false;
    bridge.on("payment_status", (sn) => ({ sn, paid, profile: paid ? { ...PROFILE, points: 220 } : null, profile_error: "" }));
    const { page, context } = await open(bridge);
    await visible(page, "#dashboard");
    await page.click("#buy-points");
    await page.locator(".goods-card").first().waitFor();
    assert.equal(await page.locator(".goods-card").count(), 3);
    const unavailable = page.locator(".goods-card.unavailable");
    assert.match(await unavailable.innerText(), /商品积分配置不一致，请联系管理员/);
    assert.equal(await unavailable.locator("button").isDisabled(), true);
    assert.match(await text(page, "#payment-price"), /每分钟 10 点/);
    await shot(page, "payment-packages");

    await page.locator(".goods-card").first().locator("button").click();
    await visible(page, "#order");
    assert.deepEqual(bridge.calls_of("create_payment")[0].args, ["g-100"]);
    assert.equal(await page.locator("#order-qr").getAttribute("src"), png);
    const secondsLeft = async () => {
      const [, m, sec] = (await text(page, "#order-deadline")).match(/请在 (\d+):(\d\d) 内完成支付/);
      return Number(m) * 60 + Number(sec);
    };
    const first = await secondsLeft();
    assert.ok(first >= 120 && first <= 125, `${first} s left`);
    await sleep(2100);
    const later = await secondsLeft();
    assert.ok(later < first && later >= first - 3, `${first} s, then ${later} s`);
    await shot(page, "payment-order");

    await sleep(3200);
    assert.ok(bridge.count("payment_status") >= 1);
    assert.deepEqual(bridge.calls_of("payment_status")[0].args, ["SN20261221001"]);
    paid = true;
    await page.locator("#order-status", { hasText: "支付成功" }).waitFor({ timeout: 5000 });
    assert.equal(await text(page, "#account-points"), "220 点");
    const polls = bridge.count("payment_status");
    await sleep(3500);
    assert.equal(bridge.count("payment_status"), polls, "no polls after the payment");
    await shot(page, "payment-paid");

    // Leaving the view stops a pending order's polling.
    paid = false;
    await page.locator(".goods-card").first().locator("button").click();
    await page.locator("#order-status", { hasText: "请使用手机扫码支付" }).waitFor();
    await page.click("#payment-back");
    await visible(page, "#dashboard");
    const left = bridge.count("payment_status");
    await sleep(3500);
    assert.equal(bridge.count("payment_status"), left);
    await context.close();
  });

  test("an order past its deadline says so and is no longer polled", async () => {
    const bridge = new ScriptedBridge();
    const goods = [{ goods_id: "g-100", points: 100, is_unlimited: false, amount: 990, available: true, reason: "" }];
    bridge.on("payment_catalog", () => ({ profile: PROFILE, goods, points_per_minute: 10 }));
    bridge.on("create_payment", () => ({ sn: "SN2", qr_code: "data:image/png;base64,AAAA", pay_end_time: "2026-12-21 12:00:00",
      expires_at: Date.now() / 1000 + 1.5, goods: goods[0], paid: false }));
    bridge.on("payment_status", (sn) => ({ sn, paid: false, profile: null, profile_error: "" }));
    const { page, context } = await open(bridge);
    await visible(page, "#dashboard");
    await page.click("#buy-points");
    await page.locator(".goods-card button").click();
    await page.locator("#order-deadline", { hasText: "订单已过期，请重新选择套餐下单" }).waitFor({ timeout: 4000 });
    const polls = bridge.count("payment_status");
    await sleep(3500);
    assert.equal(bridge.count("payment_status"), polls);
    await context.close();
  });

  test("an unlimited account buys nothing; a refused order shows its message", async () => {
    const bridge = new ScriptedBridge();
    const goods = [{ goods_id: "g-100", points: 100, is_unlimited: false, amount: 990, available: true, reason: "" }];
    bridge.on("payment_catalog", () => ({ profile: { ...PROFILE, is_unlimited: true }, goods, points_per_minute: 10 }));
    const { page, context } = await open(bridge);
    await visible(page, "#dashboard");
    await page.click("#buy-points");
    await page.locator(".goods-card").first().waitFor();
    assert.match(await text(page, "#goods"), /当前账户已永久免扣积分/);
    assert.equal(await page.locator(".goods-card button").isDisabled(), true);

    bridge.on("payment_catalog", () => ({ profile: PROFILE, goods, points_per_minute: 10 }));
    bridge.on("create_payment", () => { throw fail("PAYMENT_NETWORK_ERROR", "下单响应未收到，订单可能已创建。请勿重复支付，稍后再试。"); });
    await page.click("#payment-back");
    await page.click("#buy-points");
    await page.locator(".goods-card button:not([disabled])").click();
    await page.locator("#notice", { hasText: "请勿重复支付" }).waitFor();
    assert.equal(await page.locator("#order").isVisible(), false);
    await context.close();
  });
});

describe("following a task", () => {
  // Opens TASK_ID from the list with the given status source (installed once the list has
  // read its row's stage, so that the source sees only the task view's reads).
  async function openTask(bridge, status) {
    bridge.on("dashboard", () => ({ profile: PROFILE, workflow: WORKFLOW, languages: LANGUAGES,
      tasks: { items: [{ task_id: TASK_ID, title: "访谈节目第1集.mp4", target_language: "en" }], page: 1, page_size: 10, total: 1 } }));
    bridge.on("task", () => taskStatus());
    const opened = await open(bridge);
    await opened.page.locator("#task-rows .stage").waitFor();
    bridge.on("task", status);
    await opened.page.locator("#task-rows button").first().click();
    await visible(opened.page, "#task");
    await opened.page.locator("#steps li").first().waitFor();
    return opened;
  }

  test("steps in the cloud's order, the job's progress, polled every 2 s while it runs and slower after", async () => {
    const bridge = new ScriptedBridge();
    let progress = 40;
    let running = true;
    const { page, context } = await openTask(bridge, () => taskStatus({
      statuses: { "audio-prepare": 2, "audio-separation": 1 },
      job: running ? { running: true, message: "正在分离人声", progress: (progress += 5), error: null }
        : { running: false, message: "本地人声分离完成，两条音轨已同步服务端", progress: 100, error: null },
      automation: { enabled: !running ? false : true, running, message: running ? "自动执行中" : "" },
      recovery: { version: 1, duration: 30, silence_seconds: 2.5, intervals: [{ start: 3, end: 4.5 }, { start: 20, end: 21 }] },
    }));
    const names = await page.locator("#steps .step-name").allInnerTexts();
    assert.deepEqual(names, ["音频准备", "人声分离", "语音识别", "翻译", "语音合成", "字幕对齐与时间规划", "视频合成"]);
    const chips = await page.locator("#steps .chip").allInnerTexts();
    assert.deepEqual(chips, ["已完成", "进行中", "未开始", "未开始", "未开始", "未开始", "未开始"]);
    assert.equal(await text(page, "#job-message"), "正在分离人声");
    assert.equal(await text(page, "#job-percent"), "45%");
    assert.equal(await text(page, "#auto-state"), "自动执行中：每一步完成后自动开始下一步");
    assert.equal(await page.locator("#auto-message").isVisible(), false, "said once, not twice");
    assert.equal(await page.locator("#job-progress").getAttribute("aria-valuenow"), "45");
    assert.match(await text(page, "#recovery-summary"), /2 处共 2.5 秒/);
    assert.equal(await page.locator("#recovery-bar .silence").count(), 2);
    const silence = await page.locator("#recovery-bar .silence").first().evaluate((node) => node.style.left);
    assert.equal(silence, "10%");
    await shot(page, "task-running");

    const before = bridge.count("task");
    await sleep(4300);
    const during = bridge.calls_of("task").slice(before - 1);
    assert.ok(during.length >= 2 && during.length <= 4, `${during.length} reads`);
    for (let i = 1; i < during.length; i += 1) {
      const gap = during[i].at - during[i - 1].at;
      assert.ok(gap >= 1900 && gap < 4000, `gap ${gap} ms`);
    }
    await page.locator("#job-percent", { hasText: /^(5\d|6\d)%$/ }).waitFor();

    // The job ends and automation is off: the next read is 15 s away.
    running = false;
    await page.locator("#job-message", { hasText: /^人声分离完成$/ }).waitFor({ timeout: 3000 });
    const idle = bridge.count("task");
    await sleep(3000);
    assert.equal(bridge.count("task"), idle);

    // Hidden: no reads; shown again: one read at once.
    await setHidden(page, true);
    await sleep(300);
    assert.equal(bridge.count("task"), idle);
    await setHidden(page, false);
    await until(() => bridge.count("task") === idle + 1);

    // Leaving the task stops its reads.
    await page.click("#task-back");
    await visible(page, "#dashboard");
    const left = bridge.count("task");
    await sleep(2500);
    assert.equal(bridge.count("task"), left);
    await context.close();
  });

  test("while the window is hidden a running job is not polled", async () => {
    const bridge = new ScriptedBridge();
    const { page, context } = await openTask(bridge, () => taskStatus({ statuses: { "audio-prepare": 1 },
      job: { running: true, message: "正在上传原始音频", progress: null, error: null } }));
    assert.equal(await page.locator("#job-progress.indeterminate").isVisible(), true, "no percentage: an indeterminate bar");
    await setHidden(page, true);
    const hidden = bridge.count("task");
    await sleep(4500);
    assert.equal(bridge.count("task"), hidden);
    await context.close();
  });

  test("a failed status read shows its message and what to do, and clears once a read succeeds", async () => {
    const bridge = new ScriptedBridge();
    let reads = 0;
    const { page, context } = await openTask(bridge, () => {
      reads += 1;
      if (reads === 2) throw fail("NETWORK_ERROR", "业务服务连接失败：https://127.0.0.1/v1/tasks/x。请检查服务是否启动。");
      return taskStatus({ statuses: { "audio-prepare": 1 }, job: { running: true, message: "正在上传无声视频", progress: null, error: null } });
    });
    await page.locator("#notice.notice-warning", { hasText: "业务服务连接失败" }).waitFor({ timeout: 5000 });
    assert.match(await text(page, "#notice"), /请检查网络连接和服务地址/);
    await shot(page, "banner-warning");
    assert.equal(await page.locator("#task").isVisible(), true);
    await page.locator("#notice").waitFor({ state: "hidden", timeout: 15000 });
    assert.equal(await text(page, "#job-message"), "正在上传无声视频");
    await context.close();
  });

  test("automation pauses and resumes; a language waits to be chosen", async () => {
    const bridge = new ScriptedBridge();
    let enabled = true;
    bridge.on("toggle_auto", () => {
      enabled = !enabled;
      return { enabled, running: enabled, message: enabled ? "" : "已暂停，当前步骤完成后不再启动下一步" };
    });
    bridge.on("set_language", () => ({}));
    const { page, context } = await openTask(bridge, () => taskStatus({ statuses: { "audio-prepare": 2, "audio-separation": 2, recognition: 2 },
      targetLanguage: "",
      automation: { enabled, running: enabled, message: enabled ? "等待选择目标语言" : "已暂停，当前步骤完成后不再启动下一步" } }));
    assert.match(await text(page, "#auto-state"), /^等待选择目标语言/);
    assert.equal(await text(page, "#auto-toggle"), "暂停自动执行");
    assert.equal(await page.locator("#task-language-edit").isVisible(), true);
    await shot(page, "task-waiting-language");
    await page.selectOption("#task-language", "ko");
    await page.click("#task-language-save");
    await until(() => bridge.count("set_language") > 0);
    assert.deepEqual(bridge.calls_of("set_language")[0].args, [TASK_ID, "ko"]);
    await page.click("#auto-toggle");
    await page.locator("#auto-toggle", { hasText: "继续自动执行" }).waitFor();
    assert.equal(await text(page, "#auto-state"), "已暂停，当前步骤完成后不再启动下一步");
    assert.deepEqual(bridge.calls_of("toggle_auto")[0].args, [TASK_ID]);
    // Paused, the next step can be started by hand.
    bridge.on("start_step", () => ({}));
    await page.locator("li[data-endpoint=translation] button", { hasText: "开始此步骤" }).click();
    await until(() => bridge.count("start_step") > 0);
    assert.deepEqual(bridge.calls_of("start_step")[0].args, [TASK_ID, steps()[3].child_id]);
    await page.click("#auto-toggle");
    await page.locator("#auto-toggle", { hasText: "暂停自动执行" }).waitFor();
    await context.close();
  });

  test("a failed local job: its message, what to do next, and a retry", async () => {
    const bridge = new ScriptedBridge();
    let failed = true;
    bridge.on("restart_step", () => { failed = false; return { accepted: true }; });
    const { page, context } = await openTask(bridge, () => taskStatus({ statuses: { "audio-prepare": 2, "audio-separation": failed ? 3 : 1 },
      job: failed ? { running: false, message: "正在分离人声", progress: 63, error: "正在分离人声失败（bad_alloc），请刷新任务后重试", code: "LOCAL_ERROR" }
        : { running: true, message: "准备中", progress: null, error: null },
      automation: { enabled: false, running: false, message: "正在分离人声失败（bad_alloc），请刷新任务后重试" } }));
    await visible(page, "#job-error");
    assert.equal(await text(page, "#job-error-message"), "正在分离人声失败（bad_alloc），请刷新任务后重试");
    assert.match(await text(page, "#job-error-hint"), /重试此步骤/);
    assert.equal(await text(page, "li[data-endpoint=audio-separation] .chip"), "失败");
    await shot(page, "task-failed");
    await page.click("#job-error-actions button");
    await page.locator("#job-message", { hasText: "准备中" }).waitFor();
    assert.deepEqual(bridge.calls_of("restart_step")[0].args, [TASK_ID, steps()[1].child_id, null, false]);
    assert.equal(await page.locator("#job-error").isVisible(), false);
    await context.close();
  });

  test("a retry that needs confirmation asks first, and is sent again confirmed", async () => {
    const bridge = new ScriptedBridge();
    bridge.on("restart_step", (task, step, handle, confirmed) => {
      if (confirmed !== true) throw fail("RETRY_CONFIRMATION_REQUIRED", "请确认仅重试未完成部分；重试不额外扣积分");
      return {};
    });
    const { page, context } = await openTask(bridge, () => taskStatus({ statuses: { "audio-prepare": 2, "audio-separation": 2, recognition: 2, translation: 2, speech: 3 },
      automation: { enabled: false, running: false, message: "步骤失败或结果不确定，请手动核查后重试" },
      edit: (children) => { children[4].execution = { retry_allowed: true, retry_requires_confirmation: true }; } }));
    await page.locator("li[data-endpoint=speech] button", { hasText: "重试" }).click();
    await page.locator("#confirm[open]").waitFor();
    assert.equal(await text(page, "#confirm-text"), "请确认仅重试未完成部分；重试不额外扣积分");
    await screenshot(page, "task-retry-confirm");
    // Escape cancels: nothing more is sent, the focus returns to the button.
    await page.keyboard.press("Escape");
    await page.locator("#confirm").waitFor({ state: "hidden" });
    assert.equal(bridge.count("restart_step"), 1);
    await page.waitForFunction(() => document.activeElement.textContent === "重试", null, { timeout: 2000 });
    await page.locator("li[data-endpoint=speech] button", { hasText: "重试" }).click();
    await page.click("#confirm-ok");
    await until(() => bridge.count("restart_step") === 3);
    assert.deepEqual(bridge.calls_of("restart_step").map((call) => call.args.slice(2)), [[null, false], [null, false], [null, true]]);
    await context.close();
  });

  test("a missing source is chosen again and the step retried with it", async () => {
    const bridge = new ScriptedBridge();
    const handle = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
    bridge.on("restart_step", (task, step, given) => {
      if (!given) throw fail("SELECT_SOURCE", "请重新选择原始视频；任务记录仍保存在服务端");
      return { accepted: true };
    });
    bridge.on("select_video", () => ({ handle, title: "访谈节目第1集.mp4", duration: 30, bytes: 1000 }));
    const { page, context } = await openTask(bridge, () => taskStatus({ statuses: { "audio-prepare": 3 },
      automation: { enabled: false, running: false, message: "请重新选择原始视频；任务记录仍保存在服务端" } }));
    await page.locator("li[data-endpoint=audio-prepare] button", { hasText: "重试" }).click();
    await page.locator("#confirm[open]").waitFor();
    assert.equal(await text(page, "#confirm-text"), "请重新选择原始视频；任务记录仍保存在服务端");
    await page.click("#confirm-ok");
    await until(() => bridge.count("restart_step") === 2);
    assert.deepEqual(bridge.calls_of("restart_step").map((call) => call.args[2]), [null, handle]);
    assert.equal(bridge.count("select_video"), 1);
    await context.close();
  });

  test("a failed job that needs the source offers to choose it", async () => {
    const bridge = new ScriptedBridge();
    const handle = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
    bridge.on("select_video", () => ({ handle, title: "a.mp4", duration: 30, bytes: 1000 }));
    bridge.on("restart_step", () => ({ accepted: true }));
    const { page, context } = await openTask(bridge, () => taskStatus({ statuses: { "audio-prepare": 1 },
      job: { running: false, message: "正在提取源语种识别短音频", progress: null, error: "请重新选择原视频以提取语种识别片段", code: "SELECT_SOURCE" },
      automation: { enabled: false, running: false, message: "" } }));
    await page.locator("#job-error-actions button", { hasText: "选择原视频" }).click();
    await until(() => bridge.count("restart_step") > 0);
    assert.deepEqual(bridge.calls_of("restart_step")[0].args, [TASK_ID, steps()[0].child_id, handle, false]);
    await context.close();
  });

  test("a local step left in progress without a job can be reported as failed", async () => {
    const bridge = new ScriptedBridge();
    bridge.on("fail_local", () => ({}));
    const { page, context } = await openTask(bridge, () => taskStatus({ statuses: { "audio-prepare": 2, "audio-separation": 1 },
      automation: { enabled: false, running: false, message: "" } }));
    await page.locator("li[data-endpoint=audio-separation] button", { hasText: "报告本地失败" }).click();
    await page.click("#confirm-ok");
    await until(() => bridge.count("fail_local") > 0);
    assert.deepEqual(bridge.calls_of("fail_local")[0].args, [TASK_ID, steps()[1].child_id]);
    await context.close();
  });

  test("the finished task: the plan, save-as, its folder, deletion with confirmation", async () => {
    const bridge = new ScriptedBridge();
    let job = {};
    let savedPath = null;
    const saved = "/home/u/视频/访谈节目第1集_译制.mp4";
    bridge.on("save_result", () => {
      job = { running: false, message: "成片已另存为，原位置的成片已删除", progress: 100, error: null };
      savedPath = saved;
      return { accepted: true };
    });
    bridge.on("open_output", () => null);
    bridge.on("play_result", () => null);
    bridge.on("delete_task", () => { throw fail("LOCAL_CLEANUP_FAILED", "服务端任务已删除，但本地文件清理未完成。请关闭占用文件的程序后再次确认删除；也可检查目录：/home/u/DubLoom_Media/x/y"); });
    const done = { "audio-prepare": 2, "audio-separation": 2, recognition: 2, translation: 2, speech: 2, "subtitle-alignment": 2, composition: 2 };
    const { page, context } = await openTask(bridge, () => taskStatus({ statuses: done, job, localResult: true, savedPath,
      automation: { enabled: false, running: false, message: "自动执行中" },
      edit: (children) => { children[5].result = MANIFEST; } }));
    await visible(page, "#plan");
    assert.match(await text(page, "#plan-summary"), /^4 句配音，2 句加速（最高 ×1.15），画面在 1 处放慢，共延长 0.80 秒，成片时长 0:30.8$/);
    const units = await page.locator("#plan-units .unit").evaluateAll((nodes) => nodes.map((n) => [n.className, n.style.left]));
    assert.equal(units.length, 4);
    assert.deepEqual(units.map(([c]) => c.split(" ")[1]), ["unit-normal", "unit-fast", "unit-normal", "unit-fast"]);
    assert.equal(parseFloat(units[1][1]).toFixed(2), ((4.0 / 30.8) * 100).toFixed(2));
    // The window [18, 21] of the source, extended by 0.8 s, plays from 18.0 to 21.8 in the output.
    const extension = await page.locator("#plan-extensions .extension").evaluate((n) => [n.style.left, n.style.width]);
    assert.equal(parseFloat(extension[0]).toFixed(2), ((18 / 30.8) * 100).toFixed(2));
    assert.equal(parseFloat(extension[1]).toFixed(2), ((3.8 / 30.8) * 100).toFixed(2));
    assert.deepEqual(await page.locator("#plan-rows tr:nth-child(2) td").allInnerTexts(),
      ["2", "0:04.0 – 0:09.2", "×1.12", "Today we talk about rivers and the towns along them."]);
    assert.equal(await text(page, "#result-state"), "成片已就绪，尚未保存：请点击“另存为”选择保存位置");
    assert.equal(await page.locator("#auto-panel").isVisible(), false, "a finished task has no automation card");
    await shot(page, "task-finished-plan");

    // The end of the save-as shows within a second, with the place it went to.
    await page.click("#result-save");
    const clicked = Date.now();
    await page.locator("#notice.notice-success", { hasText: `成片已保存到 ${saved}` }).waitFor({ timeout: 1500 });
    assert.ok(Date.now() - clicked < 1500);
    assert.deepEqual(bridge.calls_of("save_result")[0].args, [TASK_ID]);
    assert.equal(await text(page, "#result-state"), "成片已另存为：");
    assert.equal(await text(page, "#result-path"), saved);
    await shot(page, "task-finished-saved");
    // A second save-as says first where the file is moved from; declining sends nothing.
    await page.click("#result-save");
    await page.locator("#confirm[open]").waitFor();
    assert.equal(await text(page, "#confirm-text"), `将从 ${saved} 移到新位置`);
    await screenshot(page, "task-save-again-confirm");
    await page.click("#confirm-cancel");
    assert.equal(bridge.count("save_result"), 1);
    await page.click("#result-save");
    await page.click("#confirm-ok");
    await until(() => bridge.count("save_result") === 2);
    await page.click("#result-open");
    await until(() => bridge.count("open_output") > 0);
    assert.deepEqual(bridge.calls_of("open_output")[0].args, [TASK_ID]);
    await page.click("#result-play");
    await until(() => bridge.count("play_result") > 0);
    assert.deepEqual(bridge.calls_of("play_result")[0].args, [TASK_ID]);

    await page.click("#task-delete");
    await page.locator("#confirm[open]").waitFor();
    await page.click("#confirm-cancel");
    assert.equal(bridge.count("delete_task"), 0);
    await page.click("#task-delete");
    await page.click("#confirm-ok");
    await page.locator("#notice", { hasText: "本地文件清理未完成" }).waitFor();
    assert.match(await text(page, "#notice"), /再次点击“删除任务”/);
    assert.equal(await page.locator("#task").isVisible(), true);
    bridge.on("delete_task", () => ({}));
    await page.click("#task-delete");
    await page.click("#confirm-ok");
    await visible(page, "#dashboard");
    assert.match(await text(page, "#notice.notice-success"), /任务已删除/);
    await shot(page, "banner-success");
    await context.close();
  });

  test("after a restart: a saved video is said to be elsewhere, a paused task offers to go on", async () => {
    const bridge = new ScriptedBridge();
    const done = { "audio-prepare": 2, "audio-separation": 2, recognition: 2, translation: 2, speech: 2, "subtitle-alignment": 2, composition: 2 };
    let statuses = done;
    let automation = { enabled: false }; // no entry: the program was started again
    bridge.on("toggle_auto", () => {
      automation = { enabled: true, running: true, message: "" };
      return automation;
    });
    const { page, context } = await openTask(bridge, () => taskStatus({ statuses, automation, localResult: false,
      info: { subtitle_mode: "mono" } }));
    await page.locator("#result-state", { hasText: "之前另存为" }).waitFor();
    assert.match(await text(page, "#result-state"), /程序重新打开后不再记得那个位置/);
    assert.equal(await text(page, "#result-open"), "打开任务目录");
    assert.equal(await page.locator("#result-save").isDisabled(), true);
    assert.equal(await page.locator("#result-play").isDisabled(), true, "nothing on this machine to play");
    assert.equal(await page.locator("#auto-panel").isVisible(), false);
    assert.match(await text(page, "#task-facts"), /字幕：使用视频自带的字幕轨/);
    await shot(page, "task-finished-after-restart");

    // Closed between two local steps: nothing drives the task; the card offers to go on.
    statuses = { "audio-prepare": 2 };
    await page.click("#task-back");
    await visible(page, "#dashboard");
    await page.locator("#task-rows .stage", { hasText: "人声分离待继续" }).waitFor();
    await page.locator("#task-rows button").first().click();
    await page.locator("#auto-panel.offer").waitFor();
    assert.equal(await text(page, "#auto-state"), "上次关闭时自动执行已停止，点击继续");
    assert.equal(await text(page, "#auto-toggle"), "继续自动执行");
    await shot(page, "task-paused-after-close");
    await page.click("#auto-toggle");
    await page.locator("#auto-state", { hasText: "自动执行中" }).waitFor();
    assert.deepEqual(bridge.calls_of("toggle_auto")[0].args, [TASK_ID]);
    assert.equal(await page.locator("#auto-panel.offer").count(), 0);
    await context.close();
  });

  test("the automation card never contradicts the task", async () => {
    const failedSpeech = { "audio-prepare": 2, "audio-separation": 2, recognition: 2, translation: 2, speech: 3 };
    const cases = [
      // state shown, the note, the button (empty: none)
      { name: "paused by the user", statuses: { "audio-prepare": 2 },
        automation: { enabled: false, running: false, message: "已暂停，当前步骤完成后不再启动下一步" },
        state: "已暂停，当前步骤完成后不再启动下一步", button: "继续自动执行" },
      { name: "stopped at a failed step", statuses: failedSpeech,
        automation: { enabled: false, running: false, message: "步骤失败或结果不确定，请手动核查后重试" },
        state: "步骤失败或结果不确定，请手动核查后重试", note: /请先处理失败的步骤/, button: "" },
      { name: "a loop that ended leaves its last message", statuses: { "audio-prepare": 2 },
        automation: { enabled: false, running: false, message: "自动执行中" }, state: "自动执行已暂停", button: "继续自动执行" },
      { name: "the service stopped the task", statuses: { "audio-prepare": 2 }, cannot: true,
        automation: { enabled: false, running: false, message: "" }, state: "服务端已停止此任务，不能继续自动执行", button: "" },
    ];
    for (const item of cases) {
      const bridge = new ScriptedBridge();
      const { page, context } = await openTask(bridge, () => {
        const status = taskStatus({ statuses: item.statuses, automation: item.automation });
        if (item.cannot) status.task.can_continue = false;
        return status;
      });
      await visible(page, "#auto-panel");
      assert.equal(await text(page, "#auto-state"), item.state, item.name);
      if (item.note) assert.match(await text(page, "#auto-message"), item.note, item.name);
      assert.equal(await page.locator("#auto-toggle").isVisible(), item.button !== "", item.name);
      if (item.button) assert.equal(await text(page, "#auto-toggle"), item.button, item.name);
      await context.close();
    }
  });

  test("the task list follows its tasks without a refresh", async () => {
    const bridge = new ScriptedBridge();
    let status = "处理中";
    let progress = 30;
    bridge.on("dashboard", () => ({ profile: PROFILE, workflow: WORKFLOW, languages: LANGUAGES,
      tasks: { items: [{ task_id: TASK_ID, title: "访谈节目第1集.mp4", target_language: "en", status, created_at: 1797811200, duration: 30 },
        { task_id: "00000000-0000-4000-8000-000000000009", title: "旧任务.mp4", target_language: "ja", status: "已完成", created_at: 1797800000, duration: 60 }],
      page: 1, page_size: 10, total: 2 } }));
    bridge.on("task", () => taskStatus({ statuses: { "audio-prepare": 2, "audio-separation": 1 },
        job: { running: true, message: "正在本地分离人声与背景音（0–25秒）", progress, error: null } }));
    const { page, context } = await open(bridge);
    await page.locator("#task-rows .stage", { hasText: "本机人声分离中 30%" }).waitFor();
    await shot(page, "dashboard-live");
    progress = 64;
    await page.locator("#task-rows .stage", { hasText: "本机人声分离中 64%" }).waitFor({ timeout: 12000 });
    assert.equal(bridge.count("dashboard"), 2, "read again by itself");
    assert.deepEqual([...new Set(bridge.calls_of("task").map((call) => call.args[0]))], [TASK_ID], "a settled task is not read closely");
    status = "已完成";
    await page.locator("#task-rows tr:first-child .status-cell", { hasText: /^已完成$/ }).waitFor({ timeout: 12000 });
    await context.close();
  });

  test("no plan before composition; save-as waits for the local result", async () => {
    const bridge = new ScriptedBridge();
    const { page, context } = await openTask(bridge, () => taskStatus({
      statuses: { "audio-prepare": 2, "audio-separation": 2, recognition: 2, translation: 2, speech: 2, "subtitle-alignment": 2, composition: 1 },
      job: { running: true, message: "正在合成视频", progress: 71, error: null },
      edit: (children) => { children[5].result = MANIFEST; } }));
    await page.locator("#job-percent", { hasText: "71%" }).waitFor();
    assert.equal(await page.locator("#plan").isVisible(), false);
    assert.equal(await page.locator("#result-save").isDisabled(), true);
    assert.equal(await page.locator("#task-delete").isDisabled(), true, "not while its job runs");
    assert.equal(await page.locator("#steps button").count(), 0, "no step actions while the job runs");
    await context.close();
  });

  test("the keyboard opens a task from the list and leaves it again", async () => {
    const bridge = new ScriptedBridge();
    bridge.on("task", () => taskStatus({ statuses: { "audio-prepare": 2 } }));
    const { page, context } = await open(bridge);
    await page.locator("#task-rows tr").first().waitFor();
    const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.textContent);
    const order = [];
    assert.equal(await focused(), "dashboard-title");
    for (let i = 0; i < 5; i += 1) {
      await page.keyboard.press("Tab");
      order.push(await focused());
    }
    assert.deepEqual(order, ["page-next", "refresh", "访谈节目第1集.mp4", "访谈节目第2集.mp4", "访谈节目第3集.mp4"]);
    await page.keyboard.press("Enter");
    await visible(page, "#task");
    assert.equal(await focused(), "task-title");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), "task-back");
    await page.keyboard.press("Enter");
    await visible(page, "#dashboard");
    await context.close();
  });
});
