/*
 * Picks the listening port from two sources: the environment value wins when it parses to a
 * positive number, and the setting is asked otherwise. A malformed environment value ends the
 * search with an error, while a malformed setting just counts as absent.
 */
#include "driver/port.h"

#include <charconv>
#include <limits>

#include "common/strings.h"

namespace tsd::driver {
namespace {

// Decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseDecimal(std::string_view s, std::string& err) {
  const std::string orig(s);
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // The syntax test comes before the range test: from_chars runs past all digits even on overflow,
  // so a very long number with a trailing letter is reported as bad syntax. It also reads no sign
  // for an unsigned type, so "+-5" fails here.
  if (digits.empty() || r.ec == std::errc::invalid_argument ||
      r.ptr != digits.data() + digits.size()) {
    err = "strconv.Atoi: parsing \"" + orig + "\": invalid syntax";
    return std::nullopt;
  }
  // The limit depends on the sign: -9223372036854775808 fits, its positive twin does not.
  const uint64_t limit = neg ? uint64_t(1) << 63 : uint64_t(INT64_MAX);
  if (r.ec == std::errc::result_out_of_range || mag > limit) {
    err = "strconv.Atoi: parsing \"" + orig + "\": value out of range";
    return std::nullopt;
  }
  return neg ? static_cast<int64_t>(uint64_t(0) - mag) : static_cast<int64_t>(mag);
}

// "server.port" as an unsigned 16-bit number; anything that is not one counts as no port.
int64_t SettingPort(const Json& v) {
  int64_t port = 0;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Capped at 1048576 before the cast, so a huge unsigned value cannot turn negative; the range
    // test below still refuses it.
    port = v.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), 1u << 20))
                                   : v.get<int64_t>();
  } else if (v.is_number_float()) {
    port = static_cast<int64_t>(v.get<double>());
  } else if (v.is_string()) {
    std::string err;
    port = ParseDecimal(TrimSpace(v.get_ref<const std::string&>()), err).value_or(0);
  }
  // A value outside 1..65535 would otherwise wrap around to some unrelated port.
  if (port <= 0 || port > 65535) return 0;
  return port;
}

}  // namespace

std::optional<int64_t> ResolvePort(const std::optional<std::string>& env, const Json& server_port,
                                   const log::Logger& logger) {
  int64_t port = 0;
  if (env) {
    logger.Infof("从环境变量读取到监听端口: {}", *env);
    std::string err;
    auto parsed = ParseDecimal(TrimSpace(*env), err);
    if (!parsed) {
      logger.Errorf("解析环境变量监听端口 [CONFIG_PORT={}] 失败, {}", *env, err);
      return std::nullopt;
    }
    port = *parsed;
  }
  if (port <= 0) port = SettingPort(server_port);
  if (port <= 0) {
    logger.Errorf("未找到驱动监听端口配置");
    return std::nullopt;
  }
  return port;
}

}  // namespace tsd::driver
