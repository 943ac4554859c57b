// dubloom-cloud: a loopback stand-in for the business service, the user centre, the payment
// centre and object storage, so that the whole product runs on one machine.
//
//   dubloom-cloud --data DIR [--port N] [--timing-version 4|6|7] [--qr-delay S]
//                 [--payment-delay S] [--link-seconds S] [--points N] [--points-per-minute N]
//                 [--env-file FILE]
//
// Without --port it listens on the port of its previous run on the same data directory when
// that is free (so the client's stored sign-in, which belongs to the address, stays valid).
// Prints one JSON line once it is ready (base URLs, the CA file, the connection targets and the
// environment the client needs) and serves until SIGINT or SIGTERM.
#include "absolute_targets.hpp"
#include "cloud.hpp"
#include "http.hpp"
#include "tls.hpp"
#include "worker.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

using namespace dubloom;
using namespace dubloom::cloud;

namespace {

// Ends the process with status 2, for --help as well. Being noreturn, it lets callers go on as if
// their check had passed.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "dubloom-cloud: " << problem << "\n"
            << "usage: dubloom-cloud --data DIR [--port N] [--timing-version 4|6|7] [--qr-delay SECONDS]\n"
            << "                     [--payment-delay SECONDS] [--link-seconds SECONDS] [--points N]\n"
            << "                     [--points-per-minute N] [--espeak PROGRAM] [--env-file FILE]\n"
            << "  --qr-delay / --payment-delay: a QR code counts as scanned, an order as paid, this long\n"
            << "  after it was issued (negative: only through the admin interface)\n"
            << "  --env-file: also writes the client's environment there as shell assignments\n";
  std::exit(2);
}

double number_of(const std::string& option, const char* text) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  // The whole text must be a number: "12x" leaves end at the x, and an empty value leaves it at
  // the start, so both end in usage.
  if (end == text || *end != '\0') usage(option + " needs a number");
  return value;
}

// Settings go on to the Cloud, while env_file matters to main alone; left empty, no environment
// file is written.
struct Options {
  Settings settings;
  std::filesystem::path env_file;
};

// Single-quoted for a POSIX shell.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The port of the previous run on this data directory, or 0.
int remembered_port(const std::filesystem::path& data) {
  std::ifstream in(data / "port");
  int port = 0;
  // A file that is missing, holds no number or names a port outside 1 to 65535 gives 0, and main
  // then lets the system choose.
  if (!(in >> port) || port <= 0 || port > 65535) return 0;
  return port;
}

Options parse_options(int argc, char** argv) {
  Options options;
  Settings& settings = options.settings;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Tested before the value check, since help is the one option that stands alone.
    if (option == "--help" || option == "-h") usage("a stand-in of the DubLoom cloud");
    if (i + 1 >= argc) usage(option + " needs a value");
    // Moves i onto the value, so the loop's own step lands on the next option. When an option is
    // repeated, the last value wins.
    const char* value = argv[++i];
    if (option == "--data") settings.data = value;
    else if (option == "--port") settings.port = static_cast<int>(number_of(option, value));
    else if (option == "--timing-version") settings.timing_version = static_cast<int>(number_of(option, value));
    else if (option == "--qr-delay") settings.qr_scan_seconds = number_of(option, value);
    else if (option == "--payment-delay") settings.payment_seconds = number_of(option, value);
    else if (option == "--link-seconds") settings.link_seconds = number_of(option, value);
    else if (option == "--points") settings.initial_points = static_cast<long long>(number_of(option, value));
    else if (option == "--points-per-minute") settings.points_per_minute = static_cast<long long>(number_of(option, value));
    else if (option == "--espeak") settings.espeak = value;
    else if (option == "--env-file") options.env_file = value;
    else usage("unknown option " + option);
  }
  if (settings.data.empty()) usage("--data DIR is required");
  // 0 is allowed and asks main to find a port itself.
  if (settings.port < 0 || settings.port > 65535) usage("--port is 0 to 65535");
  if (settings.timing_version != 4 && settings.timing_version != 6 && settings.timing_version != 7) {
    usage("--timing-version is 4, 6 or 7");
  }
  // Written as a negation so that NaN, which strtod accepts, is refused along with zero and
  // negative numbers.
  if (!(settings.link_seconds > 0)) usage("--link-seconds must be above 0");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  Settings& settings = options.settings;
  // SIGINT and SIGTERM are taken by sigwait below; every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    std::filesystem::create_directories(settings.data);
    ::chmod(settings.data.c_str(), 0700);
    settings.data = std::filesystem::canonical(settings.data);
    const std::string object_host = object_storage::ObjectStorage::host(BUCKET, REGION);
    Certificates tls = certificates(settings.data / "tls", {API_HOST, USER_HOST, PAY_HOST, object_host});

    object_storage::ObjectStorage storage({.store = settings.data / "objects",
                                           .cert_file = tls.cert_file,
                                           .key_file = tls.key_file,
                                           .host_names = {object_host}});
    storage.start();

    Cloud cloud(settings, storage);
    cloud.admin_token = random_hex(24);
    Worker worker(cloud, 2);
    cloud.worker = &worker;

    httplib::SSLServer server(tls.cert_file.c_str(), tls.key_file.c_str());
    if (!server.is_valid()) throw std::runtime_error("the TLS server cannot be set up");
    server.set_payload_max_length(64 * 1024 * 1024);
    server.set_read_timeout(30, 0);
    server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
      object_storage::take_absolute_target(request);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
      if (!response.body.empty()) return;
      Json body = {{"code", response.status == 404 ? "NOT_FOUND" : "BAD_REQUEST"},
                   {"message", response.status == 404 ? "接口不存在" : "请求无效"},
                   {"data", nullptr}};
      response.set_content(dump(body), "application/json");
    });
    business_routes(cloud, server);
    user_centre_routes(cloud, server);
    payment_routes(cloud, server);
    admin_routes(cloud, server);

    int port = settings.port;
    if (port == 0) {
      int previous = remembered_port(settings.data);
      port = previous > 0 && server.bind_to_port("127.0.0.1", previous) ? previous
                                                                        : server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
      port = -1;
    }
    if (port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(settings.port));
    std::ofstream(settings.data / "port") << port << "\n";
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    cloud.auth_url = base;
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker.resume();

    const std::string connect_to = std::string(PAY_HOST) + ":443:127.0.0.1:" + std::to_string(port) + "," +
                                   storage.connect_to(BUCKET, REGION);
    Json ready = {{"api_url", base},
                  {"auth_url", base},
                  {"payment_url", std::string("https://") + PAY_HOST},
                  {"object_storage_url", "https://" + object_host},
                  {"admin_url", base + "/admin"},
                  {"admin_token", cloud.admin_token},
                  {"ca_file", tls.ca_file.string()},
                  {"connect_to", connect_to},
                  {"data", settings.data.string()},
                  {"pid", static_cast<long long>(getpid())},
                  {"env",
                   {{"DUBLOOM_API_URL", base},
                    {"DUBLOOM_AUTH_URL", base},
                    {"SSL_CERT_FILE", tls.ca_file.string()},
                    {"DUBLOOM_CONNECT_TO", connect_to}}}};
    if (!options.env_file.empty()) {
      std::ofstream env(options.env_file);
      for (auto& [name, value] : ready["env"].items()) env << name << "=" << shell_quoted(value.get<std::string>()) << "\n";
      if (!env) throw std::runtime_error("cannot write " + options.env_file.string());
    }
    std::cout << dump(ready) << std::endl;
    log("ready on " + base + " (data " + settings.data.string() + ")");

    int received = 0;
    sigwait(&stop_signals, &received);
    log("stopping");
    server.stop();
    serving.join();
    worker.stop();
    storage.stop();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "dubloom-cloud: " << error.what() << "\n";
    return 1;
  }
}
