// A server the test starts: its output kept line by line (and in a log file, for a look after a
// failure), waited on for the line that says it is ready, and stopped by a signal.
import { spawn } from "node:child_process";
import { createWriteStream } from "node:fs";

const running = new Set();

// Children must not outlive the test, whichever way it ends.
process.on("exit", () => {
  for (const child of running) child.process.kill("SIGKILL");
});

export class ChildProcess {
  constructor(name, command, args, logFile) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => {
      this.process = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"] });
      this.process.on("exit", (code, signal) => {
        running.delete(this);
        this.exitStatus = signal ?? code;
        resolve(this.exitStatus);
        this.#wake();
      });
      this.process.on("error", (e) => {
        this.lines.push(`cannot start ${command}: ${e.message}`);
        running.delete(this);
        this.exitStatus = "not started";
        resolve(this.exitStatus);
        this.#wake();
      });
    });
    running.add(this);
    const log = createWriteStream(logFile);
    for (const stream of [this.process.stdout, this.process.stderr]) {
      let partial = "";
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => {
        log.write(chunk);
        const parts = (partial + chunk).split("\n");
        partial = parts.pop();
        this.lines.push(...parts);
        this.#wake();
      });
    }
  }

  #wake() {
    for (const w of [...this.waiters]) w();
  }

  // The match of the first line matching `pattern` (from line `from` on), waiting up to
  // `timeoutMs` for it.
  waitForLine(pattern, timeoutMs, from = 0) {
    return this.waitFor(() => {
      for (const line of this.lines.slice(from)) {
        const m = line.match(pattern);
        if (m) return m;
      }
      return null;
    }, timeoutMs, `a line matching ${pattern}`);
  }

  // Resolves with predicate()'s first truthy value, re-tried on each new line.
  waitFor(predicate, timeoutMs, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        done();
        reject(new Error(`${this.name}: no ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== attempt);
      };
      const attempt = () => {
        const value = predicate();
        if (value) {
          done();
          resolve(value);
        } else if (this.exitStatus !== undefined) {
          done();
          reject(new Error(`${this.name} exited (${this.exitStatus}) before ${what}`));
        }
      };
      this.waiters.push(attempt);
      attempt();
    });
  }

  // SIGTERM, then SIGKILL if it has not exited within `graceMs`; resolves with its exit status.
  async stop(graceMs = 5000) {
    if (this.exitStatus !== undefined) return this.exitStatus;
    this.process.kill("SIGTERM");
    const timer = setTimeout(() => this.process.kill("SIGKILL"), graceMs);
    const status = await this.exited;
    clearTimeout(timer);
    return status;
  }

  tail(n = 20) {
    return this.lines.slice(-n).map((l) => `  ${this.name}| ${l}`).join("\n");
  }
}
