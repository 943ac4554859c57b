// Tencent's own Node.js SDK against the object-storage stand-in (started by
// object_storage_sdk_runner, which passes its address and a grant for "sdk/*"): a plain
// upload, a multipart upload of the SDK's own, reading, the object's facts and deleting.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const COS = require("cos-nodejs-sdk-v5");

const env = process.env;
const where = { Bucket: env.COS_BUCKET, Region: env.COS_REGION };
const cos = new COS({
  SecretId: env.COS_SECRET_ID,
  SecretKey: env.COS_SECRET_KEY,
  SecurityToken: env.COS_TOKEN,
  Ip: `127.0.0.1:${env.COS_PORT}`, // the production host name stays in Host, TLS and the signature
  UploadCheckContentMd5: true,
  ChunkRetryTimes: 0,
});
const call = (method, params) => new Promise((resolve, reject) =>
  cos[method]({ ...where, ...params }, (error, data) => (error ? reject(error) : resolve(data))));

test("putObject, headObject, getObject and deleteObject", async () => {
  const body = Buffer.from("配音素材\n");
  const put = await call("putObject", { Key: "sdk/small.txt", Body: body });
  assert.equal(put.statusCode, 200);
  assert.match(put.ETag, /^"[0-9a-f]{32}"$/);

  const head = await call("headObject", { Key: "sdk/small.txt" });
  assert.equal(head.statusCode, 200);
  assert.equal(head.ETag, put.ETag);
  assert.equal(head.headers["content-length"], String(body.length));
  assert.ok(head.headers["x-cos-request-id"]);

  const got = await call("getObject", { Key: "sdk/small.txt" });
  assert.deepEqual(got.Body, body);
  assert.equal(got.ETag, put.ETag);

  const removed = await call("deleteObject", { Key: "sdk/small.txt" });
  assert.equal(removed.statusCode, 204);
  await assert.rejects(call("headObject", { Key: "sdk/small.txt" }), (error) => error.statusCode === 404);
});

test("sliceUploadFile in 1 MiB parts", async () => {
  const file = path.join(env.COS_WORK, "large.bin");
  const content = Buffer.alloc(3.5 * 1024 * 1024);
  for (let i = 0; i < content.length; i += 1) content[i] = (i * 7919) & 0xff;
  fs.writeFileSync(file, content);
  const uploaded = await call("sliceUploadFile", { Key: "sdk/large.bin", FilePath: file, ChunkSize: 1024 * 1024 });
  assert.equal(uploaded.statusCode, 200);
  const got = await call("getObject", { Key: "sdk/large.bin" });
  assert.ok(got.Body.equals(content));
});

test("a key outside the grant is refused as Tencent refuses it", async () => {
  await assert.rejects(call("putObject", { Key: "other/x.txt", Body: Buffer.from("x") }),
    (error) => error.statusCode === 403 && error.code === "AccessDenied");
});
