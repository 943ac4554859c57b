// One task followed from creation to the saved video: its steps in the cloud's order, the
// local job, automation, retries, the result and the plan.
import { run } from "./bridge.js";
import { confirm } from "./dialog.js";
import { $, busy, duration, element } from "./format.js";
import { Poller } from "./poller.js";
import { drawPlan, drawRecovery } from "./plan.js";
import {
  anyStepInProgress, findStep, firstUnfinished, isCompleted, isLocal, languageEditable, languageName, stepCommand,
  stepName, stepState, steps as stepsOf, stepsSignature,
} from "./records.js";

// How often the status is read: while a local job runs, while the task moves on by itself or
// a step runs in the cloud, and otherwise.
export const POLL_MS = { JOB: 2000, ACTIVE: 5000, IDLE: 15000, AFTER_FAILURE: 10000 };

// What the user can do next, by failure code.
const HINTS = {
  NETWORK_ERROR: "请检查网络连接和服务地址，稍后会自动刷新。",
  PAYMENT_NETWORK_ERROR: "请稍后刷新账户余额。",
  INVALID_RESPONSE: "服务返回的内容无法识别，请检查服务地址及部署版本。",
  LOCAL_ERROR: "可点击“重试此步骤”重新执行；已完成的部分不会重复处理。",
  LOCAL_CLEANUP_UNSAFE: "请检查 DubLoom_Media 任务目录中的链接或同名文件后重试。",
  LOCAL_CLEANUP_FAILED: "关闭占用文件的程序后，再次点击“删除任务”即可。",
  LOCAL_SEPARATION_REQUIRED: "请联系服务管理员更新后端服务。",
  SELECT_SOURCE: "请重新选择原视频，任务会从中断处继续。",
};

export function hint(code) {
  return HINTS[code] || "";
}

export function createTask(app) {
  let taskId = null;
  let status = null;
  let readFailed = false; // the last status read failed and its notice is on screen
  const drawn = {}; // signatures of what is on screen, so polls do not rebuild focused controls

  const poller = new Poller(async () => {
    if (!taskId) return null;
    return refresh();
  });

  function nextDelay() {
    if (!status) return POLL_MS.IDLE;
    if (status.job.running === true) return POLL_MS.JOB;
    if (status.automation.enabled === true || anyStepInProgress(status.task)) return POLL_MS.ACTIVE;
    return POLL_MS.IDLE;
  }

  async function refresh() {
    const id = taskId;
    try {
      const data = await run("task", id);
      if (id !== taskId) return null;
      status = data;
      if (readFailed) app.notify("");
      readFailed = false;
      app.setProfile(data.profile);
      render();
      return nextDelay();
    } catch (error) {
      if (id !== taskId) return null;
      readFailed = true;
      app.failed(error, hint(error.code));
      return error.code === "UNAUTHORIZED" ? null : POLL_MS.AFTER_FAILURE;
    }
  }

  const jobRunning = () => Boolean(status && status.job.running === true);

  // Runs a command of this task and reads the status again; failures become the notice.
  async function act(node, action) {
    app.notify("");
    const work = async () => {
      try {
        await action();
      } catch (error) {
        app.failed(error, hint(error.code));
      }
      poller.now();
    };
    if (node) await busy(node, work);
    else await work();
  }

  // Asks the user to choose the source video again; resolves with its handle or null.
  async function chooseSource(message) {
    const ok = await confirm("需要重新选择原视频", message, "选择视频");
    if (!ok) return null;
    const selection = await run("select_video");
    return selection ? selection.handle : null;
  }

  async function retry(step, handle = null, confirmed = false) {
    try {
      await run("restart_step", taskId, step.child_id, handle, confirmed);
    } catch (error) {
      if (error.code === "RETRY_CONFIRMATION_REQUIRED" && !confirmed) {
        if (await confirm("确认重试", error.message, "确认重试")) await retry(step, handle, true);
        return;
      }
      if (error.code === "SELECT_SOURCE" && !handle) {
        const chosen = await chooseSource(error.message);
        if (chosen) await retry(step, chosen, confirmed);
        return;
      }
      throw error;
    }
  }

  async function start(step, handle = null) {
    const command = stepCommand(status, step);
    try {
      if (command === "prepare") await run("prepare", taskId, step.child_id, handle);
      else await run(command, taskId, step.child_id);
    } catch (error) {
      if (error.code === "SELECT_SOURCE" && !handle) {
        const chosen = await chooseSource(error.message);
        if (chosen) await start(step, chosen);
        return;
      }
      throw error;
    }
  }

  async function failLocal(step) {
    const ok = await confirm("报告本地执行失败",
      `“${stepName(step)}”在服务端仍显示为进行中，但本机没有正在执行的处理。报告失败后即可重新执行此步骤。`, "报告失败");
    if (ok) await run("fail_local", taskId, step.child_id);
  }

  function stepActions(step, first) {
    if (jobRunning()) return [];
    const state = stepState(step).key;
    const actions = [];
    if (state === "failed" || state === "attention")
      actions.push(["重试", (node) => act(node, () => retry(step))]);
    else if (isLocal(status, step) && state === "running")
      actions.push(["报告本地失败", (node) => act(node, () => failLocal(step))]);
    else if (step === first && state === "waiting" && status.automation.enabled !== true)
      actions.push(["开始此步骤", (node) => act(node, () => start(step))]);
    return actions;
  }

  function renderSteps() {
    const task = status.task;
    const first = firstUnfinished(task);
    const steps = stepsOf(task);
    const signature = JSON.stringify([stepsSignature(task), jobRunning(),
      status.automation.enabled]);
    if (drawn.steps === signature) return;
    drawn.steps = signature;
    $("steps").replaceChildren(...steps.map((step, index) => {
      const state = stepState(step);
      const actions = element("div", { className: "step-actions" });
      for (const [label, handler] of stepActions(step, first)) {
        const node = element("button", { className: "ghost small", text: label, attrs: { type: "button" } });
        node.addEventListener("click", () => handler(node));
        actions.append(node);
      }
      return element("li", { className: `step step-${state.key}`, attrs: { "data-endpoint": step.endpoint } },
        element("span", { className: "step-index", text: String(index + 1) }),
        element("span", { className: "step-name", text: stepName(step) }),
        element("span", { className: "tag", text: isLocal(status, step) ? "本机" : "云端" }),
        element("span", { className: `chip chip-${state.key}`, text: state.label }),
        actions);
    }));
  }

  function renderJob() {
    const job = status.job;
    const has = Object.keys(job).length > 0;
    $("job-message").textContent = has ? job.message : "暂无本地处理";
    const bar = $("job-progress");
    bar.hidden = !has || (job.running !== true && typeof job.progress !== "number");
    const known = typeof job.progress === "number";
    bar.classList.toggle("indeterminate", job.running === true && !known);
    bar.classList.toggle("failed", has && typeof job.error === "string" && job.error !== "");
    $("job-progress-fill").style.width = known ? `${job.progress}%` : "";
    if (known) bar.setAttribute("aria-valuenow", String(job.progress));
    else bar.removeAttribute("aria-valuenow");
    $("job-percent").textContent = known ? `${job.progress}%` : job.running === true ? "处理中…" : "";

    const failed = has && typeof job.error === "string" && job.error !== "";
    $("job-error").hidden = !failed;
    const signature = JSON.stringify([failed && job.error, job.code, jobRunning(), stepsOf(status.task)]);
    if (drawn.error === signature) return;
    drawn.error = signature;
    $("job-error-message").textContent = failed ? job.error : "";
    $("job-error-hint").textContent = failed ? hint(job.code) : "";
    const actions = $("job-error-actions");
    actions.replaceChildren();
    const step = firstUnfinished(status.task);
    if (!failed || !step || !isLocal(status, step)) return;
    if (job.code === "SELECT_SOURCE") {
      const node = element("button", { text: "选择原视频", attrs: { type: "button" } });
      node.addEventListener("click", () => act(node, async () => {
        const selection = await run("select_video");
        if (selection) await retry(step, selection.handle);
      }));
      actions.append(node);
    } else {
      const node = element("button", { text: "重试此步骤", attrs: { type: "button" } });
      node.addEventListener("click", () => act(node, () => retry(step)));
      actions.append(node);
    }
  }

  function renderAutomation() {
    const auto = status.automation;
    $("auto-state").textContent = auto.enabled === true ? "已开启：任务会自动执行下一步" : "未在自动执行：可点击“继续自动执行”或手动开始下一步";
    $("auto-message").textContent = auto.message || "";
    $("auto-toggle").textContent = auto.enabled === true ? "暂停自动执行" : "继续自动执行";
  }

  function renderResult() {
    const composition = findStep(status.task, "composition");
    const done = isCompleted(composition);
    let text = "视频合成完成后可另存为";
    if (done) text = status.local_result === true ? "成片已就绪，可另存为到其他位置" : "本机未找到成片，可能已另存为或被移动";
    $("result-state").textContent = text;
    $("result-save").disabled = !(done && status.local_result === true) || jobRunning();
    $("task-delete").disabled = jobRunning();
  }

  function renderHead() {
    const task = status.task;
    $("task-title").textContent = task.title || "未命名视频";
    const facts = [`目标语言：${languageName(app.languages(), task.target_language)}`];
    if (task.duration > 0) facts.push(`时长 ${duration(task.duration)}`);
    $("task-facts").textContent = facts.join(" · ");
    const editable = languageEditable(task);
    $("task-language-edit").hidden = !editable;
    const signature = JSON.stringify([editable, task.target_language, app.languages()]);
    if (drawn.language === signature) return;
    drawn.language = signature;
    const select = $("task-language");
    select.replaceChildren(element("option", { text: "请选择", attrs: { value: "" } }),
      ...app.languages().map((language) => element("option", { text: language.name, attrs: { value: language.code } })));
    select.value = task.target_language || "";
  }

  function render() {
    renderHead();
    renderSteps();
    renderJob();
    renderAutomation();
    renderResult();
    drawRecovery(status.audio_recovery);
    const composition = findStep(status.task, "composition");
    const alignment = findStep(status.task, "subtitle-alignment");
    const composed = isCompleted(composition);
    drawPlan(composed && alignment ? alignment.result : null);
  }

  function clear() {
    status = null;
    for (const key of Object.keys(drawn)) delete drawn[key];
    $("task-title").textContent = "正在读取任务…";
    $("task-facts").textContent = "";
    $("task-language-edit").hidden = true;
    $("steps").replaceChildren();
    $("job-message").textContent = "";
    $("job-progress").hidden = true;
    $("job-percent").textContent = "";
    $("job-error").hidden = true;
    $("auto-state").textContent = "";
    $("auto-message").textContent = "";
    $("result-state").textContent = "";
    $("result-save").disabled = true;
    $("recovery").hidden = true;
    $("plan").hidden = true;
  }

  function wire() {
    $("task-back").addEventListener("click", () => app.showDashboard());
    $("auto-toggle").addEventListener("click", (event) => act(event.currentTarget, () => run("toggle_auto", taskId)));
    $("task-language-save").addEventListener("click", (event) => act(event.currentTarget, async () => {
      const code = $("task-language").value;
      if (!code) throw Object.assign(new Error("请选择目标语言"), { code: "CLIENT_ERROR" });
      await run("set_language", taskId, code);
    }));
    $("result-save").addEventListener("click", (event) => act(event.currentTarget, () => run("save_result", taskId)));
    $("result-open").addEventListener("click", (event) => act(event.currentTarget, () => run("open_output", taskId)));
    $("task-delete").addEventListener("click", async (event) => {
      const node = event.currentTarget;
      const ok = await confirm("删除任务", "将删除服务端的任务记录和本机的处理文件；已另存为的成片不受影响。删除后无法恢复。", "删除任务", true);
      if (!ok) return;
      app.notify("");
      await busy(node, async () => {
        try {
          await run("delete_task", taskId);
          app.showDashboard("任务已删除");
        } catch (error) {
          app.failed(error, hint(error.code));
        }
      });
    });
  }

  return {
    wire,
    open(id) {
      taskId = id;
      readFailed = false;
      clear();
      poller.start(0);
    },
    leave() {
      taskId = null;
      poller.stop();
    },
  };
}
