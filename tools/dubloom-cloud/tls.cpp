#include "tls.hpp"

#include "platform/process.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace dubloom::cloud {

namespace {

void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  platform::ProcessSpec spec;
  spec.argv = std::move(args);
  auto done = platform::run_captured(spec, std::chrono::seconds(30));
  if (done.status != 0) throw std::runtime_error("openssl " + spec.argv.at(1) + " failed: " + done.err);
}

}  // namespace

Certificates certificates(const std::filesystem::path& directory, const std::vector<std::string>& hosts) {
  Certificates files{directory / "ca.pem", directory / "server.pem", directory / "server.key"};
  if (std::filesystem::exists(files.ca_file) && std::filesystem::exists(files.cert_file) &&
      std::filesystem::exists(files.key_file)) {
    return files;
  }
  std::filesystem::create_directories(directory);
  ::chmod(directory.c_str(), 0700);  // the keys are private
  const auto ca_key = (directory / "ca.key").string();
  const auto csr = (directory / "server.csr").string();
  const auto extensions = directory / "server.ext";
  {
    std::string names = "subjectAltName=IP:127.0.0.1,DNS:localhost";
    for (const auto& host : hosts) names += ",DNS:" + host;
    std::ofstream out(extensions);
    out << names << "\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           ca_key, "-out", files.ca_file.string(), "-days", "3650", "-subj", "/CN=DubLoom Cloud Stand-in CA",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           files.key_file.string(), "-out", csr, "-subj", "/CN=dubloom-cloud"});
  openssl({"x509", "-req", "-in", csr, "-CA", files.ca_file.string(), "-CAkey", ca_key, "-CAcreateserial",
           "-out", files.cert_file.string(), "-days", "825", "-extfile", extensions.string()});
  std::filesystem::remove(csr);
  return files;
}

}  // namespace dubloom::cloud
