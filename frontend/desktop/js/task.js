// One task followed from creation to the saved video: its steps in the cloud's order, the
// local job, automation, retries, the result and the plan.
import { run } from "./bridge.js";
import { confirm } from "./dialog.js";
import { Estimate, timeLeftText } from "./estimate.js";
import { $, busy, duration, element } from "./format.js";
import { Poller } from "./poller.js";
import { drawPlan, drawRecovery } from "./plan.js";
import {
  anyStepInProgress, automationOf, canContinue, finishedPlan, firstUnfinished, isLocal, jobOf, jobText,
  languageEditable, languageName, resultOf, stepCommand, stepEndpoint, stepName, stepState, steps as stepsOf,
  stepsSignature, stuckStep, subtitleMode, taskFinished,
} from "./records.js";

// How often the status is read: while a local job runs, while the task moves on by itself or
// a step runs in the cloud, and otherwise; right after the user's own action a few reads
// follow quickly, so that a short job (a save-as) shows its end at once.
export const POLL_MS = { JOB: 2000, ACTIVE: 5000, IDLE: 15000, AFTER_FAILURE: 10000, FOLLOW: 500 };
const FOLLOW_READS = 6;

const SUBTITLES = {
  mono: "字幕：使用视频自带的字幕轨",
  dual: "字幕：使用视频自带的双语字幕轨",
  none: "字幕：视频未带文字字幕轨，由语音识别生成",
};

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
  let follow = 0; // quick reads still to come after an action
  let saving = false; // a save-as of this task was accepted and its end not yet seen
  const estimate = new Estimate();
  const drawn = {}; // signatures of what is on screen, so polls do not rebuild focused controls

  const poller = new Poller(async () => {
    if (!taskId) return null;
    return refresh();
  });

  function nextDelay() {
    if (!status) return POLL_MS.IDLE;
    if (follow > 0) {
      follow -= 1;
      return POLL_MS.FOLLOW;
    }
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
      announceSave();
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
      follow = FOLLOW_READS;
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
      return element("li", { className: `step step-${state.key}`, attrs: { "data-endpoint": stepEndpoint(step) } },
        element("span", { className: "step-index", text: String(index + 1) }),
        element("span", { className: "step-name", text: stepName(step) }),
        element("span", { className: "tag", text: isLocal(status, step) ? "本机" : "云端" }),
        element("span", { className: `chip chip-${state.key}`, text: state.label }),
        actions);
    }));
  }

  function renderJob() {
    const job = jobOf(status);
    $("job-message").textContent = job.has ? jobText(job.message) : "暂无本地处理";
    const bar = $("job-progress");
    const known = job.progress !== null;
    bar.hidden = !job.has || (!job.running && !known);
    bar.classList.toggle("indeterminate", job.running && !known);
    bar.classList.toggle("failed", Boolean(job.error));
    $("job-progress-fill").style.width = known ? `${job.progress}%` : "";
    if (known) bar.setAttribute("aria-valuenow", String(job.progress));
    else bar.removeAttribute("aria-valuenow");
    $("job-percent").textContent = known ? `${job.progress}%` : job.running ? "处理中…" : "";
    $("job-eta").textContent = job.running ? timeLeftText(estimate.observe(job.message, job.progress)) : "";
    if (!job.running) estimate.reset();

    const failed = Boolean(job.error);
    $("job-error").hidden = !failed;
    const signature = JSON.stringify([job.error, job.code, jobRunning(), stepsOf(status.task)]);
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

  // The automation card says one thing, and only what holds: a finished task has none; a task
  // nothing drives since the program was closed offers to go on.
  function renderAutomation() {
    const task = status.task;
    const auto = automationOf(status);
    const job = jobOf(status);
    const panel = $("auto-panel");
    panel.hidden = taskFinished(task);
    if (panel.hidden) return;
    let state;
    let note = "";
    let toggle = "继续自动执行";
    let offer = false;
    if (!canContinue(task)) {
      state = "服务端已停止此任务，不能继续自动执行";
      toggle = "";
    } else if (auto.enabled) {
      state = auto.message === "等待选择目标语言" ? "等待选择目标语言：保存目标语言后自动继续" : "自动执行中：每一步完成后自动开始下一步";
      toggle = "暂停自动执行";
    } else if (job.running) {
      state = "自动执行已暂停";
      note = "当前本地处理会继续完成，之后不再自动开始下一步";
    } else if (stuckStep(task) || job.error) {
      state = auto.message && auto.message !== "自动执行中" ? auto.message : "自动执行已停止";
      note = "请先处理失败的步骤，重试后可继续自动执行";
      toggle = stuckStep(task) ? "" : toggle;
    } else if (!auto.remembered) {
      state = "上次关闭时自动执行已停止，点击继续";
      note = "任务会从当前步骤接着处理，已完成的部分不会重复";
      offer = true;
    } else {
      state = auto.message && auto.message !== "自动执行中" ? auto.message : "自动执行已暂停";
      note = "可点击“继续自动执行”，或在处理步骤中手动开始下一步";
    }
    panel.classList.toggle("offer", offer);
    $("auto-state").textContent = state;
    $("auto-message").textContent = note;
    const button = $("auto-toggle");
    button.hidden = !toggle;
    button.textContent = toggle;
    button.classList.toggle("ghost", !offer);
  }

  // Where the finished video is: in the task folder, where it was saved, or (after the program
  // was started again) somewhere the program no longer knows.
  function renderResult() {
    const result = resultOf(status);
    let text = "视频合成完成后可另存为";
    let path = "";
    if (result.composed && result.savedPath && result.local) {
      text = "成片已另存为：";
      path = result.savedPath;
    } else if (result.composed && result.savedPath) {
      text = "成片曾另存为到下面的位置，但那里已找不到该文件，可能已被移动或删除：";
      path = result.savedPath;
    } else if (result.composed && result.local) {
      text = "成片已就绪，尚未保存：请点击“另存为”选择保存位置";
    } else if (result.composed) {
      text = "成片已在之前另存为到您选择的位置，任务目录中已不再保留；程序重新打开后不再记得那个位置，请到当时保存的文件夹中查看";
    }
    $("result-state").textContent = text;
    $("result-path").textContent = path;
    $("result-save").disabled = !(result.composed && result.local) || jobRunning();
    $("result-play").disabled = !(result.composed && result.local) || jobRunning();
    // Without a known place the folder button opens the task folder: say so.
    $("result-open").textContent = result.composed && !result.local && !result.savedPath ? "打开任务目录" : "打开所在文件夹";
    $("task-delete").disabled = jobRunning();
  }

  // A save-as that has ended: its place in a success banner (a failure shows in the job card).
  function announceSave() {
    const job = jobOf(status);
    if (!saving || job.running) return;
    saving = false;
    const { savedPath } = resultOf(status);
    if (!job.error) app.notify(savedPath ? `成片已保存到 ${savedPath}` : "成片已另存为", "", "success");
  }

  async function save() {
    const { savedPath } = resultOf(status);
    if (savedPath && !(await confirm("移动成片", `将从 ${savedPath} 移到新位置`, "选择新位置"))) return;
    const reply = await run("save_result", taskId);
    saving = !(reply && reply.cancelled === true);
  }

  function renderHead() {
    const task = status.task;
    $("task-title").textContent = task.title || "未命名视频";
    const facts = [`目标语言：${languageName(app.languages(), task.target_language)}`];
    if (task.duration > 0) facts.push(`时长 ${duration(task.duration)}`);
    const subtitles = SUBTITLES[subtitleMode(status.info)];
    if (subtitles) facts.push(subtitles);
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
    drawPlan(finishedPlan(status.task));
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
    $("job-eta").textContent = "";
    $("auto-panel").hidden = true;
    $("auto-state").textContent = "";
    $("auto-message").textContent = "";
    $("result-state").textContent = "";
    $("result-path").textContent = "";
    $("result-save").disabled = true;
    $("result-play").disabled = true;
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
    $("result-save").addEventListener("click", (event) => act(event.currentTarget, save));
    $("result-open").addEventListener("click", (event) => act(event.currentTarget, () => run("open_output", taskId)));
    $("result-play").addEventListener("click", (event) => act(event.currentTarget, () => run("play_result", taskId)));
    $("task-delete").addEventListener("click", async (event) => {
      const node = event.currentTarget;
      const ok = await confirm("删除任务", "将删除服务端的任务记录和本机的处理文件；已另存为的成片不受影响。删除后无法恢复。", "删除任务", true);
      if (!ok) return;
      app.notify("");
      await busy(node, async () => {
        try {
          await run("delete_task", taskId);
          app.showDashboard("任务已删除", "success");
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
      follow = 0;
      saving = false;
      estimate.reset();
      clear();
      poller.start(0);
    },
    leave() {
      taskId = null;
      poller.stop();
    },
  };
}
