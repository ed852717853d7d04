// What a data-processing script returns, as the driver reads it: any JSON document.
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "driver/tcp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = tsd::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto results = tsd::driver::DecodeParseResults(*doc);
  if (results) {
    for (const auto& r : *results) (void)r.Values.dump();
  }
  return 0;
}
