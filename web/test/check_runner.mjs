// Runs named checks one after another, printing each with its time, and counts them. A check
// that throws has failed; its message and whatever `onFailure` adds are printed under it.

export class CheckRunner {
  constructor({ onFailure = () => "" } = {}) {
    this.passed = 0;
    this.failed = 0;
    this.onFailure = onFailure;
  }

  async check(name, body) {
    const start = process.hrtime.bigint();
    const elapsed = () => (Number(process.hrtime.bigint() - start) / 1e9).toFixed(2);
    process.stdout.write(`${name.padEnd(64, ".")} `);
    try {
      await body();
      this.passed += 1;
      process.stdout.write(`ok (${elapsed()} s)\n`);
      return true;
    } catch (e) {
      this.failed += 1;
      process.stdout.write(`FAILED (${elapsed()} s)\n  ${e.message}\n`);
      const more = await this.onFailure();
      if (more) process.stdout.write(`${more}\n`);
      return false;
    }
  }

  summary() {
    return `${this.passed} passed, ${this.failed} failed`;
  }
}

// Runs `main` (which returns its CheckRunner, or throws), prints the summary and exits 0 when
// every check passed, 1 otherwise. A run that outlasts `wholeRunMs` fails: the bound only keeps a
// broken run from hanging.
export async function runChecks(main, wholeRunMs) {
  setTimeout(() => {
    console.log(`FAILED: the run did not end within ${wholeRunMs / 1000} s`);
    process.exit(1);
  }, wholeRunMs).unref();
  const runner = await main().catch((e) => {
    console.log(`FAILED: ${e.stack ?? e}`);
    return null;
  });
  if (runner) console.log(runner.summary());
  process.exit(runner && runner.failed === 0 ? 0 : 1);
}
