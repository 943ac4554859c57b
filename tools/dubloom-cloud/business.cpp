// The business service: the account, the task list, the workflow, languages and goods, tasks
// and their steps with every child call the client makes.
#include "cloud.hpp"
#include "http.hpp"
#include "tasks.hpp"
#include "worker.hpp"

#include "common/digest.hpp"
#include "common/error.hpp"
#include "common/identifier.hpp"

#include <openssl/rand.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace dubloom::cloud {

namespace {

// The signed-in account of a business request ("Authorization: Bearer <token>").
Json signed_in(Cloud& cloud, const httplib::Request& request) {
  std::string value = header(request, "Authorization");
  const std::string prefix = "Bearer ";
  // A header that is missing, shorter than the prefix or of another scheme fails this comparison
  // and is refused with 401. The match is case-sensitive, so "bearer x" is refused too. "Bearer "
  // with nothing after it passes here and is refused by account_of_token for its empty token.
  if (value.compare(0, prefix.size(), prefix) != 0) throw Refusal(401, "UNAUTHORIZED", "登录已过期，请重新登录");
  return account_of_token(cloud, value.substr(prefix.size()));
}

// Turns a failed identifier check into a 400 the client can show. Callers go on with the returned
// string, not with their input, because it serves as the store key and is compared with stored
// ids.
std::string canonical(const std::string& text) {
  try {
    return identifier(text);
  } catch (const ClientError&) {
    throw Refusal(400, "INVALID_ID", "任务标识无效");
  }
}

// The task of the path, owned by the account; refuses unknown and foreign tasks alike.
Json owned_task(Cloud& cloud, const Json& account, const std::string& task_id) {
  // A task lives in two records under one id: "task" holds the steps and what the views show,
  // "task_data" holds the owner, the charge mark, the materials and the media details. Both must
  // exist. The caller gets a snapshot, so a change has to go through the store again.
  auto task = cloud.store.get("task", task_id);
  auto data = cloud.store.get("task_data", task_id);
  if (!task || !data || (*data)["user_id"] != account["user_id"]) throw Refusal(404, "TASK_NOT_FOUND", "任务不存在");
  return *task;
}

// Deleting a task marks its record and leaves it in the store, so owned_task still finds it. A
// handler that must not work on a deleted task needs this check as well.
void refuse_deleted(const Json& task) {
  if (task["deleted"] == true) throw Refusal(410, "TASK_DELETED", "任务已删除");
}

// The step named by the path (or by X-Child-Id), checked against the header when both exist.
std::string step_id_of(const httplib::Request& request, const std::string& path_id) {
  // Routes without a step in their path pass an empty path_id and rely on the header alone. A
  // path_id that is given must already be canonical, since the header is brought into that form
  // before the two are compared.
  std::string named = header(request, "X-Child-Id");
  if (!path_id.empty() && !named.empty() && canonical(named) != path_id) {
    throw Refusal(400, "CHILD_MISMATCH", "步骤标识与请求头不一致");
  }
  return path_id.empty() ? canonical(named) : path_id;
}

// Changes one step of a task in a transaction; change receives the task and the step.
Json change_step(Cloud& cloud, const Json& account, const std::string& task_id, const std::string& child_id,
                 const std::function<void(Json& task, Json& step)>& change) {
  // Ownership is checked before the update starts. The deleted mark and the step are looked up
  // inside it, since another request may have changed them in between.
  owned_task(cloud, account, task_id);
  Json view;
  cloud.store.update("task", task_id, [&](std::optional<Json>& task) {
    if (!task) throw Refusal(404, "TASK_NOT_FOUND", "任务不存在");
    refuse_deleted(*task);
    // The pointer leads into the task being updated, so edits through it are what the update
    // stores. A change callback must not replace or resize the task's "children", or the pointer
    // used by the lines below would dangle.
    Json* step = find_step(*task, child_id);
    if (!step) throw Refusal(404, "STEP_NOT_FOUND", "步骤不存在");
    change(*task, *step);
    // change sets the raw fields; these two calls then bring the step and the task as a whole in
    // line with them. The view is built last so that the caller gets the settled state.
    settle_client_step(*step);
    settle_task(*task);
    view = step_view(*task, *step);
    return true;
  });
  return view;
}

// Status 1 is a running step; the other values used in this code are 0 for not started, 2 for
// completed and 3 for failed. A null run skips the batch check, so callers that need a batch must
// refuse null themselves. Start and retry each give the step a new client_run_id, so a request
// still naming the earlier batch ends in RUN_MISMATCH.
void require_running(const Json& step, const Json& run) {
  if (step["task_status"] != 1) throw Refusal(409, "STEP_NOT_RUNNING", "步骤未开始或已结束");
  const Json& result = step["result"];
  if (!run.is_null() && (!run.is_string() || result["client_run_id"] != run)) {
    throw Refusal(409, "RUN_MISMATCH", "执行批次已失效，请刷新任务状态");
  }
}

long long page_of(const httplib::Request& request) {
  if (!request.has_param("page")) return 1;
  std::string text = request.get_param_value("page");
  // Allowing digits alone rejects signs and spaces, and the limit of nine keeps the number at
  // 999999999 or below, so neither std::stoll nor the page arithmetic of the task list can
  // overflow.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    throw Refusal(400, "BAD_REQUEST", "页码无效");
  }
  long long page = std::stoll(text);
  // "0" and "000" pass the digit check and are caught here; pages count from 1.
  if (page < 1) throw Refusal(400, "BAD_REQUEST", "页码无效");
  return page;
}

// Refuses a start out of order, of a running or completed step, or before the language is set.
void check_startable(const Json& task, const Json& step) {
  // The steps stand in the order they must be done. The loop stops at the step itself, so for the
  // third step the first two must have status 2 and the later ones do not matter.
  for (const auto& other : task["children"]) {
    if (other["child_id"] == step["child_id"]) break;
    if (other["task_status"] != 2) throw Refusal(409, "STEP_ORDER", "前序步骤尚未完成");
  }
  // Status 0 and status 3 pass both checks, so a failed step can be started again in the same way
  // as a new one.
  if (step["task_status"] == 1) throw Refusal(409, "STEP_RUNNING", "步骤正在执行");
  if (step["task_status"] == 2) throw Refusal(409, "STEP_COMPLETED", "步骤已完成");
  if (step["requires_target_language"] == true &&
      (!task["target_language"].is_string() || task["target_language"].get<std::string>().empty())) {
    throw Refusal(409, "TARGET_LANGUAGE_REQUIRED", "请先选择目标语言");
  }
}

// Points a task costs: per started minute of its video.
long long task_cost(const Cloud& cloud, double duration) {
  // Durations below one second count as one, so a task whose duration is still 0 costs one minute.
  // 60 seconds make 1 minute, 61 seconds make 2; at 10 points per minute the latter would cost 20.
  double minutes = std::ceil(std::max(duration, 1.0) / 60.0);
  return static_cast<long long>(minutes) * cloud.settings.points_per_minute;
}

// Takes the task's points from the account once, when its first cloud step starts. The
// deduction and the task's mark are one transaction: a stand-in that ends between them keeps
// neither, so the next start charges exactly once.
void charge(Cloud& cloud, const Json& task) {
  const std::string task_id = task["task_id"].get<std::string>();
  cloud.store.transaction([&] {
    auto data = cloud.store.get("task_data", task_id);
    // The mark is read in the same transaction that sets it. Once it is set the call does nothing,
    // so later cloud steps and repeated starts of the task cost no more points.
    if (!data || (*data)["charged"] == true) return;
    // Account records are keyed by the decimal text of the numeric user_id, the same form
    // account_of_token uses.
    std::string user = std::to_string((*data)["user_id"].get<long long>());
    long long cost = task_cost(cloud, task["duration"].get<double>());
    auto account = cloud.store.get("account", user);
    if (!account) throw Refusal(401, "UNAUTHORIZED", "登录已过期，请重新登录");
    // An unlimited account keeps its points, but the task is still marked as charged below, with
    // the cost it would have had.
    if ((*account)["is_unlimited"] != true) {
      // A balance equal to the cost is enough. The refusal leaves the transaction before anything
      // is written, so neither the account nor the mark changes.
      if ((*account)["points"].get<long long>() < cost) {
        throw Refusal(402, "INSUFFICIENT_POINTS", "积分不足，请充值后重试");
      }
      (*account)["points"] = (*account)["points"].get<long long>() - cost;
      cloud.store.put("account", user, *account);
    }
    // This point lies between the two writes on purpose: std::_Exit ends the process without
    // running destructors or exit handlers, which leaves the transaction unfinished with the
    // account already written and the task not yet marked.
    if (auto fault = cloud.faults.take("charge"); fault && fault->action == "crash") std::_Exit(137);
    (*data)["charged"] = true;
    (*data)["charged_points"] = cost;
    cloud.store.put("task_data", task_id, *data);
  });
}

// A key without an "object" record still gets an entry with a link, with a null digest and size 0.
// The lifetime is cut to whole seconds and may be negative, which gives a link that has already
// run out.
Json file_entry(Cloud& cloud, const std::string& key, double link_seconds) {
  Json entry = {{"key", key}, {"url", ""}, {"sha256", nullptr}, {"size", 0}};
  auto object = cloud.store.get("object", key);
  if (object) {
    entry["sha256"] = (*object)["sha256"];
    entry["size"] = (*object)["size"];
  }
  entry["url"] = cloud.objects.download_link(BUCKET, REGION, key,
                                             std::chrono::seconds(static_cast<long long>(link_seconds)));
  return entry;
}

}  // namespace

// Records the object's digest and size, once it is stored.
void record_object(Cloud& cloud, const std::string& key) {
  // The digest and size are those of the file at this moment. If the stored file changes later,
  // the record does not, so the artifact list goes on naming the digest taken here and a download
  // of the changed bytes fails its check.
  auto path = cloud.objects.object_path(BUCKET, key);
  Json record = {{"sha256", sha256_file(path)}, {"size", std::filesystem::file_size(path)}};
  cloud.store.put("object", key, record);
}

// The result has two characters per byte: random_hex(16) gives 32. A failure of the generator
// throws, so the zero-filled buffer is not passed on as a random value.
std::string random_hex(int bytes) {
  std::string raw(static_cast<std::size_t>(bytes), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes) != 1) throw std::runtime_error("RAND_bytes");
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned char so that both indexes stay within 0 to 15; a negative char
  // would index before the table. The byte 0xAF becomes "af", high half first.
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Json account_of_token(Cloud& cloud, const std::string& token) {
  if (token.empty()) throw Refusal(401, "UNAUTHORIZED", "请先登录");
  // Tokens are filed under their SHA-256, so the lookup hashes what the client sent. An unknown
  // token and a token whose account is gone get the same answer; an empty one is asked to sign in
  // instead.
  auto entry = cloud.store.get("token", sha256_hex(token));
  if (!entry) throw Refusal(401, "UNAUTHORIZED", "登录已过期，请重新登录");
  auto account = cloud.store.get("account", std::to_string((*entry)["user_id"].get<long long>()));
  if (!account) throw Refusal(401, "UNAUTHORIZED", "登录已过期，请重新登录");
  return *account;
}

// The handlers run long after this function has returned, so they may refer to cloud, which must
// outlive the server, but not to a local variable of this function by reference.
void business_routes(Cloud& cloud, httplib::Server& server) {
  const Protocol B = Protocol::business;

  server.Get("/v1/user/profile", serve(cloud, "profile", B, [&](const httplib::Request& request) {
    return signed_in(cloud, request);
  }));

  server.Get("/v1/tasks", serve(cloud, "tasks", B, [&](const httplib::Request& request) {
    Json account = signed_in(cloud, request);
    long long page = page_of(request);
    const long long size = 10;
    Json mine = Json::array();
    // This walks the tasks of all accounts and keeps the caller's. The paging below reads the
    // collected list from its end, so newest first depends on the store listing older tasks before
    // newer ones.
    for (auto& [id, data] : cloud.store.list("task_data")) {
      if (data["user_id"] != account["user_id"]) continue;
      auto task = cloud.store.get("task", id);
      // Deleted tasks are left out here, before counting, so they neither take a place on a page
      // nor add to the total.
      if (!task || (*task)["deleted"] == true) continue;
      Json item;
      for (const char* field : {"task_id", "title", "target_language", "status", "created_at", "duration"}) {
        item[field] = (*task)[field];
      }
      mine.push_back(std::move(item));
    }
    Json items = Json::array();
    // The count is signed because the loop's start may fall below zero. With 23 tasks, page 1
    // takes indexes 22 down to 13 and page 3 takes 2 down to 0; page 4 would start at -8 and gives
    // an empty list, as does an account without tasks.
    long long total = static_cast<long long>(mine.size());
    // Newest first.
    for (long long i = total - 1 - (page - 1) * size; i >= 0 && i > total - 1 - page * size; --i) {
      items.push_back(mine[static_cast<std::size_t>(i)]);
    }
    return Json{{"items", items}, {"page", page}, {"page_size", size}, {"total", total}};
  }));

  server.Get("/v1/task-steps", serve(cloud, "task-steps", B, [&](const httplib::Request& request) {
    // Called for its refusal alone: the answer is the same for every account, but the caller must
    // be signed in.
    signed_in(cloud, request);
    Json steps = Json::array();
    for (const auto& kind : workflow()) {
      steps.push_back({{"endpoint", kind.endpoint},
                       {"name", kind.name},
                       {"executor", kind.executor},
                       {"requires_target_language", kind.requires_target_language}});
    }
    return Json{{"points_per_minute", cloud.settings.points_per_minute}, {"steps", steps}};
  }));

  server.Get("/v1/languages", serve(cloud, "languages", B, [&](const httplib::Request& request) {
    signed_in(cloud, request);
    Json items = Json::array();
    for (const auto& language : languages()) items.push_back({{"code", language["code"]}, {"name", language["name"]}});
    return Json{{"items", items}};
  }));

  server.Get("/v1/goods", serve(cloud, "goods", B, [&](const httplib::Request& request) {
    signed_in(cloud, request);
    Json goods = Json::array();
    for (const auto& item : goods_catalogue()) {
      goods.push_back({{"goods_id", item["goods_uuid"]},
                       {"name", item["name"]},
                       {"points", item["num"]},
                       {"is_unlimited", item["is_unlimited"]}});
    }
    return Json{{"goods", goods}};
  }));

  server.Post("/v1/tasks", serve(cloud, "create_task", B, [&](const httplib::Request& request) {
    Json account = signed_in(cloud, request);
    // The client chooses the task's id and sends it in the header, so a creation repeated with the
    // same id is refused below and does not make a second task.
    std::string task_id = canonical(header(request, "X-Task-Id"));
    Json body = request_body(request);
    if (!body.contains("title") || !body["title"].is_string() || body["title"].get<std::string>().empty()) {
      throw Refusal(400, "BAD_REQUEST", "任务标题不能为空");
    }
    // A missing language and an explicit null both mean "not chosen yet". The task is created all
    // the same, and check_startable holds back the steps that need a language until one is set.
    Json language = body.value("target_language", Json());
    if (!language.is_null() && !known_language(language)) {
      throw Refusal(400, "UNSUPPORTED_LANGUAGE", "不支持的目标语言");
    }
    Json created;
    // The check and both writes happen under one lock, so two creations with the same id cannot
    // both find it free. A deleted task keeps its record and therefore its id.
    cloud.store.locked([&] {
      if (cloud.store.get("task", task_id)) throw Refusal(409, "TASK_EXISTS", "任务已存在");
      created = new_task(task_id, body["title"].get<std::string>(), language, cloud.settings.timing_version, now());
      // The owner goes in first, then the task itself. "materials" stays null until the manifest
      // arrives, and "media" gains one entry per confirmed upload.
      cloud.store.put("task_data", task_id,
                      {{"user_id", account["user_id"]}, {"charged", false}, {"materials", nullptr},
                       {"speech_activity", nullptr}, {"media", Json::object()}});
      cloud.store.put("task", task_id, created);
      return 0;
    });
    log("task " + task_id + " created");
    return task_view(created);
  }));

  server.Get(R"(/v1/tasks/([^/]+))", serve(cloud, "task", B, [&](const httplib::Request& request) {
    Json account = signed_in(cloud, request);
    // There is no check for deletion here, so the owner can still read a deleted task.
    return task_view(owned_task(cloud, account, canonical(request.matches[1])));
  }));

  server.Delete(R"(/v1/tasks/([^/]+))", serve(cloud, "delete_task", B, [&](const httplib::Request& request) {
    Json account = signed_in(cloud, request);
    std::string task_id = canonical(request.matches[1]);
    // The result is not needed, but the call proves that the task exists and belongs to the
    // account, which the update below takes for granted when it dereferences the record. Deleting
    // a task twice succeeds both times.
    owned_task(cloud, account, task_id);
    cloud.store.update("task", task_id, [&](std::optional<Json>& task) {
      (*task)["deleted"] = true;
      (*task)["can_continue"] = false;
      settle_task(*task);
      return true;
    });
    log("task " + task_id + " deleted");
    return Json{{"task_id", task_id}, {"deleted", true}};
  }));

  server.Get(R"(/v1/tasks/([^/]+)/video-info)", serve(cloud, "video-info", B, [&](const httplib::Request& request) {
    Json account = signed_in(cloud, request);
    std::string task_id = canonical(request.matches[1]);
    Json task = owned_task(cloud, account, task_id);
    // owned_task has just found this record, so the optional is read without a check.
    Json data = *cloud.store.get("task_data", task_id);
    Json media = data["media"];
    // Until the manifest is stored the materials are null and the subtitle mode is answered as
    // null; a stored manifest without a mode counts as "none". Media that has not been uploaded is
    // null as well.
    Json materials = data["materials"];
    return Json{{"title", task["title"]},
                {"duration", task["duration"]},
                {"video", media.value("silent_video", Json())},
                {"audio", media.value("source_audio", Json())},
                {"subtitle_mode", materials.is_object() ? materials.value("subtitle_mode", Json("none")) : Json()},
                {"points_cost", task_cost(cloud, task["duration"].get<double>())}};
  }));

  server.Put(R"(/v1/tasks/([^/]+)/target-language)",
             serve(cloud, "target-language", B, [&](const httplib::Request& request) {
               Json account = signed_in(cloud, request);
               std::string task_id = canonical(request.matches[1]);
               Json body = request_body(request);
               if (!known_language(body.value("target_language", Json()))) {
                 throw Refusal(400, "UNSUPPORTED_LANGUAGE", "不支持的目标语言");
               }
               owned_task(cloud, account, task_id);
               Json out;
               cloud.store.update("task", task_id, [&](std::optional<Json>& task) {
                 refuse_deleted(*task);
                 for (const auto& step : (*task)["children"]) {
                   // One language-dependent step that has left status 0 locks the language for
                   // good, even if that step failed. Steps that do not need a language may be
                   // running or completed without locking it.
                   if (step["requires_target_language"] == true && step["task_status"] != 0) {
                     throw Refusal(409, "LANGUAGE_LOCKED", "翻译已开始，不能再修改目标语言");
                   }
                 }
                 (*task)["target_language"] = body["target_language"];
                 out = {{"task_id", task_id}, {"target_language", body["target_language"]}};
                 return true;
               });
               return out;
             }));

  // Starting a step: every earlier step completed, this one neither running nor completed.
  server.Post(R"(/v1/tasks/([^/]+)/steps/([a-z-]+))", serve(cloud, "start", B, [&](const httplib::Request& request) {
    Json account = signed_in(cloud, request);
    std::string task_id = canonical(request.matches[1]);
    std::string endpoint = request.matches[2];
    std::string child_id = step_id_of(request, "");
    Json task = owned_task(cloud, account, task_id);
    refuse_deleted(task);
    // The pointer leads into the local snapshot, not into the store; the step is changed further
    // down through change_step.
    Json* named = find_step(task, child_id);
    if (!named) throw Refusal(404, "STEP_NOT_FOUND", "步骤不存在");
    if ((*named)["endpoint"] != endpoint) throw Refusal(400, "STEP_MISMATCH", "步骤类型与请求不符");
    // Checked ahead of the charge, so a start that is out of order or repeated costs no points.
    check_startable(task, *named);
    // Charged before the step is set running, so an account without enough points leaves the step
    // as it was. Steps done by the client do not charge.
    if ((*named)["executor"] == "cloud") charge(cloud, task);
    Json view = change_step(cloud, account, task_id, child_id, [&](Json& current, Json& step) {
      // Checked again on the stored state, since another request may have started the step after
      // the snapshot was read. Of two starts at once, the later one finds status 1 here and is
      // refused.
      check_startable(current, step);
      // Keys from an earlier run stay in the result; the new batch id is what makes requests of
      // the earlier run invalid.
      Json result = step["result"].is_object() ? step["result"] : Json::object();
      result["client_run_id"] = fresh_identifier();
      step["result"] = result;
      step["task_status"] = 1;
      step["error"] = "";
      step["execution"] = {{"retry_allowed", false}, {"retry_requires_confirmation", false}, {"needs_attention", false}};
    });
    // Queued after the update has been stored, so that the worker finds the step running with its
    // new batch id.
    if (view["executor"] == "cloud") cloud.worker->enqueue(task_id, child_id);
    log("task " + task_id + " step " + endpoint + " started");
    return view;
  }));

  server.Post(R"(/v1/tasks/([^/]+)/reserve)", serve(cloud, "reserve", B, [&](const httplib::Request& request) {
    Json account = signed_in(cloud, request);
    std::string task_id = canonical(request.matches[1]);
    std::string child_id = step_id_of(request, "");
    Json body = request_body(request);
    Json run = body.value("upload_id", Json());
    // The callback edits nothing: change_step is used for its checks of owner, deletion and step.
    // With an upload_id the step must also be running in that batch; without one, a step in any
    // state can be reserved and the batch in the answer is null.
    Json view = change_step(cloud, account, task_id, child_id, [&](Json&, Json& step) {
      if (!run.is_null()) require_running(step, run);
    });
    return Json{{"reserved", true}, {"child_id", child_id}, {"client_run_id", run}};
  }));

  // Child calls: /v1/tasks/{task}/children/{child}/{suffix}.
  auto child = [&](const char* suffix, auto&& handle) {
    // Shared front of the child routes: it signs the caller in, brings both ids into canonical
    // form and compares the path's step with the header. handle is captured by value because it is
    // a parameter of this lambda and would be gone by the time a request arrives.
    return serve(cloud, suffix, B, [&cloud, handle](const httplib::Request& request) {
      Json account = signed_in(cloud, request);
      std::string task_id = canonical(request.matches[1]);
      std::string child_id = step_id_of(request, canonical(request.matches[2]));
      return handle(account, task_id, child_id, request);
    });
  };
  const std::string children = R"(/v1/tasks/([^/]+)/children/([^/]+)/)";

  server.Post(children + "upload-credentials",
              child("upload-credentials", [&](const Json& account, const std::string& task_id,
                                              const std::string& child_id, const httplib::Request& request) {
                Json body = request_body(request);
                std::string artifact = body.at("artifact").get<std::string>();
                Json grant;
                // The step is not edited here, but the grant is made inside the update so that the
                // batch that is checked is also the one written into the key.
                change_step(cloud, account, task_id, child_id, [&](Json&, Json& step) {
                  // In this request "upload_id" names the step's batch. The upload_id in the
                  // answer is a new identifier for the grant, and that is the one upload-complete
                  // expects.
                  require_running(step, body.value("upload_id", Json()));
                  if (!uploads_to(step["endpoint"].get<std::string>(), artifact)) {
                    throw Refusal(400, "ARTIFACT_NOT_ALLOWED", "该步骤不接受此类文件");
                  }
                  std::string run = step["result"]["client_run_id"].get<std::string>();
                  std::string extension = artifact == "silent_video" ? ".mp4" : ".wav";
                  // For example "tasks/<task>/audio-prepare/<run>/source_audio.wav". The batch is
                  // part of the key, so a new run writes beside the files of the earlier one and
                  // does not overwrite them.
                  std::string key = "tasks/" + task_id + "/" + step["endpoint"].get<std::string>() + "/" + run + "/" +
                                    artifact + extension;
                  double expires = now() + cloud.settings.credential_seconds;
                  std::string upload_id = fresh_identifier();
                  Json credentials = {{"TmpSecretId", "AKIDdl" + random_hex(16)},
                                      {"TmpSecretKey", random_hex(20)},
                                      {"Token", random_hex(32)}};
                  // The credentials are tied to this one bucket and key and to the expiry time, so
                  // each artifact needs a grant of its own.
                  cloud.objects.grant({credentials["TmpSecretId"], credentials["TmpSecretKey"], credentials["Token"],
                                       BUCKET, key, static_cast<std::int64_t>(expires)});
                  // The keys themselves stay in memory: a restart asks for fresh ones.
                  cloud.store.put("grant", upload_id,
                                  {{"task_id", task_id}, {"child_id", child_id}, {"artifact", artifact},
                                   {"key", key}, {"run", run}, {"expires_at", expires}});
                  grant = {{"region", REGION},       {"bucket", BUCKET},
                           {"key", key},             {"upload_id", upload_id},
                           {"credentials", credentials}, {"start_time", static_cast<long long>(now())},
                           {"expired_time", static_cast<long long>(expires)}};
                });
                return grant;
              }));

  server.Post(children + "upload-complete",
              child("upload-complete", [&](const Json& account, const std::string& task_id,
                                           const std::string& child_id, const httplib::Request& request) {
                Json body = request_body(request);
                std::string artifact = body.at("artifact").get<std::string>();
                Json upload_id = body.value("upload_id", Json());
                if (!upload_id.is_string()) throw Refusal(400, "BAD_REQUEST", "缺少上传标识");
                Json media_info = body.value("media_info", Json());
                // The id decides between two cases: a known grant is a first confirmation,
                // anything else is treated as the repeat of one, where the id must be the step's
                // current batch.
                auto grant = cloud.store.get("grant", upload_id.get<std::string>());
                std::string name = result_key(artifact);
                std::string stored_key;
                if (grant) {
                  if ((*grant)["task_id"] != task_id || (*grant)["child_id"] != child_id ||
                      (*grant)["artifact"] != artifact) {
                    throw Refusal(400, "UPLOAD_MISMATCH", "上传凭证与步骤不符");
                  }
                  stored_key = (*grant)["key"].get<std::string>();
                  // The client's word is not enough: the object must be in the storage before the
                  // step's result may name it.
                  if (!cloud.objects.has_object(BUCKET, stored_key)) {
                    throw Refusal(409, "OBJECT_MISSING", "对象存储中未找到上传文件");
                  }
                  if (!media_info.is_object()) throw Refusal(400, "BAD_REQUEST", "缺少媒体信息");
                  // Recorded before the result names the key, so an artifact list that shows the
                  // key also finds its digest and size.
                  record_object(cloud, stored_key);
                }
                Json view = change_step(cloud, account, task_id, child_id, [&](Json& task, Json& step) {
                  if (!grant) {
                    // A re-confirmation names the run and an object the result already holds.
                    require_running(step, upload_id);
                    // The grant is gone after the first confirmation, so a repeat can be answered
                    // only from what the result holds. It changes nothing and returns the current
                    // view.
                    if (!step["result"].contains(name) || !step["result"][name].is_string()) {
                      throw Refusal(400, "UPLOAD_UNKNOWN", "上传凭证无效");
                    }
                    return;
                  }
                  // Compares the batch the grant was made for with the step's current one, so a
                  // file uploaded for an earlier run cannot enter the result of a newer run.
                  require_running(step, (*grant)["run"]);
                  step["result"][name] = stored_key;
                  if ((artifact == "silent_video" || artifact == "source_audio") && media_info.contains("duration") &&
                      media_info["duration"].is_number()) {
                    // The measured duration replaces the task's earlier one. It is what task_cost
                    // reads, so it settles the price charged at the first cloud step.
                    task["duration"] = media_info["duration"].get<double>();
                  }
                });
                // A repeat leaves these details alone, since its media_info was not checked above.
                if (grant) {
                  cloud.store.update("task_data", task_id, [&](std::optional<Json>& data) {
                    (*data)["media"][artifact] = media_info;
                    if (artifact == "vocals") (*data)["speech_activity"] = media_info.value("speech_activity", Json());
                    return true;
                  });
                  // Removed last: a confirmation refused further up keeps its grant and can be
                  // sent again.
                  cloud.store.remove("grant", upload_id.get<std::string>());
                }
                return view;
              }));

  server.Post(children + "language-samples",
              child("language-samples", [&](const Json& account, const std::string& task_id,
                                            const std::string& child_id, const httplib::Request& request) {
                Json body = request_body(request);
                Json samples = body.value("samples", Json());
                return change_step(cloud, account, task_id, child_id, [&](Json&, Json& step) {
                  require_running(step, body.value("upload_id", Json()));
                  if (!samples.is_array() || samples.size() != 3) throw Refusal(400, "BAD_REQUEST", "需要三个语种识别片段");
                  for (int i = 0; i < 3; ++i) {
                    std::string name = "language_sample_" + std::to_string(i) + "_key";
                    // Each sample must equal the key stored under the same number, so the same
                    // three keys in another order are refused, as is a sample whose upload was not
                    // confirmed.
                    if (!step["result"].contains(name) || samples[static_cast<std::size_t>(i)] != step["result"][name]) {
                      throw Refusal(400, "SAMPLE_MISMATCH", "语种识别片段与已上传文件不符");
                    }
                  }
                  step["result"]["language_samples"] = true;
                  // The source language is set to a fixed value; the samples' content is not
                  // examined.
                  step["result"]["source_language"] = "zh";
                });
              }));

  server.Post(children + "material-manifest",
              child("material-manifest", [&](const Json& account, const std::string& task_id,
                                             const std::string& child_id, const httplib::Request& request) {
                Json body = request_body(request);
                Json mode = body.value("subtitle_mode", Json());
                // A missing mode arrives as null, matches none of the three and is refused; there
                // is no default at this point.
                if (mode != "none" && mode != "mono" && mode != "dual") {
                  throw Refusal(400, "BAD_REQUEST", "字幕模式无效");
                }
                if (!body.value("segments", Json()).is_array()) throw Refusal(400, "BAD_REQUEST", "字幕片段格式错误");
                Json view = change_step(cloud, account, task_id, child_id, [&](Json&, Json& step) {
                  require_running(step, body.value("upload_id", Json()));
                  if (step["endpoint"] != "audio-prepare") throw Refusal(400, "STEP_MISMATCH", "步骤类型与请求不符");
                  step["result"]["manifest_confirmed"] = true;
                  step["result"]["subtitle_mode"] = mode;
                });
                Json manifest = body;
                // The batch id belongs to the request, not to the materials. The rest of the body
                // is stored as sent, and video-info later reads its subtitle_mode.
                manifest.erase("upload_id");
                // Written after change_step has accepted the request, so a refused manifest does
                // not replace the stored materials.
                cloud.store.update("task_data", task_id, [&](std::optional<Json>& data) {
                  (*data)["materials"] = manifest;
                  return true;
                });
                return view;
              }));

  server.Post(children + "composition-complete",
              child("composition-complete", [&](const Json& account, const std::string& task_id,
                                                const std::string& child_id, const httplib::Request& request) {
                Json body = request_body(request);
                Json media_info = body.value("media_info", Json());
                return change_step(cloud, account, task_id, child_id, [&](Json&, Json& step) {
                  if (step["endpoint"] != "composition") throw Refusal(400, "STEP_MISMATCH", "步骤类型与请求不符");
                  require_running(step, body.value("client_run_id", Json()));
                  // require_running lets a null batch pass, so the final composition asks for it
                  // separately: a step cannot be completed without naming its run.
                  if (body.value("client_run_id", Json()).is_null()) throw Refusal(400, "BAD_REQUEST", "缺少执行批次");
                  // Flags that are absent count as false, so the client has to state both picture
                  // and sound.
                  if (!media_info.is_object() || media_info.value("has_video", false) != true ||
                      media_info.value("has_audio", false) != true) {
                    throw Refusal(400, "INVALID_MEDIA", "成片缺少画面或音轨");
                  }
                  step["result"]["media_info"] = media_info;
                  step["task_status"] = 2;
                });
              }));

  server.Post(children + "client-failed",
              child("client-failed", [&](const Json& account, const std::string& task_id,
                                         const std::string& child_id, const httplib::Request& request) {
                Json body = request_body(request);
                return change_step(cloud, account, task_id, child_id, [&](Json&, Json& step) {
                  if (step["executor"] != "client") throw Refusal(400, "STEP_MISMATCH", "该步骤由服务端执行");
                  require_running(step, body.value("upload_id", Json()));
                  // A failed step is neither running nor completed, so check_startable lets the
                  // client start it again under a new batch id.
                  step["task_status"] = 3;
                  step["error"] = "本地处理失败";
                });
              }));

  server.Post(children + "retry", child("retry", [&](const Json& account, const std::string& task_id,
                                                     const std::string& child_id, const httplib::Request& request) {
    Json body = request_body(request);
    Json view = change_step(cloud, account, task_id, child_id, [&](Json&, Json& step) {
      // Client steps go through the start route again; this route is for steps the worker carries
      // out.
      if (step["executor"] == "client") throw Refusal(400, "STEP_MISMATCH", "本地步骤请在客户端重试");
      const Json& execution = step["execution"];
      // Start and retry both clear retry_allowed, so a second retry sent right after the first is
      // refused.
      if (step["task_status"] == 1 || execution.value("retry_allowed", false) != true) {
        throw Refusal(409, "RETRY_NOT_ALLOWED", "仍有执行中的请求或当前没有可重试内容");
      }
      // The confirmation must be the JSON value true; a missing field is null and does not count.
      if (execution.value("retry_requires_confirmation", false) == true && body.value("confirm_unknown", Json()) != true) {
        throw Refusal(409, "RETRY_CONFIRMATION_REQUIRED", "请确认仅重试未完成部分；重试不额外扣积分");
      }
      // Only the batch id changes in the result, so what the step has already produced stays
      // there. No points are taken on this path.
      step["result"]["client_run_id"] = fresh_identifier();
      step["task_status"] = 1;
      step["error"] = "";
      step["execution"] = {{"retry_allowed", false}, {"retry_requires_confirmation", false}, {"needs_attention", false}};
    });
    cloud.worker->enqueue(task_id, child_id);
    return view;
  }));

  server.Get(children + "artifacts", child("artifacts", [&](const Json& account, const std::string& task_id,
                                                            const std::string& child_id, const httplib::Request&) {
    // This route reads a snapshot and does not go through change_step, so it makes the deletion
    // and step checks itself. The step may be in any state.
    Json task = owned_task(cloud, account, task_id);
    refuse_deleted(task);
    Json* step = find_step(task, child_id);
    if (!step) throw Refusal(404, "STEP_NOT_FOUND", "步骤不存在");
    // An "expired" fault hands out links that have already run out.
    auto fault = cloud.faults.take("download-link");
    // One lifetime is chosen for all links of this answer; -60 puts their expiry a minute into the
    // past.
    double seconds = fault && fault->action == "expired" ? -60.0 : cloud.settings.link_seconds;
    Json result = (*step)["result"].is_object() ? (*step)["result"] : Json::object();
    Json files = Json::array();
    for (auto& [name, value] : result.items()) {
      // Result entries whose names end in "_key" are taken to be object keys, such as "audio_key".
      // Null and empty values are passed over, and so is "client_run_id", which has another
      // ending.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, "_key") == 0 && value.is_string() &&
          !value.get<std::string>().empty()) {
        files.push_back(file_entry(cloud, value.get<std::string>(), seconds));
      }
    }
    // Segments carry their keys one level deeper, where the loop over the result's own entries
    // does not see them.
    if (result.contains("segments") && result["segments"].is_array()) {
      for (const auto& segment : result["segments"]) {
        if (segment.contains("audio_key")) files.push_back(file_entry(cloud, segment["audio_key"], seconds));
      }
    }
    return Json{{"files", files}, {"result", result}};
  }));
}

}  // namespace dubloom::cloud
