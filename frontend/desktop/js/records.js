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
