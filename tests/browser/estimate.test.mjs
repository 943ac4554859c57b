// The time-left figure of a local job's stage: said only once it can be said honestly.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Estimate, timeLeftText } from "../../frontend/desktop/js/estimate.js";

test("the time left follows the stage's own pace and says nothing before it has one", () => {
  // Each case: reports as [seconds since the first, stage, percent], and the figure after each.
  const cases = [
    { name: "steady: 10 points in 20 s, 60 left", reports: [[0, "a", 30], [10, "a", 35], [20, "a", 40]], left: [null, null, 120] },
    { name: "too soon to say", reports: [[0, "a", 10], [14, "a", 40]], left: [null, null] },
    { name: "too little movement", reports: [[0, "a", 10], [60, "a", 12]], left: [null, null] },
    { name: "a new stage starts over", reports: [[0, "a", 10], [30, "a", 40], [31, "b", 41], [40, "b", 50]], left: [null, 60, null, null] },
    { name: "a stage that goes back starts over", reports: [[0, "a", 50], [30, "a", 20], [50, "a", 30]], left: [null, null, 140] },
    { name: "no percentage, or done", reports: [[0, "a", null], [20, "a", 100]], left: [null, null] },
  ];
  for (const item of cases) {
    let now = 0;
    const estimate = new Estimate(() => now);
    const left = item.reports.map(([at, stage, percent]) => {
      now = at * 1000;
      return estimate.observe(stage, percent);
    });
    assert.deepEqual(left, item.left, item.name);
  }
});

test("the time left in words", () => {
  const cases = [[null, ""], [45, "此阶段预计不到 1 分钟完成"], [61, "此阶段预计还需约 2 分钟"], [3600, "此阶段预计还需约 1 小时"],
    [3661, "此阶段预计还需约 1 小时 2 分钟"]];
  for (const [seconds, words] of cases) assert.equal(timeLeftText(seconds), words, String(seconds));
});
