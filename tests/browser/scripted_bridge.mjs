// A scripted stand-in for the desktop client's bridge: the page calls window.dubloom.api.<command>
// exactly as in the window, and each call is answered here, in the test's process, with the
// envelope the real command would give. Tests replace handlers to script failures and
// long-running jobs, and read the calls back.

// The commands the window exposes (the bridge's command table).
export const COMMANDS = [
  "bootstrap", "qr_login", "poll_login", "send_sms", "sms_login", "logout",
  "payment_catalog", "create_payment", "payment_status", "account_profile", "dashboard",
  "select_video", "create_task", "task", "set_language", "start_step", "reserve", "fail_local",
  "prepare", "separate_audio", "compose", "restart_step", "toggle_auto", "save_result",
  "open_output", "play_result", "delete_task",
];

export const GENERIC = "操作未完成，请刷新服务端状态后重试";

// A failed envelope, thrown by a handler.
export class Failure extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}
export const fail = (code, message) => new Failure(code, message);

export const PROFILE = { user_id: 42, nickname: "测试用户", points: 120, is_unlimited: false };
export const LANGUAGES = {
  items: [
    { code: "en", name: "英语" },
    { code: "ja", name: "日语" },
    { code: "ko", name: "韩语" },
  ],
};
export const WORKFLOW = { points_per_minute: 10, steps: [] };

export function taskPage(page, total = 23, pageSize = 10) {
  const items = [];
  for (let i = (page - 1) * pageSize; i < Math.min(total, page * pageSize); i += 1)
    items.push({
      task_id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
      title: `访谈节目第${i + 1}集.mp4`,
      target_language: i % 2 ? "ja" : "en",
      status: i % 3 === 0 ? "已完成" : "处理中",
      created_at: 1797811200 + i * 3600, // 2026-12-21 08:00 in Shanghai, then hourly
      duration: 60 + i * 7.5,
    });
  return { items, page, page_size: pageSize, total };
}

export const TASK_ID = "7d444840-9dc0-41c7-8a5b-3f6c2c2a1f11";

// A task's steps in the cloud's order; statuses 0 not started, 1 in progress, 2 completed, 3 failed.
export function steps(statuses = {}) {
  const list = [
    ["audio-prepare", "client"], ["audio-separation", "client"], ["recognition", "cloud"],
    ["translation", "cloud"], ["speech", "cloud"], ["subtitle-alignment", "cloud"], ["composition", "client"],
  ];
  return list.map(([endpoint, executor], index) => ({
    child_id: `c0000000-0000-4000-8000-00000000000${index}`,
    endpoint,
    executor,
    task_status: statuses[endpoint] ?? 0,
    can_start: true,
    requires_target_language: endpoint === "translation",
    execution: {},
    result: null,
  }));
}

// The timing manifest of a 30 s source: four units, one sped up, one picture extension.
export const MANIFEST = {
  timing_version: 7,
  planned_segments: [
    { id: 1, text: "Welcome to the show.", start: 0.5, end: 3.0, speed: 1.0 },
    { id: 2, text: "Today we talk about rivers and the towns along them.", start: 4.0, end: 9.2, speed: 1.12 },
    { id: 3, text: "Let us begin.", start: 11.0, end: 12.4, speed: 1.0 },
    { id: 4, text: "The first river is long, and its story is longer still.", start: 15.0, end: 21.8, speed: 1.15 },
  ],
  retiming: [{ start: 18.0, end: 21.0, extra_seconds: 0.8 }],
  output_duration: 30.8,
};

// What the bridge's task command says of each step: whether it runs on this machine and the
// command that starts it.
export function stepCommands(children) {
  const out = {};
  for (const step of children) {
    const command = step.endpoint === "audio-prepare" && step.executor === "client" ? "prepare"
      : step.endpoint === "audio-separation" ? "separate_audio"
      : step.endpoint === "composition" ? "compose" : "start_step";
    const local = step.executor === "client" || step.endpoint === "audio-separation" || step.endpoint === "composition";
    out[step.child_id] = { local, command };
  }
  return out;
}

// The status record of the task command.
export function taskStatus({ statuses = {}, job = {}, automation = { enabled: true, running: true, message: "自动执行中" },
  recovery = null, localResult = false, savedPath = null, targetLanguage = "en", info = {}, edit } = {}) {
  const children = steps(statuses);
  if (edit) edit(children);
  return {
    task: { title: "访谈节目第1集.mp4", duration: 30, target_language: targetLanguage, children },
    info,
    job,
    audio_recovery: recovery,
    profile: PROFILE,
    local_result: localResult,
    automation,
    step_commands: stepCommands(children),
    saved_path: savedPath,
  };
}

export class ScriptedBridge {
  constructor() {
    this.calls = [];
    this.handlers = {
      bootstrap: () => ({ authenticated: true, captcha_app_id: "190000001" }),
      // A code that is shown and never scanned.
      qr_login: () => ({ url: "https://login.example.com/qr/1" }),
      poll_login: () => ({ waiting: true }),
      dashboard: (page = 1) => ({ profile: PROFILE, tasks: taskPage(Math.max(1, Math.trunc(Number(page)))), workflow: WORKFLOW, languages: LANGUAGES }),
      account_profile: () => PROFILE,
      logout: () => null,
      task: () => taskStatus(),
    };
  }

  on(command, handler) {
    if (!COMMANDS.includes(command)) throw new Error(`no such command: ${command}`);
    this.handlers[command] = handler;
    return this;
  }

  async call(command, args) {
    this.calls.push({ command, args, at: Date.now() });
    if (!COMMANDS.includes(command)) return { ok: false, code: "CLIENT_ERROR", message: GENERIC };
    const handler = this.handlers[command];
    if (!handler) throw new Error(`the test did not script ${command}(${JSON.stringify(args)})`);
    try {
      const data = await handler(...args);
      return { ok: true, data: data === undefined ? null : data };
    } catch (error) {
      if (error instanceof Failure) return { ok: false, code: error.code, message: error.message };
      throw error;
    }
  }

  calls_of(command) {
    return this.calls.filter((call) => call.command === command);
  }

  count(command) {
    return this.calls_of(command).length;
  }
}
