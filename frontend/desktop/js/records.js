// How the page reads the service's records. The task record, step record, account record,
// job record, automation entry, recovery report and timing manifest are read by their
// documented fields; the task list page, the language list, the account's points and the
// nickname are the business service's own (it hands them to the page unchanged):
//   task list page  {"items": [{"task_id", "title", "target_language", "status" (text for the
//                   user), "created_at" (seconds since the epoch), "duration"}], "page",
//                   "page_size", "total"}
//   language list   {"items": [{"code", "name"}]}
//   account         {"user_id", "nickname", "points", "is_unlimited", …}
//   workflow        {"points_per_minute", "steps", …}
//   video info      {"subtitle_mode" ("none", "mono", "dual" or null before it is known), …}
// The task status adds to the documented members "saved_path": where the finished video was
// saved while the program runs (null when it was not, or when the program has started since).

export const STATUS = { IN_PROGRESS: 1, COMPLETED: 2, FAILED: 3 };

const STEP_NAMES = {
  "audio-prepare": "音频准备",
  "audio-separation": "人声分离",
  recognition: "语音识别",
  asr: "语音识别",
  translation: "翻译",
  speech: "语音合成",
  "subtitle-alignment": "字幕对齐与时间规划",
  composition: "视频合成",
};

// The step's kind as the service names it.
export function stepEndpoint(step) {
  return step.endpoint;
}

export function stepName(step) {
  return STEP_NAMES[step.endpoint] || step.endpoint || "步骤";
}

// The steps of a task, in the cloud's order.
export function steps(task) {
  return (task && task.children) || [];
}

// What the task command says of a step: whether this machine does its work, and the command
// that starts it.
function stepCommandEntry(status, step) {
  return (status && status.step_commands && status.step_commands[step.child_id]) || {};
}

export function isLocal(status, step) {
  return stepCommandEntry(status, step).local === true;
}

export function stepCommand(status, step) {
  return stepCommandEntry(status, step).command || "start_step";
}

export function isCompleted(step) {
  return Boolean(step) && step.task_status === STATUS.COMPLETED;
}

export function anyStepInProgress(task) {
  return steps(task).some((step) => step.task_status === STATUS.IN_PROGRESS);
}

// What of the steps is on screen: their ids, states and execution records.
export function stepsSignature(task) {
  return steps(task).map((step) => [step.child_id, step.task_status, step.execution]);
}

// The language can change until a step that needs it has started.
export function languageEditable(task) {
  const flagged = steps(task).filter((step) => step.requires_target_language === true);
  return flagged.length
    ? flagged.every((step) => step.task_status !== STATUS.IN_PROGRESS && step.task_status !== STATUS.COMPLETED)
    : !task.target_language;
}

export function stepState(step) {
  const execution = step.execution || {};
  if (step.task_status === STATUS.COMPLETED) return { key: "done", label: "已完成" };
  if (step.task_status === STATUS.FAILED) return { key: "failed", label: "失败" };
  if (execution.needs_attention === true) return { key: "attention", label: "需核查" };
  if (step.task_status === STATUS.IN_PROGRESS) return { key: "running", label: "进行中" };
  return { key: "waiting", label: "未开始" };
}

// The job record as the page shows it; "has" is false for the empty record of a task that
// never ran a local job.
export function jobOf(status) {
  const job = (status && status.job) || {};
  const has = Object.keys(job).length > 0;
  return {
    has,
    running: job.running === true,
    message: typeof job.message === "string" ? job.message : "",
    progress: typeof job.progress === "number" ? job.progress : null,
    error: typeof job.error === "string" && job.error !== "" ? job.error : null,
    code: typeof job.code === "string" ? job.code : "",
  };
}

// The automation entry. "remembered" is false when the program has none for the task: it
// was started again (or signed in again) since the task was created, so nothing drives it.
export function automationOf(status) {
  const auto = (status && status.automation) || {};
  return {
    remembered: typeof auto.running === "boolean",
    enabled: auto.enabled === true,
    message: typeof auto.message === "string" ? auto.message : "",
  };
}

// Every step completed: nothing is left for automation or the user to start.
export function taskFinished(task) {
  const children = steps(task);
  return children.length > 0 && children.every(isCompleted);
}

// The service says the task can go on (absent counts as yes).
export function canContinue(task) {
  return !task || task.can_continue !== false;
}

// A step that stops the task until the user looks at it.
export function stuckStep(task) {
  const step = firstUnfinished(task);
  return step && ["failed", "attention"].includes(stepState(step).key) ? step : null;
}

// The finished video: whether the composition is done, whether the file is on this machine
// (in the task folder, or where it was saved), and where it was saved while the program runs.
export function resultOf(status) {
  const composition = findStep(status.task, "composition");
  return {
    composed: isCompleted(composition),
    local: status.local_result === true,
    savedPath: typeof status.saved_path === "string" && status.saved_path !== "" ? status.saved_path : null,
  };
}

// The video's own subtitle track, as the service recorded it after audio preparation.
export function subtitleMode(info) {
  const mode = info && info.subtitle_mode;
  return mode === "mono" || mode === "dual" || mode === "none" ? mode : null;
}

// Points a task of this duration will cost, counting every started minute, or null when the
// price is not known.
export function costEstimate(seconds, workflow) {
  const price = workflow && typeof workflow.points_per_minute === "number" ? workflow.points_per_minute : null;
  if (price === null || typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return null;
  return Math.max(1, Math.ceil(seconds / 60)) * price;
}

// A task list row whose status the service reports as settled needs no closer look.
const SETTLED = new Set(["已完成", "失败", "已删除"]);
export function rowSettled(item) {
  return SETTLED.has(item && item.status);
}

// What a task is doing now, for its row in the list: the current step and, while a local job
// runs, its percentage; "paused" when nothing drives an unfinished task any more.
export function currentStage(status) {
  const task = status.task;
  const job = jobOf(status);
  const auto = automationOf(status);
  if (taskFinished(task)) return { key: "done", text: "已完成", percent: null };
  const step = firstUnfinished(task);
  const name = step ? stepName(step) : "";
  if (job.running) return { key: "running", text: `本机${name}中`, percent: job.progress };
  if (job.error || (step && ["failed", "attention"].includes(stepState(step).key)))
    return { key: "failed", text: `${name}需处理`, percent: null };
  if (step && step.task_status === STATUS.IN_PROGRESS && !isLocal(status, step))
    return { key: "running", text: `云端${name}中`, percent: null };
  if (!auto.enabled) return { key: "paused", text: `${name}待继续`, percent: null };
  return { key: "waiting", text: `${name}待开始`, percent: null };
}

// The job's messages in the user's words: the stretch of the separation in seconds and the
// note about the service's copies are left out (the percentage shows how far it is).
export function jobText(message) {
  if (message === "本地人声分离完成，两条音轨已同步服务端") return "人声分离完成";
  if (message === "本地操作完成，正在同步服务端") return "本机处理完成，等待服务端继续";
  return String(message || "").replace(/（\d+–\d+秒）$/, "");
}

// The timing manifest of a task whose composition has completed (the plan that was followed),
// or null.
export function finishedPlan(task) {
  const alignment = findStep(task, "subtitle-alignment");
  return isCompleted(findStep(task, "composition")) && alignment ? alignment.result : null;
}

export function findStep(task, endpoint) {
  return steps(task).find((step) => step.endpoint === endpoint) || null;
}

// The first step that is not completed, in the cloud's order.
export function firstUnfinished(task) {
  return steps(task).find((step) => step.task_status !== STATUS.COMPLETED) || null;
}

export function languageName(languages, code) {
  if (!code) return "未选择";
  const found = (languages || []).find((language) => language.code === code);
  return found ? found.name : code;
}

// The last page of a task list page, or null when the service does not say.
export function lastPage(list) {
  if (!list || typeof list.total !== "number" || typeof list.page_size !== "number" || list.page_size <= 0)
    return null;
  return Math.max(1, Math.ceil(list.total / list.page_size));
}

export function pointsText(profile) {
  if (!profile) return "";
  if (profile.is_unlimited === true) return "不限点数";
  return typeof profile.points === "number" ? `${profile.points} 点` : "";
}
