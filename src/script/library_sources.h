// The script texts embedded into the binary at build time.
#pragma once

#include <cstddef>
#include <string_view>

namespace tsd::script {

struct LibrarySource {
  std::string_view name;  // "packages/lodash.js"
  std::string_view text;
};

// In the order every runtime runs them: bcd, buffer, lodash, crypto-js, moment, xml-js,
// formulajs, iconv-lite (generated from jslib/).
inline constexpr size_t kLibraryCount = 8;
extern const LibrarySource kLibrarySources[kLibraryCount];

// The base-runtime bootstrap (generated from bootstrap.js).
extern const std::string_view kBootstrapSource;

}  // namespace tsd::script
