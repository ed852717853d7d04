// Instance configurations kept as a manifest beside plain script files, for dm-sim, the replay
// command and the tests.
//
// A manifest is an instance configuration in which a handler script may be given as
// {"file": "NAME"} instead of its text: the four handlers under device.settings (splitHandler,
// parseHandler, commandHandler, connectionHandler) and the script of each timer. NAME is taken
// relative to the manifest's folder, and the file's content becomes the string the driver
// receives, so that a script author edits a script as a script. A document without such
// references is returned unchanged, byte for byte: a configuration kept in one piece works as well.
#pragma once

#include <string>

#include "common/error.h"

namespace tsd {

// The instance configuration to send, built from the file at `path`.
Result<std::string> LoadInstanceFile(const std::string& path);

}  // namespace tsd
