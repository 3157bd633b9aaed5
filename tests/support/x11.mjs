// What the desktop and package tests share for watching real windows under
// Xvfb: waiting, running X tools, and looking at processes and windows.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(what, fn, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
}

// A tool's standard output, or "" when it fails.
export function x(cmd, ...args) {
  try {
    return execFileSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return "";
  }
}

export function alive(pid) {
  try {
    return !/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

export const visibleWindows = (title) => x("xdotool", "search", "--onlyvisible", "--name", `^${title}$`).split("\n").filter(Boolean);

// How many colours a window shows: an unpainted one shows a single flat colour.
export function colours(id) {
  const file = path.join(os.tmpdir(), `pelorin-window-${process.pid}.png`);
  try {
    execFileSync("import", ["-window", id, file]);
    return Number(execFileSync("identify", ["-format", "%k", file], { encoding: "utf8" }));
  } catch {
    return 0;
  } finally {
    fs.rmSync(file, { force: true });
  }
}
