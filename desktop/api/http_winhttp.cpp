// One HTTP exchange over WinHTTP, the Windows form of the transport: a fresh connection per
// request, certificates always verified, a connect limit, a stall limit (WinHTTP's send and
// receive limits apply to each operation, not to the whole transfer), redirects followed only
// when asked, never a retry. The system's proxy settings apply; DUBLOOM_PROXY
// ("host:port") names one instead (testing: a loopback proxy that reaches production names).
//
// Certificates: without a trust anchor the system's store decides. A request that names one
// (the testing setting, a PEM file) trusts that root and nothing else: WinHTTP is told not to
// refuse the root it does not know, and before any byte of the request is sent the client
// checks the server's chain against that one root and the URL's host name itself, and cancels
// the request when either fails. (WinHTTP refuses a root added to the user's or the machine's
// store by the program itself on some systems, Wine among them.)
#include "api/http.hpp"

#include "platform/environment.hpp"
#include "platform/windows_support.hpp"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <stdexcept>

namespace dubloom::api {

namespace {

using platform::win::narrow;
using platform::win::wide;

struct InternetHandle {
  HINTERNET h = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// The testing setting's proxy, or "" for the system's settings.
std::wstring platform_proxy() {
  const auto value = platform::environment("DUBLOOM_PROXY");
  return value && !value->empty() ? wide(*value) : std::wstring();
}

const char* const UNTRUSTED = "the server's certificate is not issued by the trusted authority for this host";

std::string hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

[[noreturn]] void transport_failure(const std::string& what, DWORD error = GetLastError()) {
  throw TransportError(what + " (WinHTTP error " + std::to_string(error) + ")", static_cast<int>(error));
}

// The trust anchor of a PEM file as a certificate context.
PCCERT_CONTEXT read_anchor(const std::string& file) {
  std::ifstream in(std::filesystem::path(platform::win::wide(file)), std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pem.empty()) throw TransportError("cannot read the trust anchor", 0);
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    transport_failure("the trust anchor is not a PEM certificate");
  std::string der(size, '\0');
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
    transport_failure("the trust anchor is not a PEM certificate");
  PCCERT_CONTEXT anchor = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE*>(der.data()), size);
  if (!anchor) transport_failure("the trust anchor is not a certificate");
  return anchor;
}

// The same certificate, byte for byte. (CertCompareCertificate compares only the issuer's name
// and the serial number, which a certificate of another key can copy.)
bool same_certificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded && std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// An address host (IPv4 or IPv6) as its bytes, or nothing for a name.
std::string address_bytes(const std::wstring& host) {
  std::wstring text = host;
  if (text.size() > 2 && text.front() == L'[' && text.back() == L']') text = text.substr(1, text.size() - 2);
  unsigned char bytes[16];
  if (InetPtonW(AF_INET, text.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 4);
  if (InetPtonW(AF_INET6, text.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 16);
  return {};
}

// Whether the certificate's subject alternative names hold the address (an address is
// matched against the IP entries only, never against names).
bool names_address(PCCERT_CONTEXT server, const std::string& address) {
  const CERT_EXTENSION* extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, server->pCertInfo->cExtension,
                                                      server->pCertInfo->rgExtension);
  if (!extension) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
            std::string(reinterpret_cast<const char*>(entry.IPAddress.pbData), entry.IPAddress.cbData) == address;
  }
  LocalFree(names);
  return found;
}

// Whether the server's certificate chains to the anchor and names the host. The chain is
// built with the anchor as an extra certificate: it must end at the anchor itself, with no
// fault but that the system does not know the anchor (signatures, dates and usage hold), and
// the TLS server policy, told only that the root is unknown, must accept it for the host.
// Empty when it does, else what failed.
std::string anchor_refusal(PCCERT_CONTEXT server, PCCERT_CONTEXT anchor, const std::wstring& host) {
  // An address is checked here; a name by the TLS policy below.
  const std::string address = address_bytes(host);
  if (!address.empty() && !names_address(server, address)) return "the certificate does not name the address";
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!extra) return "cannot open a store (error " + std::to_string(GetLastError()) + ")";
  CertAddCertificateContextToStore(extra, anchor, CERT_STORE_ADD_ALWAYS, nullptr);
  if (server->hCertStore) {  // the intermediates the server sent
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(server->hCertStore, c));)
      CertAddCertificateContextToStore(extra, c, CERT_STORE_ADD_USE_EXISTING, nullptr);
  }
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  std::string refusal;
  if (!CertGetCertificateChain(nullptr, server, nullptr, extra, &parameters, 0, nullptr, &chain) || !chain)
    refusal = "no chain (error " + std::to_string(GetLastError()) + ")";
  else if (chain->cChain != 1)
    refusal = "a chain of " + std::to_string(chain->cChain) + " parts";
  if (refusal.empty()) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    const DWORD tolerated = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                            CERT_TRUST_IS_OFFLINE_REVOCATION;
    if (!same_certificate(top, anchor))
      refusal = "the chain of " + std::to_string(simple->cElement) + " ends at another certificate";
    else if (const DWORD faults = chain->TrustStatus.dwErrorStatus & ~tolerated)
      refusal = "chain faults " + hex(faults);
  }
  if (refusal.empty()) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ssl.pwszServerName = address.empty() ? const_cast<wchar_t*>(host.c_str()) : nullptr;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
      refusal = "no policy check (error " + std::to_string(GetLastError()) + ")";
    else if (status.dwError != 0)
      refusal = "the TLS policy refuses it: " + hex(status.dwError);
  }
  if (chain) CertFreeCertificateChain(chain);
  CertCloseStore(extra, 0);
  return refusal;
}

// The server certificate of the connection a request is on, or nullptr.
PCCERT_CONTEXT server_certificate(HINTERNET request) {
  PCCERT_CONTEXT server = nullptr;
  DWORD size = sizeof server;
  return WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) ? server : nullptr;
}

// The certificate verified on the connection's first exchange; the request proper must meet
// the same certificate when it goes out.
struct Pinned {
  PCCERT_CONTEXT certificate = nullptr;
  bool refused = false;
  ~Pinned() {
    if (certificate) CertFreeCertificateContext(certificate);
  }
};

void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !context) return;
  auto* pinned = reinterpret_cast<Pinned*>(context);
  PCCERT_CONTEXT server = server_certificate(request);
  pinned->refused = !server || !same_certificate(server, pinned->certificate);
  if (server) CertFreeCertificateContext(server);
  // Closing the request cancels it where WinHTTP looks (Wine sends it anyway, but only to
  // a server that has shown the pinned certificate's key, or not at all).
  if (pinned->refused) WinHttpCloseHandle(request);
}

std::wstring header_block(const HttpRequest& request) {
  std::wstring block;
  for (const auto& [name, value] : request.headers) {
    check_header(name, value);
    block += wide(name + ": " + value + "\r\n");
  }
  return block;
}

// The body's length as the response announces it (Content-Length), or nothing when it has
// none: a HEAD answer, a status without a body, a chunked body.
std::optional<std::uint64_t> announced_length(HINTERNET request, const std::string& method, long status) {
  if (method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200)) return std::nullopt;
  wchar_t text[32] = {};
  DWORD size = sizeof text;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  const std::wstring digits(text, size / sizeof(wchar_t));
  if (digits.empty() || digits.size() > 19 || digits.find_first_not_of(L"0123456789") != std::wstring::npos)
    return std::nullopt;
  return std::stoull(digits);
}

void read_headers(HINTERNET request, Reply& reply) {
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    transport_failure("no status in the response");
  reply.status = static_cast<long>(status);
  size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return;
  raw.resize(size / sizeof(wchar_t));
  const std::string text = narrow(raw);
  std::size_t start = text.find("\r\n");  // after the status line
  while (start != std::string::npos && start + 2 < text.size()) {
    const std::size_t end = text.find("\r\n", start + 2);
    const std::string line = text.substr(start + 2, (end == std::string::npos ? text.size() : end) - start - 2);
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      const auto value = line.find_first_not_of(" \t", colon + 1);
      reply.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? std::string() : line.substr(value));
    }
    start = end;
  }
}

}  // namespace

bool TransportError::timed_out() const noexcept { return curl_code_ == ERROR_WINHTTP_TIMEOUT; }

Reply perform(const HttpRequest& request) {
  const std::wstring url = wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) transport_failure("malformed URL");
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    throw TransportError("unsupported protocol", ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  const std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  const auto proxy = platform_proxy();
  InternetHandle session(proxy.empty()
                             ? WinHttpOpen(L"DubLoom", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0)
                             : WinHttpOpen(L"DubLoom", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), L"<-loopback>", 0));
  if (!session.h && proxy.empty())  // systems before Windows 8.1
    session.h = WinHttpOpen(L"DubLoom", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session.h) transport_failure("cannot open a session");
  const int stall = static_cast<int>(std::min<long>(request.stall_seconds, 2000000) * 1000);
  WinHttpSetTimeouts(session.h, 0, static_cast<int>(request.connect_timeout_ms), stall, stall);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);

  InternetHandle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (!connection.h) transport_failure("cannot connect");

  const bool anchored = secure && !request.ca_file.empty();
  // The unknown root and the name are let through WinHTTP's own check (Wine's does not match
  // an address against the certificate's IP entries); the client checks both itself. Dates
  // stay checked by both.
  DWORD anchored_flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  const auto open_request = [&](const std::wstring& verb, const std::wstring& path, bool hands_on) {
    InternetHandle opened(WinHttpOpenRequest(connection.h, verb.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!opened.h) transport_failure("cannot open the request");
    // Every request stands alone: no connection outlives it. Only the exchange that verifies a
    // named authority keeps its connection, for the request proper, which closes it: Wine keeps
    // idle connections in one pool per process keyed by the proxy alone, so a tunnel left open
    // to one server carried the next request for another through the same proxy.
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION | (hands_on ? 0 : WINHTTP_DISABLE_KEEP_ALIVE);
    WinHttpSetOption(opened.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    if (anchored && !WinHttpSetOption(opened.h, WINHTTP_OPTION_SECURITY_FLAGS, &anchored_flags, sizeof anchored_flags))
      transport_failure("cannot set the trust anchor");
    return opened.h ? std::exchange(opened.h, nullptr) : nullptr;
  };

  // A named authority: a first exchange that carries nothing of the request ("HEAD /", no
  // header of the caller's) opens the connection, whose certificate is verified against the
  // authority and the host before the request proper is sent on it.
  Pinned pinned;
  if (anchored) {
    PCCERT_CONTEXT anchor = read_anchor(request.ca_file);
    InternetHandle first(open_request(L"HEAD", L"/", true));
    const bool connected = WinHttpSendRequest(first.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    const DWORD error = GetLastError();
    pinned.certificate = connected ? server_certificate(first.h) : nullptr;
    const std::string refusal = !connected            ? std::string()
                                : !pinned.certificate ? std::string("no certificate on the connection")
                                                      : anchor_refusal(pinned.certificate, anchor, host);
    CertFreeCertificateContext(anchor);
    if (!connected) transport_failure("cannot reach the server", error);
    if (!refusal.empty())
      throw TransportError(std::string(UNTRUSTED) + " (" + refusal + ")", ERROR_WINHTTP_SECURE_INVALID_CA);
    if (WinHttpReceiveResponse(first.h, nullptr)) {
      DWORD got = 0;
      char scrap[4096];
      while (WinHttpReadData(first.h, scrap, sizeof scrap, &got) && got > 0) {
      }
    }
  }

  const std::wstring method = wide(request.method);
  InternetHandle handle(open_request(method, target, false));
  DWORD redirects = request.follow_redirects ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                             : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(handle.h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
  if (anchored) {
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&pinned);
    WinHttpSetOption(handle.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    if (WinHttpSetStatusCallback(handle.h, on_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
      transport_failure("cannot watch the request");
  }

  const std::wstring headers = header_block(request);
  const bool sends_body = request.has_body || request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
  const DWORD length = sends_body ? static_cast<DWORD>(request.body.size()) : 0;
  const BOOL sent = WinHttpSendRequest(handle.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                       static_cast<DWORD>(headers.size()),
                                       sends_body && length ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA,
                                       length, length, 0);
  if (pinned.refused) {
    handle.h = nullptr;  // closed by the callback
    throw TransportError(std::string(UNTRUSTED) + " (the request met another certificate than the first exchange)",
                         ERROR_WINHTTP_SECURE_INVALID_CA);
  }
  if (!sent) transport_failure("cannot send the request");
  if (!WinHttpReceiveResponse(handle.h, nullptr)) transport_failure("no response");

  Reply reply;
  read_headers(handle.h, reply);
  const auto announced = announced_length(handle.h, request.method, reply.status);
  std::uint64_t received = 0;
  std::string block(64 * 1024, '\0');
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(handle.h, block.data(), static_cast<DWORD>(block.size()), &got))
      transport_failure("the transfer broke off");
    if (got == 0) {
      // Wine ends a body that the server cut short as if it were whole.
      if (announced && received < *announced)
        throw TransportError("the transfer broke off after " + std::to_string(received) + " of " +
                                 std::to_string(*announced) + " bytes",
                             ERROR_WINHTTP_CONNECTION_ERROR);
      break;
    }
    received += got;
    if (request.sink) {
      if (!request.sink(reply.status, block.data(), got)) break;  // the caller stops it
    } else {
      if (got > request.max_body_bytes - reply.body.size()) {
        reply.too_large = true;
        reply.body = std::string();
        break;
      }
      reply.body.append(block.data(), got);
    }
  }
  return reply;
}

}  // namespace dubloom::api
