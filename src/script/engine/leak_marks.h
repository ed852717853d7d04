// Leak checking in the AddressSanitizer builds (tests, fuzz targets): see leak_marks.cpp.
#pragma once

namespace tsd::script {

// From now on, heap blocks that the script engine's own code allocates are left out of the leak
// check at exit; blocks that our code allocates stay checked, also when scripts made it run. Does
// nothing in builds without AddressSanitizer. Call before the engine is first used.
void ExemptEngineAllocationsFromLeakCheck();

}  // namespace tsd::script
