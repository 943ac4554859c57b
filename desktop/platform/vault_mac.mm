// The macOS Keychain: a generic password item per (service, account), the layout other tools
// on macOS use, so that Keychain Access and `security find-generic-password -s <service>
// -a <account>` see the entry.
#include "platform/vault.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <stdexcept>

namespace dubloom::platform {

namespace {

// Releases a Core Foundation object when it goes away.
template <typename T>
class Owned {
 public:
  explicit Owned(T object = nullptr) : object_(object) {}
  ~Owned() {
    if (object_) CFRelease(object_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T get() const { return object_; }
  T* out() { return &object_; }

 private:
  T object_;
};

Owned<CFStringRef> cf_text(const std::string& text) {
  CFStringRef value = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
  if (!value) throw std::runtime_error("text is not UTF-8");
  return Owned<CFStringRef>(value);
}

// The query naming the item of (service, account), with room for more members.
Owned<CFMutableDictionaryRef> item_query(CFStringRef service, CFStringRef account) {
  CFMutableDictionaryRef query = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks);
  if (!query) throw std::bad_alloc();
  CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query, kSecAttrService, service);
  CFDictionarySetValue(query, kSecAttrAccount, account);
  return Owned<CFMutableDictionaryRef>(query);
}

[[noreturn]] void fail(const char* operation, OSStatus status) {
  throw std::runtime_error(std::string("Keychain ") + operation + " failed (" + std::to_string(status) + ")");
}

class KeychainVault final : public Vault {
 public:
  std::string name() const override { return "macOS Keychain"; }

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    auto service_text = cf_text(service);
    auto account_text = cf_text(account);
    auto query = item_query(service_text.get(), account_text.get());
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    Owned<CFTypeRef> result;
    OSStatus status = SecItemCopyMatching(query.get(), result.out());
    if (status == errSecItemNotFound) return std::nullopt;
    if (status != errSecSuccess) fail("read", status);
    if (!result.get() || CFGetTypeID(result.get()) != CFDataGetTypeID()) return std::string();
    auto data = static_cast<CFDataRef>(result.get());
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<std::size_t>(CFDataGetLength(data)));
  }

  void write(const std::string& service, const std::string& account, const std::string& secret) override {
    auto service_text = cf_text(service);
    auto account_text = cf_text(account);
    Owned<CFDataRef> data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(secret.data()),
                                       static_cast<CFIndex>(secret.size())));
    if (!data.get()) throw std::bad_alloc();
    auto query = item_query(service_text.get(), account_text.get());
    Owned<CFMutableDictionaryRef> changes(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(changes.get(), kSecValueData, data.get());
    OSStatus status = SecItemUpdate(query.get(), changes.get());
    if (status == errSecItemNotFound) {
      CFDictionarySetValue(query.get(), kSecValueData, data.get());
      status = SecItemAdd(query.get(), nullptr);
    }
    if (status != errSecSuccess) fail("write", status);
  }

  void remove(const std::string& service, const std::string& account) override {
    auto service_text = cf_text(service);
    auto account_text = cf_text(account);
    auto query = item_query(service_text.get(), account_text.get());
    OSStatus status = SecItemDelete(query.get());
    if (status != errSecSuccess && status != errSecItemNotFound) fail("delete", status);
  }
};

}  // namespace

std::unique_ptr<Vault> system_vault() { return std::make_unique<KeychainVault>(); }

}  // namespace dubloom::platform
