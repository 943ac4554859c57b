// Runs a command (an SDK's test) against a fresh object-storage stand-in: starts the stand-in
// on a temporary store with one grant, hands the command its address, credentials and trust
// anchor in the environment, and exits with the command's status.
//
//   object_storage_sdk_runner node --test cos_sdk.test.mjs
#include "object_storage.hpp"

#include "support/testing.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> [arguments…]\n", argv[0]);
    return 2;
  }
  namespace storage = dubloom::object_storage;
  dubloom::testing::TempDir dir;
  storage::ObjectStorage cos({.store = dir.path() / "store"});
  cos.start();
  const std::string bucket = "media-1250000000", id = "AKIDsdk" + std::to_string(getpid()),
                    secret = "sdk-secret-key", token = "sdk-session-token";
  cos.grant({id, secret, token, bucket, "sdk/*", std::time(nullptr) + 3600});
  setenv("COS_PORT", std::to_string(cos.port()).c_str(), 1);
  setenv("COS_BUCKET", bucket.c_str(), 1);
  setenv("COS_REGION", "ap-guangzhou", 1);
  setenv("COS_SECRET_ID", id.c_str(), 1);
  setenv("COS_SECRET_KEY", secret.c_str(), 1);
  setenv("COS_TOKEN", token.c_str(), 1);
  setenv("COS_WORK", dir.path().c_str(), 1);
  setenv("NODE_EXTRA_CA_CERTS", cos.ca_file().c_str(), 1);
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 1;
  cos.stop();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
