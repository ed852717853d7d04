// The instance configuration of a start request and the command of a run request, as the
// platform sends them, and the per-device settings merged from them.
#include <cstdint>
#include <string_view>

#include "common/secrets.h"
#include "driver/instance_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // What the start line of the log shows of it.
  (void)tsd::MaskSecretsInJsonText(text);
  if (auto inst = tsd::driver::DecodeDriverInstance(text)) {
    for (auto& model : inst->Models) (void)tsd::driver::mergeConfig(std::move(model));
  }
  if (auto cmd = tsd::driver::DecodeCommand(text)) (void)tsd::PlusV(tsd::driver::ToGoValue(*cmd));
  return 0;
}
