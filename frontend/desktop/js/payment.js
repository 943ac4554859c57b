// Points purchase: the offered packages, an order's QR code with its deadline counting down,
// and its status polled until it is paid.
import { run } from "./bridge.js";
import { $, busy, element } from "./format.js";
import { Poller } from "./poller.js";
import { pointsText } from "./records.js";

const STATUS_POLL_MS = 3000;

// The payment centre's price is in fen.
function price(amount) {
  return `¥${(amount / 100).toFixed(2)}`;
}

function packageName(goods) {
  return goods.is_unlimited === true ? "永久免扣点数" : `${goods.points} 点`;
}

export function createPayment(app) {
  let order = null;
  let countdown = null;

  const statusPoller = new Poller(async () => {
    if (!order) return null;
    if (Date.now() / 1000 >= order.expires_at) return null;
    try {
      const result = await run("payment_status", order.sn);
      if (result.paid !== true) return STATUS_POLL_MS;
      stopCountdown();
      $("order-deadline").textContent = "";
      if (result.profile) {
        app.setProfile(result.profile);
        $("order-status").textContent = `支付成功，当前余额：${pointsText(result.profile)}`;
      } else {
        $("order-status").textContent = result.profile_error;
      }
      $("order").classList.add("paid");
      $("order-title").textContent = "支付完成";
      $("order-qr").hidden = true;
      renderBalance(result.profile || app.profile());
      return null;
    } catch (error) {
      $("order-status").textContent = `${error.message}（查询将继续）`;
      if (error.code === "UNAUTHORIZED") {
        app.failed(error);
        return null;
      }
      return STATUS_POLL_MS * 2;
    }
  });

  function stopCountdown() {
    clearInterval(countdown);
    countdown = null;
  }

  function tickDeadline() {
    if (!order) return;
    const left = Math.floor(order.expires_at - Date.now() / 1000);
    if (left <= 0) {
      stopCountdown();
      statusPoller.stop();
      $("order-deadline").textContent = "订单已过期，请重新选择套餐下单";
      return;
    }
    const m = Math.floor(left / 60);
    const s = String(left % 60).padStart(2, "0");
    $("order-deadline").textContent = `请在 ${m}:${s} 内完成支付（截止 ${order.pay_end_time}）`;
  }

  function renderBalance(profile) {
    $("payment-balance").textContent = profile ? `当前余额：${pointsText(profile)}` : "";
  }

  function renderGoods(catalogue) {
    const unlimited = catalogue.profile && catalogue.profile.is_unlimited === true;
    const list = $("goods");
    list.replaceChildren();
    if (unlimited) list.append(element("p", { className: "muted", text: "当前账户已永久免扣积分，无需购买" }));
    for (const goods of catalogue.goods) {
      const buy = element("button", { text: `购买 ${price(goods.amount)}`, attrs: { type: "button" } });
      buy.disabled = unlimited || goods.available !== true;
      buy.addEventListener("click", () => busy(buy, () => createOrder(goods)));
      const card = element("div", { className: `goods-card${goods.available === true ? "" : " unavailable"}` },
        element("p", { className: "goods-name", text: packageName(goods) }),
        element("p", { className: "goods-price", text: price(goods.amount) }),
        goods.available === true ? "" : element("p", { className: "warn-text small-text", text: goods.reason }),
        buy);
      list.append(card);
    }
    if (catalogue.goods.length === 0) list.append(element("p", { className: "muted", text: "暂无可购买的套餐" }));
  }

  async function createOrder(goods) {
    app.notify("");
    try {
      const created = await run("create_payment", goods.goods_id);
      order = created;
      $("order").hidden = false;
      $("order").classList.remove("paid");
      $("order-title").textContent = "扫码支付";
      $("order-qr").hidden = false;
      $("order-qr").src = created.qr_code;
      $("order-goods").textContent = `${packageName(created.goods)}，${price(created.goods.amount)}`;
      $("order-sn").textContent = created.sn;
      $("order-status").textContent = "请使用手机扫码支付，支付完成后将自动刷新余额";
      stopCountdown();
      tickDeadline();
      countdown = setInterval(tickDeadline, 1000);
      statusPoller.start(STATUS_POLL_MS);
    } catch (error) {
      app.failed(error);
    }
  }

  async function enter() {
    order = null;
    $("order").hidden = true;
    $("goods").replaceChildren(element("p", { className: "muted", text: "正在读取套餐…" }));
    renderBalance(app.profile());
    try {
      const catalogue = await run("payment_catalog");
      app.setProfile(catalogue.profile);
      renderBalance(catalogue.profile);
      $("payment-price").textContent = `按视频时长计费：每分钟 ${catalogue.points_per_minute} 点`;
      renderGoods(catalogue);
    } catch (error) {
      $("goods").replaceChildren();
      app.failed(error);
    }
  }

  function leave() {
    statusPoller.stop();
    stopCountdown();
  }

  function wire() {
    $("payment-back").addEventListener("click", () => app.showDashboard());
  }

  return { wire, enter, leave };
}
