// The schema document: the platform draws the configuration forms of an instance, its tables and
// its devices from it, and puts its default scripts into a new instance.
#pragma once

#include <string>
#include <string_view>

namespace tsd::driver {

// Default handler scripts: each is a documentation comment of the handler's contract followed by
// an example `handler`.
extern const std::string_view kDefaultParseScript;
extern const std::string_view kDefaultSplitScript;
extern const std::string_view kDefaultCommandScript;
extern const std::string_view kDefaultConnectionScript;
extern const std::string_view kDefaultTimerScript;

// The document text, built on first use and the same on every call. It is an object literal in
// parentheses with four trailing commas, not strict JSON.
const std::string& SchemaDocument();

}  // namespace tsd::driver
