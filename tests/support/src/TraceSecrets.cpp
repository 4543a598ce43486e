/*
 * Keeps one mutex-guarded map from secret bytes to labels for the whole process, filled through
 * the register functions and copied out by RegisteredTraceSecrets.
 */
#include <zimo/test/TraceSecrets.h>

#include <map>
#include <mutex>

namespace zimo::test {

namespace {

struct SRegistry {
  std::mutex lock;
  std::map<std::vector<std::uint8_t>, std::string> secrets;  // bytes -> label
};

SRegistry& Registry() {
  // Never destroyed: test beds torn down by static destructors still register.
  static SRegistry* s_pRegistry = new SRegistry();
  return *s_pRegistry;
}

}  // namespace

void RegisterTraceSecret(std::span<const std::uint8_t> rgbSecret, std::string_view strLabel) {
  // A secret that is too short is dropped without notice to the caller.
  if (rgbSecret.size() < kMinTraceSecretBytes) return;
  SRegistry& registry = Registry();
  std::lock_guard lock(registry.lock);
  // Registering the same bytes again keeps the first label.
  registry.secrets.emplace(std::vector<std::uint8_t>(rgbSecret.begin(), rgbSecret.end()), std::string(strLabel));
}

void RegisterTraceSecretText(std::string_view strText, std::string_view strLabel) {
  RegisterTraceSecret({reinterpret_cast<const std::uint8_t*>(strText.data()), strText.size()}, strLabel);
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> RegisteredTraceSecrets() {
  SRegistry& registry = Registry();
  // The result is a copy, so the caller can feed the scanner without holding this lock.
  std::lock_guard lock(registry.lock);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> secrets;
  secrets.reserve(registry.secrets.size());
  for (const auto& [rgb, strLabel] : registry.secrets) secrets.emplace_back(strLabel, rgb);
  return secrets;
}

}  // namespace zimo::test
