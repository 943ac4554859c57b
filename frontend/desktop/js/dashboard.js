// The dashboard: the account's task list page by page, and a new task from a chosen video.
import { run } from "./bridge.js";
import { $, busy, bytes, dateTime, duration, element, uuid } from "./format.js";
import { languageName, lastPage } from "./records.js";

export function createDashboard(app) {
  let page = 1;
  let last = null;
  let items = [];
  let chosen = null; // the selection result of select_video

  function renderTasks(list) {
    items = Array.isArray(list && list.items) ? list.items : [];
    last = lastPage(list);
    const rows = $("task-rows");
    rows.replaceChildren();
    for (const task of items) {
      const open = element("button", { className: "link", text: task.title || "未命名视频", attrs: { type: "button" } });
      open.addEventListener("click", () => app.openTask(task.task_id));
      const row = element("tr", {},
        element("td", { className: "title-cell" }, open),
        element("td", { text: languageName(app.languages(), task.target_language) }),
        element("td", { text: task.status || "—" }),
        element("td", { text: task.duration > 0 ? duration(task.duration) : "—" }),
        element("td", { text: dateTime(task.created_at), className: "muted" }));
      rows.append(row);
    }
    $("task-empty").hidden = items.length > 0;
    $("task-table").hidden = items.length === 0;
    $("page-label").textContent = `第 ${page} 页`;
    $("page-count").textContent = last !== null ? ` / 共 ${last} 页` : "";
    $("page-prev").disabled = page <= 1;
    // Without a page count, a page that came back empty is the end.
    $("page-next").disabled = last !== null ? page >= last : items.length === 0;
  }

  function renderLanguages(languages) {
    const list = $("languages");
    list.replaceChildren(...languages.map((language) => element("li", { text: language.name, title: language.code })));
    const select = $("create-language");
    const keep = select.value;
    select.replaceChildren(element("option", { text: "请选择目标语言", attrs: { value: "" } }),
      ...languages.map((language) => element("option", { text: language.name, attrs: { value: language.code } })));
    if (languages.some((language) => language.code === keep)) select.value = keep;
    updateCreate();
  }

  function renderPrice(workflow) {
    const price = workflow && typeof workflow.points_per_minute === "number" ? workflow.points_per_minute : null;
    $("price").textContent = price !== null ? `按视频时长计费：每分钟 ${price} 点` : "";
  }

  function updateCreate() {
    $("create-submit").disabled = !(chosen && $("create-language").value);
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

  async function load(target = page) {
    try {
      const data = await run("dashboard", target);
      page = target;
      app.setProfile(data.profile);
      app.setCatalogue(data.languages, data.workflow);
      renderLanguages(app.languages());
      renderPrice(data.workflow);
      renderTasks(data.tasks);
      return null;
    } catch (error) {
      app.failed(error);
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
      app.notify("请选择目标语言");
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

  return { wire, load, reload: () => load(page) };
}
