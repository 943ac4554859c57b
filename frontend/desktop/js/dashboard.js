// The dashboard: the account's task list page by page, kept up to date while it is shown,
// and a new task from a chosen video with what it will cost.
import { run } from "./bridge.js";
import { $, busy, bytes, dateTime, duration, element, uuid } from "./format.js";
import { Poller } from "./poller.js";
import { costEstimate, currentStage, languageName, lastPage, pointsText, rowSettled } from "./records.js";

// The list is read again this often while a task on the page is under way, and otherwise.
export const LIST_POLL_MS = { ACTIVE: 8000, IDLE: 60000 };
// At most this many unfinished tasks of a page are looked at closely per read.
const STAGE_READS = 5;

export function createDashboard(app) {
  let page = 1;
  let last = null;
  let items = [];
  let chosen = null; // the selection result of select_video
  let workflow = null;
  let generation = 0; // drops the stage reads of a list that has been replaced
  const stages = new Map(); // task id → what the task does now, from its last status read

  const poller = new Poller(async () => {
    await load(page, true);
    return items.some((item) => !rowSettled(item)) ? LIST_POLL_MS.ACTIVE : LIST_POLL_MS.IDLE;
  });

  function stageCell(item) {
    const cell = element("td", { className: "status-cell" }, element("span", { text: item.status || "—" }));
    const stage = stages.get(item.task_id);
    if (stage && !rowSettled(item) && stage.key !== "done") {
      const line = element("span", { className: `stage stage-${stage.key}`,
        text: stage.percent !== null ? `${stage.text} ${stage.percent}%` : stage.text });
      cell.append(line);
    }
    return cell;
  }

  // Reads the status of the page's unfinished tasks one after another and shows their stage.
  async function readStages(list, mine) {
    for (const item of list.filter((entry) => !rowSettled(entry) && entry.task_id).slice(0, STAGE_READS)) {
      let stage = null;
      try {
        stage = currentStage(await run("task", item.task_id));
      } catch {
        stage = null; // the row keeps the service's own status
      }
      if (mine !== generation) return;
      if (stage) stages.set(item.task_id, stage);
      else stages.delete(item.task_id);
      const row = $("task-rows").querySelector(`tr[data-task="${CSS.escape(item.task_id)}"]`);
      if (row) row.children[2].replaceWith(stageCell(item));
    }
  }

  function renderTasks(list) {
    items = Array.isArray(list && list.items) ? list.items : [];
    last = lastPage(list);
    const rows = $("task-rows");
    // A read in the background must not take the keyboard focus away from a row.
    const focusedRow = document.activeElement && document.activeElement.closest && document.activeElement.closest("#task-rows tr");
    const refocus = focusedRow ? focusedRow.dataset.task : null;
    rows.replaceChildren();
    for (const task of items) {
      const open = element("button", { className: "link", text: task.title || "未命名视频", attrs: { type: "button" } });
      open.addEventListener("click", () => app.openTask(task.task_id));
      const row = element("tr", { attrs: { "data-task": String(task.task_id || "") } },
        element("td", { className: "title-cell" }, open),
        element("td", { text: languageName(app.languages(), task.target_language) }),
        stageCell(task),
        element("td", { text: task.duration > 0 ? duration(task.duration) : "—" }),
        element("td", { text: dateTime(task.created_at), className: "muted" }));
      rows.append(row);
    }
    if (refocus) {
      const again = rows.querySelector(`tr[data-task="${CSS.escape(refocus)}"] button`);
      if (again) again.focus({ preventScroll: true });
    }
    $("task-empty").hidden = items.length > 0;
    $("task-table").hidden = items.length === 0;
    $("page-label").textContent = `第 ${page} 页`;
    $("page-count").textContent = last !== null ? ` / 共 ${last} 页` : "";
    $("page-prev").disabled = page <= 1;
    // Without a page count, a page that came back empty is the end.
    $("page-next").disabled = last !== null ? page >= last : items.length === 0;
    generation += 1;
    readStages(items, generation);
  }

  function renderLanguages(languages) {
    $("languages").textContent = languages.length ? `支持的目标语言：${languages.map((language) => language.name).join("、")}` : "";
    const select = $("create-language");
    const keep = select.value;
    select.replaceChildren(element("option", { text: "请选择目标语言", attrs: { value: "" } }),
      ...languages.map((language) => element("option", { text: language.name, attrs: { value: language.code } })));
    if (languages.some((language) => language.code === keep)) select.value = keep;
    updateCreate();
  }

  function renderPrice() {
    const price = workflow && typeof workflow.points_per_minute === "number" ? workflow.points_per_minute : null;
    $("price").textContent = price !== null ? `按视频时长计费：每分钟 ${price} 点，不足一分钟按一分钟计` : "";
  }

  // What the chosen video will cost and what the balance is afterwards. The points are taken
  // when the first cloud step starts.
  function renderCost() {
    const cost = chosen ? costEstimate(chosen.duration, workflow) : null;
    $("create-cost").hidden = cost === null;
    if (cost === null) return;
    const profile = app.profile();
    $("create-cost-estimate").textContent = `预计消耗约 ${cost} 点`;
    const balance = $("create-cost-balance");
    let text = "";
    let short = false;
    if (profile && profile.is_unlimited === true) text = "当前账户不限点数，不会扣除";
    else if (profile && typeof profile.points === "number") {
      const left = profile.points - cost;
      short = left < 0;
      text = short ? `当前余额 ${pointsText(profile)}，还差约 ${-left} 点：请先购买点数，否则云端处理无法开始`
        : `当前余额 ${pointsText(profile)}，开始云端处理时扣除，之后约剩 ${left} 点`;
    }
    balance.textContent = text;
    $("create-cost").classList.toggle("short", short);
  }

  // Why the button cannot be pressed yet, said beside it.
  function updateCreate() {
    const language = $("create-language").value;
    $("create-submit").disabled = !(chosen && language);
    $("create-hint").textContent = !chosen ? (language ? "请先选择视频" : "请先选择视频和目标语言")
      : !language ? "请选择目标语言" : "";
    renderCost();
  }

  function renderChosen() {
    $("create-video").hidden = !chosen;
    if (!chosen) return;
    $("create-video-title").textContent = chosen.title;
    $("create-video-title").title = chosen.title;
    $("create-video-duration").textContent = duration(chosen.duration);
    $("create-video-size").textContent = bytes(chosen.bytes);
    $("create-choose").textContent = "重新选择视频";
  }

  // quiet: a background read, whose failure leaves the list as it is.
  async function load(target = page, quiet = false) {
    try {
      const data = await run("dashboard", target);
      page = target;
      app.setProfile(data.profile);
      app.setCatalogue(data.languages, data.workflow);
      workflow = data.workflow;
      renderLanguages(app.languages());
      renderPrice();
      renderTasks(data.tasks);
      return null;
    } catch (error) {
      if (!quiet || error.code === "UNAUTHORIZED") app.failed(error);
      return error;
    }
  }

  async function choose() {
    app.notify("");
    await busy($("create-choose"), async () => {
      try {
        const selection = await run("select_video");
        if (selection === null) return; // the dialog was cancelled
        chosen = selection;
        renderChosen();
        updateCreate();
      } catch (error) {
        app.failed(error);
      }
    });
  }

  async function create() {
    app.notify("");
    const language = $("create-language").value;
    if (!chosen) return;
    if (!language) {
      app.notify("请选择目标语言", "", "warning");
      return;
    }
    const taskId = uuid();
    await busy($("create-submit"), async () => {
      try {
        await run("create_task", chosen.handle, taskId, language);
        chosen = null;
        renderChosen();
        $("create-choose").textContent = "选择视频";
        app.openTask(taskId);
      } catch (error) {
        app.failed(error);
      }
    });
    updateCreate();
  }

  function wire() {
    $("page-prev").addEventListener("click", () => page > 1 && load(page - 1));
    $("page-next").addEventListener("click", () => (last === null || page < last) && load(page + 1));
    $("refresh").addEventListener("click", () => load(page));
    $("create-choose").addEventListener("click", choose);
    $("create-language").addEventListener("change", updateCreate);
    $("create-submit").addEventListener("click", create);
  }

  return {
    wire,
    load,
    reload: () => load(page),
    enter: () => poller.start(LIST_POLL_MS.ACTIVE),
    leave: () => {
      poller.stop();
      generation += 1;
    },
  };
}
