// dubloom-tool transfer: artifact upload and download with the stored sign-in, digests and
// cache sidecars.
#include "tool.hpp"

#include "api/api.hpp"
#include "bridge/local_steps.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "session/session_store.hpp"
#include "upload/upload.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace dubloom::tool {

namespace {

// Used both by need for a wrong word count and by the reply to an unknown operation, so a new
// operation has to be added here as well as in transfer.
const char* const OPERATIONS =
    "upload <task> <child> <artifact> <path> [<run id>], download <task> <child> <key> <target>, digest <path>, "
    "cache_file <path> <key>";

// The counts include the operation's own name: upload takes 5 words, or 6 with a run id. It must
// run before args is indexed, as the branches read args[1] and later without a check of their own.
void need(const Args& args, std::size_t min, std::size_t max) {
  if (args.size() < min || args.size() > max) {
    throw ClientError(std::string("usage: dubloom-tool transfer ") + OPERATIONS, "USAGE");
  }
}

// A client carrying the sign-in stored by the window or the console.
std::unique_ptr<api::API> signed_in() {
  auto client = std::make_unique<api::API>();
  session::SessionStore store(*client);
  // The token has to be set before the client is handed out, since upload and download make their
  // requests with it.
  client->set_token(store.load());
  return client;
}

}  // namespace

int transfer(const Args& args) {
  // With no words the name is empty, matches no branch and ends in the usage failure at the
  // bottom.
  const std::string operation = args.empty() ? "" : args[0];
  if (operation == "upload") {
    need(args, 5, 6);
    const auto client = signed_in();
    print(upload::upload_artifact(*client, args[1], args[2], args[3], utf8_path(args[4]),
                                  bridge::artifact_facts(utf8_path(args[4]), args[3]),
                                  args.size() == 6 ? std::optional<std::string>(args[5]) : std::nullopt));
    return 0;
  }
  if (operation == "download") {
    need(args, 5, 5);
    const auto client = signed_in();
    print(Json{{"path", path_text(client->download(args[1], args[2], args[3], utf8_path(args[4])))}});
    return 0;
  }
  if (operation == "digest") {
    need(args, 2, 2);
    // Works on the local file alone, so no sign-in is loaded; cache_file does without one too.
    print(Json{{"sha256", api::API::digest(utf8_path(args[1]))}});
    return 0;
  }
  if (operation == "cache_file") {
    need(args, 3, 3);
    api::API::cache_file(utf8_path(args[1]), args[2]);
    // Reads back the sidecar that belongs to the file, its path with .cache.json appended, with
    // 65536 bytes as the limit, so the output shows what is on disk.
    print(parse(platform::read_small_file(utf8_path(args[1] + ".cache.json"), 65536)));
    return 0;
  }
  return fail_message("UsageError", "unknown transfer operation '" + operation + "'; operations: " + OPERATIONS);
}

}  // namespace dubloom::tool
