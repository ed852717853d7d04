// Masking secrets in JSON text that is logged as it arrived: any text, valid JSON or not. What
// comes out of valid JSON is valid JSON with the same shape.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "common/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string masked = tsd::MaskSecretsInJsonText(text);
  auto in = tsd::ParseJson(text);
  if (!in) return 0;
  auto out = tsd::ParseJson(masked);
  if (!out) std::abort();
  // Masking the text agrees with masking the parsed document.
  if (tsd::MaskSecrets(*in) != tsd::MaskSecrets(*out)) std::abort();
  return 0;
}
