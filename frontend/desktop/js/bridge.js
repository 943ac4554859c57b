// The one way to the program: the bridge object the window injects. Every command answers the
// envelope {"ok": true, "data"} or {"ok": false, "code", "message"}.

export const GENERIC_FAILURE = "操作未完成，请刷新服务端状态后重试";
export const NOT_CONNECTED = "未连接到桌面客户端";

// A failed envelope, or a call that never reached the program.
export class CommandError extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

export function connected() {
  return Boolean(window.dubloom && window.dubloom.api && typeof window.dubloom.api.bootstrap === "function");
}

// Runs a command; resolves with its data, or rejects with a CommandError.
export async function run(command, ...args) {
  const api = window.dubloom && window.dubloom.api;
  if (!api || typeof api[command] !== "function") throw new CommandError(NOT_CONNECTED, "NOT_CONNECTED");
  let envelope;
  try {
    envelope = await api[command](...args);
  } catch {
    throw new CommandError(GENERIC_FAILURE, "CLIENT_ERROR");
  }
  if (!envelope || typeof envelope !== "object") throw new CommandError(GENERIC_FAILURE, "CLIENT_ERROR");
  if (envelope.ok === true) return envelope.data;
  throw new CommandError(envelope.message || GENERIC_FAILURE, envelope.code || "CLIENT_ERROR");
}
